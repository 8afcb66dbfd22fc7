#pragma once
// PromptInput: readers of Claude Code's input box, the rows between the last
// two rules of its screen. `text` is what the box shows, hints included;
// `draft` is what the user typed (dimmed hints, example prompts and the known
// notices left out); `suggestion` is the dimmed next prompt Claude Code offers
// in an otherwise empty box.
//
//   PromptInput::draft(screen);        // "" while the box shows only hints
//   PromptInput::showsOnlyImages("[Image #1] [Image #2]");   // true
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/terminal/styled_line.h"
#include "node/core/terminal/terminal_screen.h"

namespace varnel::core::PromptInput {

// Nothing when the screen has no input box.
std::optional<std::string> text(const TerminalScreen& screen);
std::optional<std::string> text(const std::vector<std::string>& lines);
std::optional<std::string> draft(const TerminalScreen& screen);
std::optional<std::string> draft(const std::vector<StyledLine>& lines);
// The draft is present and empty; false without an input box.
bool isEmptyDraft(const TerminalScreen& screen);
bool isEmptyDraft(const std::vector<StyledLine>& lines);
std::optional<std::string> suggestion(const TerminalScreen& screen);
std::optional<std::string> suggestion(const std::vector<StyledLine>& lines);
// Only "[Image #N]" tokens and white space.
bool showsOnlyImages(std::optional<std::string_view> text);

}  // namespace varnel::core::PromptInput
