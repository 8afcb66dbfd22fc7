/*
 * Reads two things off terminal rows: the state shown by the spinner row, and the part of the
 * reply that the chat does not hold yet. For the reply, text takes the last user item of the chat,
 * blocks finds its echo through lastPrompt and collects the bulleted text below it, and unwrap and
 * join undo the terminal's line breaks. key reduces screen and chat text to a form in which they
 * can be compared. Nothing is kept between calls.
 */
#include "node/core/terminal/live_reply.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/text/case_mapping.h"
#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "node/core/agent/claude_update.h"

namespace varnel::core {

namespace {

namespace btext = base::text;

// Zero for an empty text, which equals none of the markers, so callers can test the first
// character without checking for emptiness.
char32_t firstScalar(std::string_view s) { return s.empty() ? 0 : btext::decodeScalar(s, 0).value; }

std::string_view afterFirst(std::string_view s) {
  return s.empty() ? s : s.substr(btext::decodeScalar(s, 0).length);
}

bool isPromptMarker(char32_t c) { return c == U'\u276F' || c == U'>'; }
bool isBullet(char32_t c) { return c == U'\u23FA' || c == U'\u25CF'; }

}  // namespace

// Adds up words made of digits and one unit letter: "1h 2m 3s" gives 3600 + 120 + 3 = 3723. A
// single word of another form makes the whole text no duration, which is how parse passes over a
// part such as "running stop hook". A blank text gives nothing rather than 0.
std::optional<std::int64_t> WorkingLine::duration(std::string_view t) {
  std::int64_t total = 0;
  bool any = false;
  std::size_t at = 0;
  while (at < t.size()) {
    while (at < t.size() && t[at] == ' ') ++at;
    if (at >= t.size()) break;
    std::size_t end = t.find(' ', at);
    if (end == std::string_view::npos) end = t.size();
    const std::string_view word = t.substr(at, end - at);
    at = end;
    any = true;
    // Without this a bare "s" would have no digits to fail on and would count as 0 seconds.
    if (word.size() < 2) return std::nullopt;
    const char unit = word.back();
    const std::string_view digits = word.substr(0, word.size() - 1);
    std::int64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      // Tested before the multiplication, so value ends at 10,000,000,009 at most, and 3600 times
      // that still fits in 64 bits.
      if (value > 1'000'000'000) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    switch (unit) {
      case 'h':
        total += 3600 * value;
        break;
      case 'm':
        total += 60 * value;
        break;
      case 's':
        total += value;
        break;
      default:
        return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  return total;
}

// Skips ahead to the first number, so the arrow may touch the digits: "↓1.2k tokens" collects
// "1.2", and the k after it scales that to 1200. Commas are passed over, so "1,234" is 1234. The
// suffixes are matched in lower case only; parse lower-cases the part before it calls this.
std::optional<std::int64_t> WorkingLine::tokenCount(std::string_view t) {
  std::size_t at = 0;
  while (at < t.size()) {
    const btext::Scalar scalar = btext::decodeScalar(t, at);
    if (btext::isNumber(scalar.value)) break;
    at += scalar.length;
  }
  if (at >= t.size()) return std::nullopt;
  std::string number;
  std::size_t end = at;
  while (end < t.size()) {
    const char c = t[end];
    if (c >= '0' && c <= '9') {
      number += c;
    } else if (c == '.') {
      number += c;
    } else if (c != ',') {
      break;
    }
    ++end;
  }
  if (number.empty()) return std::nullopt;
  char* parsedEnd = nullptr;
  const double value = std::strtod(number.c_str(), &parsedEnd);
  // strtod stops at the first character it cannot use, so "1.2.3" leaves ".3" unread and is
  // refused instead of being taken as 1.2.
  if (parsedEnd != number.c_str() + number.size()) return std::nullopt;
  double scale = 1;
  if (end < t.size() && t[end] == 'k') scale = 1000;
  if (end < t.size() && t[end] == 'm') scale = 1'000'000;
  // Rounded rather than truncated, because a decimal fraction times its scale can come out just
  // below the whole number.
  return static_cast<std::int64_t>(std::llround(value * scale));
}

std::optional<WorkingLine> WorkingLine::parse(std::string_view row) {
  // Drops the glyph and the character after it without looking at either; workingLine has already
  // checked their shape with isSpinner.
  std::string_view rest = afterFirst(row);
  rest = afterFirst(rest);
  const std::size_t ellipsis = rest.find("\u2026");
  if (ellipsis == std::string_view::npos) return std::nullopt;
  WorkingLine line;
  line.verb = std::string(btext::trimmingWhitespace(rest.substr(0, ellipsis)));
  if (line.verb.empty()) return std::nullopt;
  // A digit or other sign in the verb means the row is something else: "Step2" is refused here.
  for (btext::Scalar scalar : btext::Utf8Scalars(line.verb)) {
    if (!btext::isLetter(scalar.value) && scalar.value != ' ' && scalar.value != '-' &&
        scalar.value != '\'') {
      return std::nullopt;
    }
  }
  const std::string_view after = rest.substr(ellipsis + 3);
  // Spans the first "(" to the last ")", so parentheses within a part do not end the list early. A
  // row without such a pair is still a working line, with only its verb filled in.
  const std::size_t open = after.find('(');
  const std::size_t close = after.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return line;
  }
  std::string_view inside = after.substr(open + 1, close - open - 1);
  while (true) {
    const std::size_t dot = inside.find("\u00B7");
    // For the last part dot is npos, and substr then takes all that is left.
    const std::string part = btext::lowercased(btext::trimmingWhitespace(inside.substr(0, dot)));
    // "still thinking" and "thinking with high effort" are thinking too.
    if (part == "thinking" || part.starts_with("thinking ") || part == "still thinking" ||
        part.starts_with("still thinking ")) {
      line.thinking = true;
    } else if (part.ends_with("tokens") || part.ends_with("token")) {
      line.tokens = tokenCount(part);
    } else if (!line.seconds) {
      // A part that is no duration leaves seconds empty, so the next part gets its turn: in
      // "running Stop hook · 18s" the second one supplies 18. Once a time is found, later parts
      // cannot replace it.
      line.seconds = duration(part);
    }
    if (dot == std::string_view::npos) break;
    inside = inside.substr(dot + 2);
  }
  return line;
}

namespace LiveReply {

// Spaces, line breaks and punctuation vanish, so wrapping and list marks make no difference: "Do
// it, now!" becomes "doitnow".
std::string key(std::string_view t) {
  std::string out;
  const std::string lower = btext::lowercased(t);
  for (btext::Scalar scalar : btext::Utf8Scalars(lower)) {
    if (btext::isLetter(scalar.value) || btext::isNumber(scalar.value)) {
      btext::appendUtf8(out, scalar.value);
    }
  }
  return out;
}

// The marker has to stand alone or be followed by a space, so a row starting with ">=" is no
// prompt.
bool isPromptRow(const Row& row) {
  if (row.indent != 0 || row.text.empty()) return false;
  if (!isPromptMarker(firstScalar(row.text))) return false;
  const std::string_view after = afterFirst(row.text);
  return after.empty() || after.front() == ' ';
}

// Goes by the shape of the row, not by a list of glyphs: one character that is no letter, ASCII
// digit or reply bullet, then a space, with an ellipsis somewhere in the row. A prompt row that
// contains an ellipsis passes too, so workingLine has to sort those out.
bool isSpinner(const Row& row) {
  if (row.indent != 0) return false;
  const char32_t first = firstScalar(row.text);
  if ((first >= '0' && first <= '9') || btext::isLetter(first) || isBullet(first)) return false;
  const std::string_view after = afterFirst(row.text);
  if (after.empty() || after.front() != ' ' || btext::scalarCount(row.text) <= 2) return false;
  return row.text.find("\u2026") != std::string::npos;
}

// A bullet with nothing after it gives an empty text, not nothing, so blocks still opens a block
// for the rows below it.
std::optional<std::string> bulletText(std::string_view t) {
  if (!isBullet(firstScalar(t))) return std::nullopt;
  const std::string_view after = afterFirst(t);
  if (!after.empty() && after.front() != ' ') return std::nullopt;
  return std::string(btext::trimming(after, [](char32_t c) { return c == ' ' || c == '\t'; }));
}

// Looks for a name directly followed by "(", as in "Bash(ls)". The first character outside the
// name's set decides; a text that ends before one is no tool call.
bool isTool(std::string_view t) {
  if (t.empty() || !((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) return false;
  std::size_t at = 0;
  while (at < t.size()) {
    const char c = t[at];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ' ' || c == '.' || c == '-';
    if (!ok) break;
    ++at;
  }
  return at < t.size() && t[at] == '(';
}

// The width in columns of a list marker with its space, or 0 for none; unwrap adds it to the
// indent to know where wrapped rows of the item start. "123) item" gives 3 + 2 = 5, while a fourth
// digit or a missing space gives 0.
std::int64_t listMarker(std::string_view t) {
  for (std::string_view marker : {"- ", "* ", "\u2022 ", "\u25E6 ", "\u25AA "}) {
    if (t.starts_with(marker)) return 2;
  }
  std::size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
  if (n >= 1 && n <= 3 && n + 1 < t.size() && (t[n] == '.' || t[n] == ')') && t[n + 1] == ' ') {
    return static_cast<std::int64_t>(n + 2);
  }
  return 0;
}

// Returns the text between the placeholders, always at least one piece. npos is the largest
// size_t, so min picks whichever placeholder is present. One without its "]" is left in the text.
std::vector<std::string> withoutPlaceholders(std::string_view t) {
  std::vector<std::string> pieces;
  std::string_view rest = t;
  while (true) {
    // Whichever placeholder comes first: an image before a paste is cut too.
    const std::size_t at = std::min(rest.find("[Pasted text #"), rest.find("[Image #"));
    if (at == std::string_view::npos) break;
    const std::size_t close = rest.find(']', at);
    if (close == std::string_view::npos) break;
    pieces.emplace_back(rest.substr(0, at));
    rest = rest.substr(close + 1);
  }
  pieces.emplace_back(rest);
  return pieces;
}

// Compares only the first 24 characters of the first piece that has letters or numbers, and
// accepts them anywhere in the user's text. An echo made up of placeholders leaves nothing to
// compare and counts as a match.
bool matches(std::string_view screen, std::string_view user) {
  std::vector<std::string> keys;
  for (const std::string& piece : withoutPlaceholders(screen)) {
    std::string k = key(piece);
    if (!k.empty()) keys.push_back(std::move(k));
  }
  if (keys.empty()) return true;
  const std::string first = std::string(btext::graphemePrefix(keys.front(), 24));
  return key(user).find(first) != std::string::npos;
}

std::optional<std::pair<std::size_t, std::size_t>> lastPrompt(const std::vector<Row>& rows,
                                                              std::string_view user) {
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (!isPromptRow(rows[i])) continue;
    // A prompt row directly below a rule is the input box, not an echo. When empty it has no key,
    // so matches would accept it for any user text.
    if (i > 0 && rows[i - 1].isRule) continue;
    std::string promptText(btext::trimmingWhitespace(afterFirst(rows[i].text)));
    std::size_t end = i + 1;
    while (end < rows.size() && rows[end].indent >= 2 && !rows[end].text.empty()) {
      // The space may fall inside a word the terminal broke; that does no harm, as key removes it
      // again.
      promptText += ' ';
      promptText += rows[end].text;
      ++end;
    }
    if (matches(promptText, user)) return std::make_pair(i, end);
  }
  return std::nullopt;
}

namespace {

bool containsCtrlO(std::string_view s) { return s.find("ctrl+o") != std::string_view::npos; }

}  // namespace

// Decides whether the terminal or the writer broke the line. e is the column where the previous
// row ends: if a space and the next word would still have fitted, the break was written and
// nothing is returned. With 44 columns, a row ending at 43 and a next word of 2 need 46, so the
// rows are joined. The result is the glue plus the current row, ready to append.
std::optional<std::string> join(const Row& previous, const Row& current, std::int64_t columns,
                                std::int64_t column) {
  const std::int64_t e = previous.indent + TerminalScreen::width(previous.text);
  const std::string_view f = TerminalScreen::firstWord(current.text);
  if (columns >= e + 1 + TerminalScreen::width(f)) return std::nullopt;
  std::string out(
      TerminalScreen::wrapGlue(e, TerminalScreen::lastWord(previous.text), f, columns, column));
  out += current.text;
  return out;
}

// Puts paragraphs and list items back on single lines. column is where a continuation of the
// current line has to start: the row's indent, plus the marker width for a list item. It stays the
// same while rows are joined on. An empty row clears previous, so nothing is joined across a
// paragraph gap.
std::string unwrap(const std::vector<Row>& rows, std::int64_t columns) {
  std::vector<std::string> lines;
  const Row* previous = nullptr;
  std::int64_t column = 0;
  for (const Row& row : rows) {
    if (row.text.empty()) {
      lines.emplace_back();
      previous = nullptr;
      continue;
    }
    if (previous && row.indent == column && listMarker(row.text) == 0) {
      if (auto joined = join(*previous, row, columns, column)) {
        lines.back() += *joined;
        previous = &row;
        continue;
      }
    }
    // Takes off the two-column margin that the bullet leaves, and keeps deeper indents so nested
    // lists survive.
    std::string line(static_cast<std::size_t>(row.indent - 2 >= 1 ? row.indent - 2 : 0), ' ');
    line += row.text;
    lines.push_back(std::move(line));
    column = row.indent + listMarker(row.text);
    previous = &row;
  }
  std::string out;
  bool pendingBlank = false;
  for (const std::string& line : lines) {
    if (line.empty()) {
      // Empty lines before the first text are dropped, a run of them becomes one, and those at the
      // end are never written out.
      pendingBlank = !out.empty();
      continue;
    }
    if (!out.empty()) out += pendingBlank ? "\n\n" : "\n";
    pendingBlank = false;
    out += line;
  }
  return out;
}

// Each bullet at column 0 opens a block, and the indented rows below it are added until the next
// one. Nothing is returned when the prompt's echo is not on screen; an empty list means it is
// there with no reply text below it.
std::optional<std::vector<std::string>> blocks(const std::vector<Row>& rows, std::int64_t columns,
                                               std::string_view user) {
  const auto prompt = lastPrompt(rows, user);
  if (!prompt) return std::nullopt;
  std::vector<std::string> result;
  std::optional<std::vector<Row>> current;
  bool skipping = false;
  auto closeCurrent = [&] {
    if (current) {
      std::string unwrapped = unwrap(*current, columns);
      if (!unwrapped.empty()) result.push_back(std::move(unwrapped));
    }
    current.reset();
  };
  for (std::size_t i = prompt->second; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // The first rule, prompt, spinner or footer row ends the reply, so the input box is never read
    // as text.
    if (row.isRule || isPromptRow(row) || isSpinner(row)) break;
    if (row.raw.find("(shift+tab to cycle)") != std::string::npos ||
        row.raw.find("? for shortcuts") != std::string::npos ||
        ClaudeUpdate::containsNotice(row.raw)) {
      break;
    }
    if (row.indent == 0 && !row.text.empty()) {
      closeCurrent();
      const auto b = bulletText(row.text);
      if (!b || containsCtrlO(*b) || isTool(*b)) {
        // A tool call or any other unindented row discards the blocks gathered so far, which
        // leaves only text after the last tool call. skipping then drops the rows beneath it until
        // a reply bullet comes.
        result.clear();
        skipping = true;
        continue;
      }
      // Placed at indent 2, where the rows below the bullet start, so that unwrap can join them to
      // it.
      current = std::vector<Row>{Row::indented(2, *b)};
      skipping = false;
      continue;
    }
    if (!current || skipping) continue;
    if (containsCtrlO(row.text) || isTool(row.text) || row.text.starts_with("\u23BF")) {
      result.clear();
      current.reset();
      skipping = true;
      continue;
    }
    // Hints drawn against the right edge ("◐ medium · /effort", "ctrl+g to
    // edit in Vim") sit between the reply and the input box; they are not
    // reply text. The CLI ends them up to two columns short of the edge.
    if (!row.text.empty() && row.indent * 2 >= columns &&
        row.indent + TerminalScreen::width(row.text) >= columns - 2) {
      continue;
    }
    current->push_back(row);
  }
  closeCurrent();
  return result;
}

// Gives the blocks whose opening does not appear in an assistant or thought item after the last
// user item, joined by blank lines. Only the first 24 characters of a block's key are looked up.
std::optional<std::string> text(const std::vector<std::string>& history, std::int64_t columns,
                                const std::vector<ChatItem>& chat) {
  std::optional<std::size_t> lastUser;
  for (std::size_t i = chat.size(); i-- > 0;) {
    if (chat[i].is<ChatItem::User>()) {
      lastUser = i;
      break;
    }
  }
  if (!lastUser) return std::nullopt;
  std::vector<Row> rows;
  rows.reserve(history.size());
  for (const std::string& line : history) rows.emplace_back(line);
  const auto found = blocks(rows, columns, chat[*lastUser].as<ChatItem::User>()->text);
  if (!found) return std::nullopt;
  std::vector<std::string> chatKeys;
  for (std::size_t i = *lastUser + 1; i < chat.size(); ++i) {
    if (const auto* assistant = chat[i].as<ChatItem::Assistant>()) {
      chatKeys.push_back(key(assistant->text));
    } else if (const auto* thought = chat[i].as<ChatItem::Thought>()) {
      chatKeys.push_back(key(thought->text));
    }
  }
  std::string out;
  for (const std::string& block : *found) {
    const std::string k(btext::graphemePrefix(key(block), 24));
    // A block without letters or numbers has an empty key and is treated as known, so it is left
    // out.
    bool known = k.empty();
    for (const std::string& chatKey : chatKeys) {
      if (!known && chatKey.find(k) != std::string::npos) known = true;
    }
    if (known) continue;
    if (!out.empty()) out += "\n\n";
    out += block;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<WorkingLine> workingLine(const TerminalScreen& screen) {
  for (std::size_t i = screen.rows.size(); i-- > 0;) {
    const Row& row = screen.rows[i];
    if (!isSpinner(row)) continue;
    // The echo "❯ Do it…" has the shape of a spinner row, and parse would read "Do it" as its
    // verb.
    if (isPromptMarker(firstScalar(row.text))) {
      const std::string_view after = afterFirst(row.text);
      if (after.empty() || after.front() == ' ') continue;
    }
    if (auto line = WorkingLine::parse(row.text)) return line;
  }
  return std::nullopt;
}

std::optional<WorkingLine> workingLine(const std::vector<std::string>& lines) {
  return workingLine(TerminalScreen(lines));
}

// Both phrases must stand in the same unindented row above the last rule, or anywhere on a screen
// without rules.
bool showsApiRetry(const TerminalScreen& screen) {
  const std::size_t end = screen.rules.empty() ? screen.rows.size() : screen.rules.back();
  for (std::size_t i = 0; i < end; ++i) {
    const Row& row = screen.rows[i];
    if (row.indent != 0 || row.text.empty()) continue;
    const std::string lower = base::text::asciiLowercased(row.text);
    if (lower.find("retrying in ") != std::string::npos &&
        lower.find("attempt ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace LiveReply

}  // namespace varnel::core
