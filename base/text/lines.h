#pragma once
// Splitting a text into lines.
//
//   splitLines("a\r\nb\rc\nd")   // {"a", "b", "c", "d"}
//   splitLines("a\n")            // {"a", ""}
//   splitLines("")               // {""}
//
// A line ends at "\n", "\r\n" or "\r" ("\r\n" is one break, "\n\r" two). Every
// break separates two lines, so a text with n breaks has n + 1 lines and a
// trailing break gives an empty last line. Other Unicode line breaks (U+2028,
// U+0085, ...) do not split. The lines view the argument: keep it alive.
//
//   nonEmptyLines("a\r\n\nb\u2028c")   // {"a", "b", "c"}
//
// nonEmptyLines splits at every Unicode newline character (LF, CR, VT, FF, NEL, LS, PS)
// and drops the empty pieces, so "\r\n" and blank lines vanish.
//
// Thread safety: pure functions; safe from any thread.

#include <string_view>
#include <vector>

namespace varnel::base::text {

std::vector<std::string_view> splitLines(std::string_view text);
std::vector<std::string_view> nonEmptyLines(std::string_view text);

}  // namespace varnel::base::text
