#pragma once
// TerminalScreen: the rendered grid of one Claude Code terminal as the domain
// core reads it. Each line becomes a Row that knows its indentation, its
// trimmed text, the text inside a framed box ("│ ... │") and whether it is a
// horizontal rule or a box edge. The prompt, dialog, input-box, mode-line and
// live-reply readers all read this value; session hosting builds one from the
// emulator's lines per screen generation.
//
//   TerminalScreen screen({"────────", "❯ hi", "────────"});
//   screen.promptBox();                     // {0, 2}
//   TerminalScreen::option("❯ 1. Yes");     // pointer ❯, number 1, label "Yes"
//   TerminalKeys::choose(2, 0);             // {up, up, enter}
//
// Thread safety: plain values; the functions are pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/terminal/styled_line.h"

namespace varnel::core {

struct TerminalScreen {
  struct Row {
    std::string raw{};
    // No-break spaces turned into spaces, trimmed (tab and Zs) at both ends.
    std::string text{};
    // Leading U+0020 of that line.
    std::int64_t indent = 0;
    // With every "│" turned into a space, trimmed; `text` without a "│".
    std::string inner{};
    std::int64_t innerIndent = 0;
    bool isRule = false;
    bool isBorder = false;

    Row() = default;
    explicit Row(std::string_view line);
    // `indent` spaces followed by `text`.
    static Row indented(std::int64_t indent, std::string_view text);

    bool operator==(const Row&) const = default;
  };

  // The parse of one option row ("❯ 1. Yes", "2. No", "y. Yes", "› Later").
  struct Option {
    std::optional<char32_t> pointer{};
    std::optional<std::int64_t> number{};
    std::int64_t digits = 0;
    std::optional<char> letter{};
    std::optional<char> mark{};
    bool spaced = false;
    std::string label{};

    bool numbered() const { return number.has_value() || letter.has_value(); }
    bool chosen() const { return pointer.has_value(); }
    bool operator==(const Option&) const = default;
  };

  struct PromptBox {
    std::size_t top = 0;
    std::size_t bottom = 0;
    bool operator==(const PromptBox&) const = default;
  };

  std::vector<std::string> lines{};
  std::vector<Row> rows{};
  // Kept only when it has as many entries as `lines`.
  std::optional<std::vector<StyledLine>> styled{};
  // Indexes of the rule rows, ascending.
  std::vector<std::size_t> rules{};

  TerminalScreen() = default;
  explicit TerminalScreen(std::vector<std::string> lines,
                          std::optional<std::vector<StyledLine>> styled = std::nullopt);
  // Each line is the concatenation of its runs' texts.
  static TerminalScreen fromStyled(std::vector<StyledLine> styled);

  // `styled`, or one plain run per non-empty line.
  std::vector<StyledLine> styledLines() const;
  // No row has text.
  bool isEmpty() const;
  // The two last rules with at least one row between them.
  std::optional<PromptBox> promptBox() const;

  static const std::vector<char32_t>& pointers();
  // The styled row shows text that is neither faint nor grey (a pointer alone
  // does not count): a label's own style, as against a description's.
  static bool showsPlainText(const StyledLine& line);
  // Nothing when the row has neither a pointer nor a number/letter prefix.
  static std::optional<Option> option(std::string_view row);
  // Display width in terminal columns.
  static std::int64_t width(std::string_view text);
  // The words wrapGlue weighs: up to the first space, and the last run
  // without spaces (trailing spaces skipped). Views of `text`.
  static std::string_view firstWord(std::string_view text);
  static std::string_view lastWord(std::string_view text);
  // " " or "" to join two rows of one wrapped paragraph.
  static std::string_view wrapGlue(std::int64_t used, std::string_view lastWord,
                                   std::string_view firstWord, std::int64_t columns,
                                   std::int64_t column);
  static bool isRule(std::string_view line);
  static bool isBorder(std::string_view line);

  bool operator==(const TerminalScreen&) const = default;
};

// The byte sequences that move a selection in the agent's terminal UI.
namespace TerminalKeys {

inline constexpr std::string_view up = "\x1b[A";
inline constexpr std::string_view down = "\x1b[B";
inline constexpr std::string_view right = "\x1b[C";
inline constexpr std::string_view left = "\x1b[D";
inline constexpr std::string_view enter = "\r";
inline constexpr std::string_view escape = "\x1b";

std::vector<std::string> moves(std::int64_t from, std::int64_t to);
// The moves, then enter.
std::vector<std::string> choose(std::int64_t from, std::int64_t to);

}  // namespace TerminalKeys

}  // namespace varnel::core
