#pragma once
// LiveReply and WorkingLine: what Claude Code is writing and doing right now,
// read off its terminal. LiveReply reads the reply text that is on screen but
// not yet in the transcript (rows after the echo of the last user message,
// after the last tool call, with the terminal's wraps rejoined); WorkingLine is
// the spinner row "✻ Verb… (6s · ↓ 83 tokens)".
//
//   LiveReply::workingLine(screen);   // {.verb = "Tinkering", .seconds = 6, ...}
//   LiveReply::text(history, 120, chat);   // the reply written so far, or nothing
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/core/chat/chat_item.h"
#include "node/core/terminal/terminal_screen.h"

namespace varnel::core {

struct WorkingLine {
  std::string verb{};
  std::optional<std::int64_t> seconds{};
  std::optional<std::int64_t> tokens{};
  bool thinking = false;

  // The text of a spinner row; nothing when it is none.
  static std::optional<WorkingLine> parse(std::string_view row);
  // "1h 2m 3s" in seconds.
  static std::optional<std::int64_t> duration(std::string_view text);
  // "↓ 1.2k tokens" as 1200.
  static std::optional<std::int64_t> tokenCount(std::string_view text);

  bool operator==(const WorkingLine&) const = default;
};

namespace LiveReply {

using Row = TerminalScreen::Row;

// Lower-cased, only letters and numbers: how screen text is compared with chat
// text.
std::string key(std::string_view text);
bool isPromptRow(const Row& row);
bool isSpinner(const Row& row);
std::optional<std::string> bulletText(std::string_view text);
bool isTool(std::string_view text);
std::int64_t listMarker(std::string_view text);
std::vector<std::string> withoutPlaceholders(std::string_view text);
bool matches(std::string_view screen, std::string_view user);
// First row and end (exclusive) of the last prompt echo that shows the text.
std::optional<std::pair<std::size_t, std::size_t>> lastPrompt(const std::vector<Row>& rows,
                                                              std::string_view user);
std::optional<std::string> join(const Row& previous, const Row& current, std::int64_t columns,
                                std::int64_t column);
std::string unwrap(const std::vector<Row>& rows, std::int64_t columns);
std::optional<std::vector<std::string>> blocks(const std::vector<Row>& rows, std::int64_t columns,
                                               std::string_view user);
// The reply on screen that the chat does not hold yet.
std::optional<std::string> text(const std::vector<std::string>& history, std::int64_t columns,
                                const std::vector<ChatItem>& chat);
// The lowest working line of the screen.
std::optional<WorkingLine> workingLine(const TerminalScreen& screen);
std::optional<WorkingLine> workingLine(const std::vector<std::string>& lines);
// A row of Claude Code retrying a failed model request ("✻ 529 Overloaded ·
// retrying in 4s · attempt 4/10"): the turn goes on though no working line
// shows and no hook arrives.
bool showsApiRetry(const TerminalScreen& screen);

}  // namespace LiveReply

}  // namespace varnel::core
