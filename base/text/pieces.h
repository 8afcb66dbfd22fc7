#pragma once
// Splitting a text at one separator byte, dropping the empty pieces: the
// segments of a path, the entries of a colon-separated list.
//
//   nonEmptyPieces("/hook//abc/", '/')   // {"hook", "abc"}
//   nonEmptyPieces("::A::B", ':')        // {"A", "B"}
//   nonEmptyPieces("", '/')              // {}
//
// The pieces view the argument: keep it alive.
//
// Thread safety: pure function; safe from any thread.

#include <string_view>
#include <vector>

namespace varnel::base::text {

std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator);

}  // namespace varnel::base::text
