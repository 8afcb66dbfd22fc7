/*
 * Filters text in two separate passes, each splitting it into graphemes and tracking whether the
 * current one lies inside a string. Comments have to go first: a comment between a comma and its
 * closing bracket is not blank, so the second pass would keep that comma. Neither pass validates
 * the JSON.
 */
#include "node/core/fonts/jsonc.h"

#include <vector>

#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/utf8.h"

namespace varnel::core::JSONC {

namespace {

bool jsoncIsLineBreak(std::string_view character) {
  // The first scalar is enough: CR LF forms one grapheme and starts with CR.
  return !character.empty() &&
         base::text::isNewline(base::text::decodeScalar(character, 0).value);
}

bool jsoncIsBlank(std::string_view character) {
  // Checks each scalar, since one grapheme can hold several, as CR LF does.
  for (std::size_t at = 0; at < character.size();) {
    const auto scalar = base::text::decodeScalar(character, at);
    if (!base::text::isWhitespace(scalar.value) && !base::text::isNewline(scalar.value))
      return false;
    at += scalar.length;
  }
  return !character.empty();
}

}  // namespace

std::string removeComments(std::string_view text) {
  const std::vector<std::string_view> chars = base::text::graphemes(text);
  std::string out;
  bool inString = false;
  std::size_t i = 0;
  while (i < chars.size()) {
    const std::string_view c = chars[i];
    if (inString) {
      out += c;
      if (c == "\\" && i + 1 < chars.size()) {
        out += chars[i + 1];
        i += 2;
        continue;
      }
      if (c == "\"") inString = false;
      ++i;
      continue;
    }
    if (c == "/" && i + 1 < chars.size() && chars[i + 1] == "/") {
      std::size_t j = i + 2;
      while (j < chars.size() && !jsoncIsLineBreak(chars[j])) ++j;
      if (j == chars.size()) break;
      i = j;  // the line break itself stays
      continue;
    }
    if (c == "/" && i + 1 < chars.size() && chars[i + 1] == "*") {
      std::size_t j = i + 2;
      while (j + 1 < chars.size() && !(chars[j] == "*" && chars[j + 1] == "/")) ++j;
      if (j + 1 >= chars.size()) break;
      i = j + 2;
      continue;
    }
    out += c;
    if (c == "\"") inString = true;
    ++i;
  }
  return out;
}

std::string removeTrailingCommas(std::string_view text) {
  const std::vector<std::string_view> chars = base::text::graphemes(text);
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const std::string_view c = chars[i];
    if (inString) {
      out += c;
      if (c == "\\" && i + 1 < chars.size()) {
        out += chars[++i];
      } else if (c == "\"") {
        inString = false;
      }
      continue;
    }
    if (c == ",") {
      // Looks ahead without moving i, so blanks after a dropped comma are still copied: "[1, ]"
      // becomes "[1 ]".
      std::size_t j = i + 1;
      while (j < chars.size() && jsoncIsBlank(chars[j])) ++j;
      if (j < chars.size() && (chars[j] == "}" || chars[j] == "]")) continue;
      out += c;
      continue;
    }
    out += c;
    if (c == "\"") inString = true;
  }
  return out;
}

}  // namespace varnel::core::JSONC
