/*
 * Decides whether one screen line carries the update notice. containsNotice first turns no-break
 * spaces into plain ones, then tests the text on both sides of each occurrence until one passes
 * both checks.
 */
#include "node/core/agent/claude_update.h"

#include <algorithm>
#include <string>

#include "base/text/character_properties.h"
#include "base/text/utf8.h"

namespace varnel::core::ClaudeUpdate {
namespace {

namespace text = base::text;

constexpr std::string_view kNoBreakSpace = "\u00A0";
constexpr std::array<std::string_view, 4> kTailStarts{" \u00B7", " via ", "\u2026", " \u2026"};

std::string withPlainSpaces(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t found = line.find(kNoBreakSpace, start);
    // At the last piece `found` is npos, and substr clamps the huge count to the rest of the line.
    out.append(line.substr(start, found - start));
    if (found == std::string_view::npos) break;
    out += ' ';
    start = found + kNoBreakSpace.size();
  }
  return out;
}

// The text before an occurrence: only spaces; or a check mark as the last
// character before its trailing spaces; or at least two trailing spaces.
bool isAcceptableLeadIn(std::string_view before) {
  const std::size_t lastOther = before.find_last_not_of(' ');
  if (lastOther == std::string_view::npos) return true;
  const std::size_t spaces = before.size() - lastOther - 1;
  if (spaces >= 2) return true;
  // `lastOther` is the final byte of a character, so decoding backwards from just after it yields
  // the whole mark: in "✓ " that is from byte 3.
  const text::Scalar mark = text::decodeScalarBefore(before, lastOther + 1);
  return std::find(marks.begin(), marks.end(), mark.value) != marks.end();
}

bool isAcceptableTail(std::string_view after) {
  for (std::string_view start : kTailStarts) {
    if (after.starts_with(start)) return true;
  }
  for (std::size_t offset = 0; offset < after.size();) {
    const text::Scalar scalar = text::decodeScalar(after, offset);
    if (!text::isWhitespace(scalar.value)) return false;
    offset += scalar.length;
  }
  return true;
}

}  // namespace

bool containsNotice(std::string_view line) {
  const std::string plain = withPlainSpaces(line);
  const std::string_view text = plain;
  // A rejected occurrence does not end the search: in "Update installed here  Update installed"
  // the first fails on its tail, the second passes after a two-space gap.
  for (std::size_t found = text.find(kNotice); found != std::string_view::npos;
       found = text.find(kNotice, found + kNotice.size())) {
    if (isAcceptableLeadIn(text.substr(0, found)) &&
        isAcceptableTail(text.substr(found + kNotice.size()))) {
      return true;
    }
  }
  return false;
}

}  // namespace varnel::core::ClaudeUpdate
