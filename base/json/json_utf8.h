#pragma once
// UTF-8 checks for JSON text: finding the first ill-formed byte and replacing
// ill-formed sequences by U+FFFD, one replacement per maximal subpart (the
// Unicode recommended practice, the same rule browsers use), so "\xE2\x82" gives
// one U+FFFD and "\xFF\xFF" gives two.
//
//   std::string out;
//   appendUtf8Repaired(out, "a\xFF" "b");   // out == "a\xEF\xBF\xBD" "b"
//
// Thread safety: pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace varnel::base {

// The length of the longest well-formed prefix of bytes: bytes.size() when all of
// it is well-formed UTF-8.
std::size_t validUtf8Prefix(std::string_view bytes);

// Appends bytes to out with every ill-formed sequence replaced by U+FFFD.
void appendUtf8Repaired(std::string& out, std::string_view bytes);

}  // namespace varnel::base
