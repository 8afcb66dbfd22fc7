/*
 * Cuts Markdown by unit numbers and picks the answers and the question of a turn out of a segment
 * list. range checks its texts against the two end points and calls slice for each; slice repeats
 * fences and table heads so that a partial cut still reads as Markdown, and asks fence for a
 * closing line when the source has none. answer and question both find their segment with position
 * and treat isRealUser as the border between turns. Nothing is stored, and a request that cannot
 * be met gives an empty optional.
 */
#include "node/core/transcript/memo_extract.h"

#include <algorithm>

#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/lines.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "node/core/markdown/markdown_parser.h"

namespace varnel::core::MemoExtract {

namespace {

using wire::WireSegment;

// An unset held counts as not held; only an explicit true rules the segment out.
bool isRealUser(const WireSegment& segment) {
  return segment.kind == WireSegment::Kind::User && !segment.pending &&
         segment.held != std::optional<bool>(true);
}

// If an id occurs twice, the first segment wins.
std::optional<std::size_t> position(std::string_view id, const std::vector<WireSegment>& segments) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace

// Builds a closing line from an opening one: the same run of marks, without the info string,
// behind a prefix of equal depth. Quote marks and whitespace stay, while other characters such as
// list markers become spaces, so "> - ```cpp" gives ">   ```". A repeated "-" would start a new
// list item instead of closing the block.
std::string fence(std::string_view openLine) {
  const std::size_t at = openLine.find_first_of("`~");
  if (at == std::string_view::npos) return "```";
  const char mark = openLine[at];
  std::size_t end = at;
  while (end < openLine.size() && openLine[end] == mark) ++end;
  std::string out;
  const std::string_view prefix = openLine.substr(0, at);
  for (std::size_t i = 0; i < prefix.size();) {
    const base::text::Scalar scalar = base::text::decodeScalar(prefix, i);
    // A length of at least 1 keeps the loop moving whatever the decoder reports.
    const std::size_t length = std::max<std::size_t>(scalar.length, 1);
    if (scalar.value == '>' || base::text::isWhitespace(scalar.value)) {
      out.append(prefix.substr(i, length));
    } else {
      out += ' ';
    }
    i += length;
  }
  out.append(openLine.substr(at, end - at));
  return out;
}

// Both ends are inclusive unit numbers and may come in either order; a missing one means the first
// or last unit. A number outside the units gives nothing and is not clamped: with 3 units, 3
// already fails.
std::optional<std::string> slice(std::string_view text, std::optional<std::int64_t> from,
                                 std::optional<std::int64_t> to) {
  const std::vector<MarkdownUnit> units = MarkdownParser::units(text);
  if (units.empty()) return std::nullopt;
  const auto count = static_cast<std::int64_t>(units.size());
  const std::int64_t first = from.value_or(0);
  const std::int64_t last = to.value_or(count - 1);
  if (first < 0 || first >= count || last < 0 || last >= count) return std::nullopt;
  const MarkdownUnit& a = units[static_cast<std::size_t>(std::min(first, last))];
  const MarkdownUnit& b = units[static_cast<std::size_t>(std::max(first, last))];
  // The source lines the units count: "\r\n", "\r" and "\n" each end one.
  const std::vector<std::string_view> lines = base::text::splitLines(text);
  const auto lineCount = static_cast<int>(lines.size());
  if (b.lines.last >= lineCount) return std::nullopt;
  auto exists = [&](int line) { return line >= 0 && line < lineCount; };

  std::vector<std::string_view> out;
  // A cut that starts in a code block needs the opening fence, or its lines would read as ordinary
  // Markdown. A block whose open line is not in the text gets no fence at either end.
  if (const auto* code = a.wrap.as<MarkdownUnit::Wrap::Code>()) {
    if (exists(code->open)) out.push_back(lines[static_cast<std::size_t>(code->open)]);
  } else if (const auto* table = a.wrap.as<MarkdownUnit::Wrap::Table>()) {
    // Table rows after part 0 are only a table below a header and delimiter, so both are put in
    // front.
    if (a.part != 0 && exists(table->delimiter) && exists(table->header)) {
      out.push_back(lines[static_cast<std::size_t>(table->header)]);
      out.push_back(lines[static_cast<std::size_t>(table->delimiter)]);
    }
  }
  for (int line = a.lines.first; line <= b.lines.last; ++line) {
    out.push_back(lines[static_cast<std::size_t>(line)]);
  }
  // out holds views, not copies, so a built closing line has to live in a variable that lasts
  // until the join.
  std::string closing;
  if (const auto* code = b.wrap.as<MarkdownUnit::Wrap::Code>()) {
    if (exists(code->open)) {
      if (code->close && exists(*code->close)) {
        out.push_back(lines[static_cast<std::size_t>(*code->close)]);
      } else {
        closing = fence(lines[static_cast<std::size_t>(code->open)]);
        out.push_back(closing);
      }
    }
  } else if (const auto* table = b.wrap.as<MarkdownUnit::Wrap::Table>()) {
    // A header row without its delimiter line is not a table, so a cut that ends on part 0 gets
    // that line added.
    if (b.part == 0 && exists(table->delimiter)) {
      out.push_back(lines[static_cast<std::size_t>(table->delimiter)]);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Lines are rejoined with "\n" whatever ended them in the source, and the last one gets no
    // line end.
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return joined;
}

std::optional<std::vector<std::string>> range(
    const wire::WireMemoLine& from, const wire::WireMemoLine& to,
    const std::vector<wire::WireMemoText>& texts,
    const std::unordered_map<std::string, std::string>& known) {
  if (texts.empty()) return std::nullopt;
  // The texts must begin and end with the segments that the two end points name; otherwise the
  // line numbers would be applied to the wrong text.
  if (texts.front().segment != from.segment || texts.back().segment != to.segment) {
    return std::nullopt;
  }
  // A text in known takes precedence over the one sent along for the same segment.
  auto textOf = [&](const wire::WireMemoText& text) -> const std::string& {
    const auto found = known.find(text.segment);
    return found != known.end() ? found->second : text.text;
  };
  if (texts.size() == 1) {
    auto cut = slice(textOf(texts.front()), from.line, to.line);
    if (!cut || cut->empty()) return std::nullopt;
    return std::vector<std::string>{std::move(*cut)};
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::optional<std::int64_t> start =
        i == 0 ? std::optional<std::int64_t>(from.line) : std::nullopt;
    const std::optional<std::int64_t> end =
        i + 1 == texts.size() ? std::optional<std::int64_t>(to.line) : std::nullopt;
    auto cut = slice(textOf(texts[i]), start, end);
    // One text that cannot be cut, for example because it has no units, fails the whole range; an
    // empty cut is merely left out.
    if (!cut) return std::nullopt;
    if (!cut->empty()) out.push_back(std::move(*cut));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool selectable(const WireSegment& segment) {
  return segment.kind == WireSegment::Kind::Assistant && segment.live != std::optional<bool>(true);
}

std::optional<std::vector<std::string>> answer(std::string_view id,
                                               const std::vector<WireSegment>& segments) {
  const std::optional<std::size_t> j = position(id, segments);
  if (!j) return std::nullopt;
  std::size_t begin = 0;
  // The decrement inside the condition visits j - 1 down to 0 without the unsigned index wrapping.
  // With no real user segment before j, begin stays 0.
  for (std::size_t i = *j; i-- > 0;) {
    if (isRealUser(segments[i])) {
      begin = i + 1;
      break;
    }
  }
  std::size_t end = segments.size();
  for (std::size_t i = *j + 1; i < segments.size(); ++i) {
    if (isRealUser(segments[i])) {
      end = i;
      break;
    }
  }
  std::vector<std::string> out;
  // With real user segments at 0 and 4 and the id at 2, this covers 1 to 3, so answers on both
  // sides of the id are collected.
  for (std::size_t i = begin; i < end; ++i) {
    const WireSegment& segment = segments[i];
    if (!selectable(segment) || !segment.text) continue;
    // Trimming only tests for blank text; the segment's text is returned untouched.
    if (base::text::trimmingWhitespaceAndNewlines(*segment.text).empty()) continue;
    out.push_back(*segment.text);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> question(std::string_view id, const std::vector<WireSegment>& segments) {
  const std::optional<std::size_t> j = position(id, segments);
  if (!j) return std::nullopt;
  const WireSegment* user = nullptr;
  for (std::size_t i = *j; i-- > 0;) {
    if (isRealUser(segments[i])) {
      user = &segments[i];
      break;
    }
  }
  // The nearest real user segment decides: if it has no text, the search does not go further back.
  if (!user || !user->text) return std::nullopt;
  const std::string_view text = *user->text;
  for (std::size_t i = 0; i < text.size();) {
    // Lines end at any newline character; "\r\n" is one.
    std::size_t end = i;
    std::size_t next = text.size();
    while (end < text.size()) {
      const base::text::Scalar scalar = base::text::decodeScalar(text, end);
      const std::size_t length = std::max<std::size_t>(scalar.length, 1);
      if (base::text::isNewline(scalar.value)) {
        next = end + length;
        // Stepping over the "\n" keeps "\r\n" as one line end: in "a\r\nb" next goes from 2 to 3.
        if (scalar.value == '\r' && next < text.size() && text[next] == '\n') ++next;
        break;
      }
      end += length;
    }
    const std::string_view line = base::text::trimming(
        text.substr(i, end - i), [](char32_t c) { return c == ' ' || c == '\t'; });
    if (!line.empty()) {
      if (base::text::graphemeCount(line) <= questionLimit) return std::string(line);
      // One grapheme is given up for the ellipsis, so the shortened line is questionLimit long.
      // Counting graphemes rather than bytes keeps a visible character from being split.
      return std::string(base::text::graphemePrefix(line, questionLimit - 1)) + "…";
    }
    i = next;
  }
  return std::nullopt;
}

}  // namespace varnel::core::MemoExtract
