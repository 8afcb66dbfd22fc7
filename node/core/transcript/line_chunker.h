#pragma once
// LineChunker: cuts bytes that arrive in pieces into complete lines, carrying the
// unfinished tail of one piece over to the next.
//
//   auto [lines, carry] = LineChunker::byteLines("a\nb\n\nc", {});
//   // lines {"a", "b"}, carry "c"; the next call completes "c".
//
// Line feeds are the only separators: a carriage return before one stays at the
// end of its line, and empty lines are dropped. The carry is not bounded here;
// callers that read from outside cap it (see TranscriptTail).
//
// Thread safety: pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace varnel::core::LineChunker {

struct ByteLines {
  std::vector<std::string> lines;  // complete lines without their line feeds
  std::string carry;               // the bytes after the last line feed
};

struct TextLines {
  std::vector<std::string> lines;  // decoded as UTF-8, ill-formed parts as U+FFFD
  std::string carry;               // bytes, as in ByteLines
};

// The carry is taken over (moved in), so a line that grows over many pieces is
// appended to, not copied again with every piece.
ByteLines byteLines(std::string_view bytes, std::string carry);
TextLines split(std::string_view bytes, std::string carry);

}  // namespace varnel::core::LineChunker
