/*
 * Turns the text rows of a terminal into the facts that prompt detection works with. The
 * constructor makes a Row of each line, with its indent, its trimmed text and whether it is a rule
 * or border, and notes the indices of the rules, from which promptBox finds the input box. The
 * static functions work on single strings: they parse a choice row, measure cells and decide how
 * wrapped rows join. TerminalKeys turns the distance between two options into key presses.
 */
#include "node/core/terminal/terminal_screen.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"

namespace varnel::core {

namespace {

namespace text = base::text;

// Counts ASCII spaces alone, so a tab ends the indent; a row of nothing but spaces gives its full
// length.
std::int64_t leadingSpaces(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return static_cast<std::int64_t>(n);
}

// The search goes on behind each hit, so inserted text is not searched again. `from` must not be
// empty, or `at` would stop advancing.
std::string replaceAllInRow(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = s.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(s.substr(at));
  return out;
}

// Gives nullopt for an empty row or one of inline whitespace, which makes isRule and isBorder
// reject it at once.
std::optional<char32_t> firstVisible(std::string_view s) {
  for (text::Scalar scalar : text::Utf8Scalars(s)) {
    if (!text::isInlineWhitespace(scalar.value)) return scalar.value;
  }
  return std::nullopt;
}

bool contains(std::u32string_view set, char32_t c) {
  return set.find(c) != std::u32string_view::npos;
}

}  // namespace

TerminalScreen::Row::Row(std::string_view line) : raw(line) {
  // `m` may view this buffer, so it is declared outside the `if` to outlive it.
  std::string replaced;
  std::string_view m = line;
  if (line.find("\xC2\xA0") != std::string_view::npos) {
    replaced = replaceAllInRow(line, "\xC2\xA0", " ");
    m = replaced;
  }
  indent = leadingSpaces(m);
  text = std::string(text::trimmingWhitespace(m));
  // Each box side │ becomes one space, which keeps the columns in place: "│ Yes │" has indent 0,
  // inner text "Yes" and innerIndent 2.
  if (m.find("\xE2\x94\x82") != std::string_view::npos) {
    const std::string n = replaceAllInRow(m, "\xE2\x94\x82", " ");
    inner = std::string(text::trimmingWhitespace(n));
    innerIndent = leadingSpaces(n);
  } else {
    inner = text;
    innerIndent = indent;
  }
  isRule = TerminalScreen::isRule(line);
  isBorder = TerminalScreen::isBorder(line);
}

// A negative indent counts as 0. Spaces at the start of `text` add to the indent, because the
// finished line is parsed like any other.
TerminalScreen::Row TerminalScreen::Row::indented(std::int64_t indent, std::string_view text) {
  std::string line(static_cast<std::size_t>(indent > 0 ? indent : 0), ' ');
  line += text;
  return Row(line);
}

TerminalScreen::TerminalScreen(std::vector<std::string> lines_,
                               std::optional<std::vector<StyledLine>> styled_)
    : lines(std::move(lines_)) {
  rows.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // One Row per line, in order, so an index means the same row in `lines`, `rows` and `rules`,
    // and `rules` is ascending.
    rows.emplace_back(lines[i]);
    if (rows.back().isRule) rules.push_back(i);
  }
  // Styles are kept only if they have one entry per line; otherwise they are dropped and
  // styledLines falls back to plain rows.
  if (styled_ && styled_->size() == lines.size()) styled = std::move(styled_);
}

TerminalScreen TerminalScreen::fromStyled(std::vector<StyledLine> styled) {
  std::vector<std::string> lines;
  lines.reserve(styled.size());
  // The text has to be copied out before `styled` is moved from below.
  for (const StyledLine& line : styled) lines.push_back(line.text());
  return TerminalScreen(std::move(lines), std::move(styled));
}

std::vector<StyledLine> TerminalScreen::styledLines() const {
  if (styled) return *styled;
  std::vector<StyledLine> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) out.push_back(StyledLine::plain(line));
  return out;
}

bool TerminalScreen::isEmpty() const {
  for (const Row& row : rows) {
    if (!row.text.empty()) return false;
  }
  return true;
}

std::optional<TerminalScreen::PromptBox> TerminalScreen::promptBox() const {
  if (rules.size() < 2) return std::nullopt;
  const std::size_t top = rules[rules.size() - 2];
  const std::size_t bottom = rules.back();
  // The box needs at least one row between its rules: rules at 10 and 12 make a box, rules at 10
  // and 11 do not.
  if (bottom - top < 2) return std::nullopt;
  return PromptBox{top, bottom};
}

const std::vector<char32_t>& TerminalScreen::pointers() {
  static const std::vector<char32_t> set{U'\u276F', U'\u203A', U'>'};
  return set;
}

// Pointer marks and spaces do not count as text, so a greyed option under a plain "❯" still shows
// no plain text.
bool TerminalScreen::showsPlainText(const StyledLine& line) {
  const auto& marks = pointers();
  return std::any_of(line.runs.begin(), line.runs.end(), [&](const StyledLine::Run& run) {
    if (run.faint) return false;
    for (text::Scalar scalar : text::Utf8Scalars(run.text)) {
      if (scalar.value == U' ') continue;
      if (std::find(marks.begin(), marks.end(), scalar.value) == marks.end()) return true;
    }
    return false;
  });
}

// Expects the row without its indent, since the pointer or number must come first. A row with
// neither gives nullopt.
std::optional<TerminalScreen::Option> TerminalScreen::option(std::string_view s) {
  Option result;
  std::string_view r = s;
  if (!s.empty()) {
    const text::Scalar first = text::decodeScalar(s, 0);
    // The same three marks as in pointers(); the two lists must change together.
    if (first.value == U'\u276F' || first.value == U'\u203A' || first.value == U'>') {
      std::string_view rest = s.substr(first.length);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      const bool numberFollows =
          !rest.empty() &&
          ((rest.front() >= '0' && rest.front() <= '9') ||
           ((rest.front() == 'y' || rest.front() == 'n') && rest.size() > 1 && rest[1] == '.'));
      // A ">" also opens quoted text, so it counts as a pointer only before a number or "y." and
      // "n.": "> 2. No" is option 2, "> some text" is no option.
      if (first.value != U'>' || numberFollows) {
        result.pointer = first.value;
        r = rest;
      }
    }
  }
  // The number (or letter) prefix.
  std::size_t digits = 0;
  while (digits < r.size() && r[digits] >= '0' && r[digits] <= '9') ++digits;
  std::size_t prefixEnd = 0;
  if (digits > 0) {
    // At most six digits keep the value at 999999 or below. Digits without "." or ")" after them
    // are no prefix, so "10 files" is an option only with a pointer, and then the whole text is
    // its label.
    if (digits <= 6 && digits < r.size() && (r[digits] == '.' || r[digits] == ')')) {
      std::int64_t value = 0;
      for (std::size_t i = 0; i < digits; ++i) value = value * 10 + (r[i] - '0');
      result.number = value;
      result.digits = static_cast<std::int64_t>(digits);
      result.mark = r[digits];
      prefixEnd = digits + 1;
    }
  } else if (r.size() >= 2 && (r[0] == 'y' || r[0] == 'n') && r[1] == '.') {
    result.letter = r[0];
    result.mark = '.';
    prefixEnd = 2;
  }
  if (prefixEnd > 0) {
    // Lets a caller tell "1. Yes" from "1.5 GB", which also parses, as number 1 with the label "5
    // GB".
    result.spaced = prefixEnd < r.size() && r[prefixEnd] == ' ';
    result.label = std::string(text::trimmingWhitespace(r.substr(prefixEnd)));
    return result;
  }
  if (!result.pointer) return std::nullopt;
  result.label = std::string(text::trimmingWhitespace(r));
  return result;
}

namespace {

// Both ends of a range are included; scalarWidth gives these characters two cells.
constexpr std::array<std::pair<char32_t, char32_t>, 14> kWide{{
    {0x1100, 0x115F},
    {0x2E80, 0x303E},
    {0x3041, 0x33FF},
    {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},
    {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F},
    {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF},
    {0x20000, 0x3FFFD},
}};

std::int64_t scalarWidth(char32_t c) {
  if (c >= 0x20 && c < 0x300) return 1;  // the common case, no table look-up
  const auto category = text::generalCategory(c);
  // Marks are tested before the table because some lie inside its ranges: U+302A is a nonspacing
  // mark within 0x2E80 to 0x303E and must take no cell.
  if (category == text::GeneralCategory::NonspacingMark ||
      category == text::GeneralCategory::EnclosingMark ||
      category == text::GeneralCategory::Format) {
    return 0;
  }
  if ((c >= 0x200B && c <= 0x200F) || c == 0xFE0F) return 0;
  if (c < 0x1100) return 1;
  for (const auto& [low, high] : kWide) {
    if (c >= low && c <= high) return 2;
  }
  return 1;
}

}  // namespace

// Sums scalars and not grapheme clusters: "日本" gives 4, and "e" with a combining accent gives 1.
std::int64_t TerminalScreen::width(std::string_view s) {
  std::int64_t total = 0;
  for (text::Scalar scalar : text::Utf8Scalars(s)) total += scalarWidth(scalar.value);
  return total;
}

// Text without a space is returned whole; text that starts with one gives an empty word. The view
// points into the argument.
std::string_view TerminalScreen::firstWord(std::string_view text) {
  return text.substr(0, text.find(' '));
}

std::string_view TerminalScreen::lastWord(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const std::size_t space = text.rfind(' ');
  return space == std::string_view::npos ? text : text.substr(space + 1);
}

std::string_view TerminalScreen::wrapGlue(std::int64_t used, std::string_view lastWord,
                                          std::string_view firstWord, std::int64_t columns,
                                          std::int64_t column) {
  // A row that stops short of the last column was broken between words, so its join gets a space.
  if (used < columns - 1) return " ";
  // In a full row, two words that would not fit together on one line are taken as one word cut in
  // two. With 80 columns and text from column 6 there are 74 cells: widths 40 and 30 get a space,
  // 50 and 30 are joined directly.
  if (columns - column >= width(lastWord) + width(firstWord)) return " ";
  return "";
}

bool TerminalScreen::isRule(std::string_view s) {
  if (firstVisible(s) != U'\u2500') return false;
  const std::string_view t = text::trimmingWhitespace(s);
  if (!t.starts_with("\u2500\u2500")) return false;
  std::size_t n = 0;
  std::size_t count = 0;
  for (std::string_view cluster : text::graphemes(t)) {
    ++count;
    if (cluster == "\u2500") ++n;
  }
  // Leaves room for a caption: eight dashes, a space and "Title" make 8 of 14 clusters, and 16 >=
  // 14 passes.
  return n >= 8 && 2 * n >= count;
}

bool TerminalScreen::isBorder(std::string_view s) {
  const std::optional<char32_t> first = firstVisible(s);
  if (!first || !contains(U"\u2500\u256D\u250C\u2501\u2550\u2594", *first)) return false;
  const std::string_view t = text::trimmingWhitespace(s);
  std::size_t n = 0;
  std::size_t count = 0;
  for (std::string_view cluster : text::graphemes(t)) {
    ++count;
    const text::Scalar scalar = text::decodeScalar(cluster, 0);
    if (scalar.length == cluster.size() &&
        contains(U"\u2500\u2501\u2550\u2594\u256D\u256E\u250C\u2510", scalar.value)) {
      ++n;
    }
  }
  // At least 60 percent, in whole numbers: 8 of 13 passes (80 >= 78), 8 of 14 does not (80 < 84),
  // so a captioned rule need not be a border.
  return n >= 8 && 10 * n >= 6 * count;
}

namespace TerminalKeys {

// Equal positions give no keys; from 1 to 3 gives `down` twice.
std::vector<std::string> moves(std::int64_t from, std::int64_t to) {
  std::vector<std::string> keys;
  const std::string_view key = from < to ? down : up;
  for (std::int64_t i = 0; i < (from < to ? to - from : from - to); ++i) keys.emplace_back(key);
  return keys;
}

// Enter goes last, after the pointer has arrived; with `from` equal to `to` it is the only key.
std::vector<std::string> choose(std::int64_t from, std::int64_t to) {
  std::vector<std::string> keys = moves(from, to);
  keys.emplace_back(enter);
  return keys;
}

}  // namespace TerminalKeys

}  // namespace varnel::core
