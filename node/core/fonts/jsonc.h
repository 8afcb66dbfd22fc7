#pragma once
// JSONC: turns JSON with comments and trailing commas (the form terminal settings files
// are written in) into plain JSON. Works on user-perceived characters, so CR LF is one
// character; text inside strings (escaped quotes included) is never touched.
//
//   JSONC::removeTrailingCommas(JSONC::removeComments("{\"a\": 1, // x\n}"))
//   // "{\"a\": 1 \n}"
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

namespace varnel::core::JSONC {

// Without // line comments (the line break stays) and /* */ block comments; an
// unterminated comment drops the rest of the text.
std::string removeComments(std::string_view text);
// Without the commas whose next non-white-space character is "}" or "]".
std::string removeTrailingCommas(std::string_view text);

}  // namespace varnel::core::JSONC
