#pragma once
// LineChunker: cuts a byte stream that arrives in pieces into complete lines,
// carrying the unfinished tail of one piece over to the next (the transcript
// tail reads JSONL this way).
//
//   auto [lines, carry] = LineChunker::byteLines("a\nb", "");   // {"a"}, "b"
//
// Thread safety: pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace varnel::core::LineChunker {

struct Chunks {
  std::vector<std::string> lines{};
  std::string carry{};
  bool operator==(const Chunks&) const = default;
};

// Lines without their line feeds, empty ones dropped; a carriage return before
// a line feed stays.
Chunks byteLines(std::string_view bytes, std::string_view carry);
// The same with every line decoded as UTF-8 (ill-formed bytes as U+FFFD).
Chunks split(std::string_view bytes, std::string_view carry);

}  // namespace varnel::core::LineChunker
