#pragma once
// Trimming white space (or any scalar predicate) from the ends of a text, and
// removing white space from all of it.
//
//   trimmingWhitespace(" \tab \n")               // "ab \n"  (Zs and tab only)
//   trimmingWhitespaceAndNewlines(" \tab \n")    // "ab"
//   trimming("--ab--", [](char32_t c) { return c == '-'; })   // "ab"
//   removingWhitespace("a b\u3000c\n")           // "abc"
//
// Trimming works scalar by scalar (a combining mark left at the start after a
// trimmed space stays), the way Foundation trims. The results of the trimming
// functions view the argument: keep it alive while the view is used.
//
// Thread safety: pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text/utf8.h"

namespace varnel::base::text {

// The text without the leading and trailing scalars for which `drop` is true.
// An ill-formed subpart reads as U+FFFD.
template <class Predicate>
std::string_view trimming(std::string_view text, Predicate&& drop) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Scalar scalar = decodeScalar(text, begin);
    if (!drop(scalar.value)) break;
    begin += scalar.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const Scalar scalar = decodeScalarBefore(text, end);
    if (!drop(scalar.value)) break;
    end = scalar.offset;
  }
  return text.substr(begin, end - begin);
}

// Without leading and trailing general category Zs and U+0009 (line breaks stay).
std::string_view trimmingWhitespace(std::string_view text);
// Without leading and trailing white space and line breaks (Unicode White_Space).
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

// The text without any Unicode White_Space scalar (line breaks included).
std::string removingWhitespace(std::string_view text);

}  // namespace varnel::base::text
