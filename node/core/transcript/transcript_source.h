#pragma once
// TranscriptSource: a transcript tail paired with the transcript parser. Each
// read yields, line by line, the entries of the lines appended since the last
// read and their sizes in bytes, as ChatLog::append takes them.
//
//   TranscriptSource source;
//   source.follow(path);                 // the skipped bytes: a new file
//   auto lines = source.read();          // ChatLog::Line per line
//
// Every line counts its size plus its line feed, also when it gives no entries,
// so that trimming keeps the chat's start at a real file offset. A noise line is
// not parsed and not held; a line longer than the tail keeps is one Malformed
// entry with its full size, not held either.
//
// Thread safety: a plain value with one owner (a reader or a feed).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "node/core/chat/chat_log.h"
#include "node/core/transcript/transcript_tail.h"

namespace varnel::core {

class TranscriptSource {
 public:
  TranscriptSource() = default;

  // The followed file, or nothing before the first path.
  std::optional<std::string> path() const;
  // The bytes of the followed file that its lines do not cover (0 without a file).
  std::uint64_t skippedBytes() const { return tail_ ? tail_->skippedBytes() : 0; }
  // A file is followed that has not been there at any read yet.
  bool waitsForFile() const { return tail_ && !tail_->seen(); }

  // Starts following the path and returns the new tail's skipped bytes; nothing
  // when it already follows that path. Does I/O (opens the file's end).
  std::optional<std::uint64_t> follow(const std::string& path);
  // The lines read now; empty without a file or when the file holds nothing
  // new. One call brings at most one bounded stretch of lines (a long line
  // without lines around it is read past first). Does I/O.
  std::vector<ChatLog::Line> read();
  // The same, read from `file`, the followed file held open, with no wait on the disk
  // (TranscriptTail::readCached): nothing when that cannot tell, and read() must.
  std::optional<std::vector<ChatLog::Line>> readCached(const ReadOnlyFile& file, std::uint64_t mostBytes);
  // The tail that follows the file, or nothing before the first path.
  const std::optional<TranscriptTail>& tail() const { return tail_; }
  // The skipped bytes when they grew since follow() or the last call: the
  // reading began inside a line and went on through it over later reads, so
  // whoever started a chat at the old count must start it again at this one
  // (no line has been read before it). Nothing otherwise.
  std::optional<std::uint64_t> newSkip();

 private:
  static std::vector<ChatLog::Line> linesOf(const TranscriptTail::ByteRead& read);

  std::optional<TranscriptTail> tail_;
  std::uint64_t reportedSkip_ = 0;
};

}  // namespace varnel::core
