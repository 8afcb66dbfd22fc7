/*
 * Turns a markdown message into one line of plain text. line() walks the message line by line,
 * keeps track of code fences, and hands each candidate to plainText(); the first prose line ends
 * the walk, while the first heading is held back as a fallback. Text stays UTF-8 between the steps
 * and becomes UTF-16 just for the ICU patterns, which come from a single shared table. plainText()
 * depends on its order of steps: block markers, table cells, images, links, paired markers,
 * emphasis, then spaces.
 */
#include "node/core/chat/message_preview.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"

namespace varnel::core::MessagePreview {
namespace {

namespace text = base::text;

// The patterns, compiled once. A pattern that does not compile is a fault of
// this file, not of the input, so it aborts.
struct Patterns {
  std::unique_ptr<icu::RegexPattern> rule;
  std::unique_ptr<icu::RegexPattern> headingLine;
  std::array<std::unique_ptr<icu::RegexPattern>, 4> blockPrefixes;
  std::unique_ptr<icu::RegexPattern> image;
  std::unique_ptr<icu::RegexPattern> link;
  std::unique_ptr<icu::RegexPattern> underscoreStrong;
  std::unique_ptr<icu::RegexPattern> starEmphasis;
  std::unique_ptr<icu::RegexPattern> spaces;
};

std::unique_ptr<icu::RegexPattern> compiled(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  // No flags are set, so ^ matches at the start of the text alone. A prefix pattern therefore
  // strips at most one marker per replaceAll() call, and plainText() has to loop.
  std::unique_ptr<icu::RegexPattern> result(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
  if (U_FAILURE(status) || !result) std::abort();
  return result;
}

const Patterns& patterns() {
  // A function-local static is initialized once even when several threads arrive together, and is
  // only read afterwards.
  static const Patterns shared{
      .rule = compiled(R"(^(?:(?:[-*_]\s*){3,}|\|?\s*:?-{3,}:?\s*(?:\|\s*:?-{3,}:?\s*)*\|?)$)"),
      .headingLine = compiled(R"(^#{1,6}\s)"),
      .blockPrefixes = {compiled(R"(^#{1,6}\s+)"), compiled(R"(^>\s?)"),
                        compiled(R"(^[-*+]\s+(?:\[[ xX]\]\s+)?)"), compiled(R"(^\d+[.)]\s+)")},
      .image = compiled(R"(!\[([^\]]*)\]\([^)]*\))"),
      .link = compiled(R"(\[([^\]]+)\]\([^)]*\))"),
      .underscoreStrong = compiled(R"((^|[\s(])__(\S(?:.*?\S)?)__(?![A-Za-z0-9_]))"),
      .starEmphasis = compiled(R"((^|[\s(])\*(\S(?:[^*]*?\S)?)\*(?![A-Za-z0-9*]))"),
      .spaces = compiled(R"(\s+)"),
  };
  return shared;
}

icu::UnicodeString utf16(std::string_view value) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
}

std::string utf8(const icu::UnicodeString& value) {
  std::string out;
  value.toUTF8String(out);
  return out;
}

bool finds(const icu::RegexPattern& pattern, std::string_view value) {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to this string instead of copying it, so it must be a named local that
  // outlives the matcher.
  const icu::UnicodeString input = utf16(value);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
  if (U_FAILURE(status)) return false;
  const bool found = matcher->find(status);
  return U_SUCCESS(status) && found;
}

// Replaces every match in `value` ("$1" names a group); true when anything
// matched.
bool replaceAll(const icu::RegexPattern& pattern, icu::UnicodeString& value,
                const char* replacement) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(value, status));
  if (U_FAILURE(status)) return false;
  // A text without a match is left untouched and reported as false, which is what ends the prefix
  // loop in plainText().
  if (!matcher->find(status) || U_FAILURE(status)) return false;
  matcher->reset();
  icu::UnicodeString replaced =
      matcher->replaceAll(icu::UnicodeString::fromUTF8(replacement), status);
  if (U_FAILURE(status)) return false;
  value = std::move(replaced);
  return true;
}

// Drops each occurrence in one pass from left to right, paired or not: removing "**" from
// "***a***" leaves "*a*". `piece` must not be empty, or the search would never advance.
void removeAll(std::string& value, std::string_view piece) {
  std::string out;
  out.reserve(value.size());
  std::size_t start = 0;
  for (std::size_t found = value.find(piece); found != std::string::npos;
       found = value.find(piece, start)) {
    out.append(value, start, found - start);
    start = found + piece.size();
  }
  out.append(value, start);
  value = std::move(out);
}

// A table row ("| a | b |") as its cells joined by " · ".
std::string tableCells(std::string_view row) {
  std::string out;
  std::size_t start = 0;
  // The bound includes row.size() so that a row ending in "|" yields one last empty cell, which is
  // skipped. After the final cell, start is row.size() + 1 and the loop ends before substr could
  // throw.
  while (start <= row.size()) {
    std::size_t end = row.find('|', start);
    if (end == std::string_view::npos) end = row.size();
    const std::string_view cell = text::trimmingWhitespace(row.substr(start, end - start));
    if (!cell.empty()) {
      if (!out.empty()) out += " \u00B7 ";
      out += cell;
    }
    start = end + 1;
  }
  return out;
}

// One line without its markdown syntax.
std::string plainText(std::string_view lineText) {
  const Patterns& p = patterns();
  icu::UnicodeString value = utf16(lineText);
  // "> - [x] item" loses its quote mark, then its bullet and box.
  bool matched = true;
  // Repeats until a full pass strips nothing; each match shortens the text, so this ends. "> > 1.
  // deep" becomes "> 1. deep" in the first pass and "deep" in the second.
  while (matched) {
    matched = false;
    for (const auto& prefix : p.blockPrefixes) {
      if (replaceAll(*prefix, value, "")) matched = true;
    }
  }
  std::string plain = utf8(value);
  if (plain.starts_with('|')) plain = tableCells(plain);

  value = utf16(plain);
  // Images go before links: the link pattern also matches the tail of "![img](p)" and would leave
  // "!img".
  replaceAll(*p.image, value, "$1");
  replaceAll(*p.link, value, "$1");
  plain = utf8(value);
  // Double stars go before the single-star pattern runs, so "***a***" reaches it as "*a*" and ends
  // as "a".
  removeAll(plain, "**");
  removeAll(plain, "~~");
  removeAll(plain, "`");

  value = utf16(plain);
  // The pattern consumes the boundary before the marker, so $1 puts it back; for stars, "(*note*)"
  // keeps its opening parenthesis the same way.
  replaceAll(*p.underscoreStrong, value, "$1$2");
  replaceAll(*p.starEmphasis, value, "$1$2");
  replaceAll(*p.spaces, value, " ");
  return std::string(text::trimmingWhitespace(utf8(value)));
}

// The lines between newline characters. "\r\n" gives an extra empty line, which
// the caller skips like every empty line.
std::vector<std::string_view> splitAtNewlines(std::string_view value) {
  // The pieces are views into `value`, which must outlive them. There is at least one piece, even
  // for an empty text.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t offset = 0; offset < value.size();) {
    const text::Scalar scalar = text::decodeScalar(value, offset);
    if (text::isNewline(scalar.value)) {
      lines.push_back(value.substr(start, offset - start));
      start = offset + scalar.length;
    }
    offset += scalar.length;
  }
  lines.push_back(value.substr(start));
  return lines;
}

}  // namespace

std::optional<std::string> line(std::optional<std::string_view> message, std::size_t limit) {
  if (!message) return std::nullopt;
  const Patterns& p = patterns();
  bool inFence = false;
  std::optional<std::string> heading;
  std::optional<std::string> preview;
  for (std::string_view raw : splitAtNewlines(*message)) {
    const std::string_view trimmed = text::trimmingWhitespace(raw);
    if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
      inFence = !inFence;
      continue;
    }
    if (inFence || trimmed.empty()) continue;
    // Rules are tested before stripping, since plainText() would turn "***" into "*" and that
    // would become the preview.
    if (finds(*p.rule, trimmed)) continue;
    std::string plain = plainText(trimmed);
    if (plain.empty()) continue;
    // Looks at the line before stripping, because plainText() has removed the hashes. A heading
    // inside a quote counts as prose: "> # T" gives "T".
    if (finds(*p.headingLine, trimmed)) {
      if (!heading) heading = std::move(plain);
      continue;
    }
    preview = std::move(plain);
    break;
  }
  if (!preview) preview = std::move(heading);
  if (!preview) return std::nullopt;
  return text::cutToGraphemes(*preview, limit);
}

}  // namespace varnel::core::MessagePreview
