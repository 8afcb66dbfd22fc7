/*
 * Wraps the tail, whose reads are const and return a new tail, in an object that stores that tail
 * after each read. Nothing is read until follow() has set one. Both read paths end in linesOf(),
 * which turns raw lines into chat lines.
 */
#include "node/core/transcript/transcript_source.h"

#include <utility>

#include "node/core/transcript/transcript_parser.h"

namespace varnel::core {

std::optional<std::string> TranscriptSource::path() const {
  if (!tail_) return std::nullopt;
  return tail_->path();
}

std::optional<std::uint64_t> TranscriptSource::follow(const std::string& path) {
  // Following the same path again keeps the read position.
  if (tail_ && tail_->path() == path) return std::nullopt;
  tail_ = TranscriptTail::open(path, TranscriptTail::defaultInitialBytes);
  reportedSkip_ = tail_->skippedBytes();
  return reportedSkip_;
}

std::optional<std::uint64_t> TranscriptSource::newSkip() {
  // Compares for inequality, so a lower count after the tail restarted on a replaced file is
  // reported too.
  if (!tail_ || tail_->skippedBytes() == reportedSkip_) return std::nullopt;
  reportedSkip_ = tail_->skippedBytes();
  return reportedSkip_;
}

std::vector<ChatLog::Line> TranscriptSource::read() {
  if (!tail_) return {};
  TranscriptTail::ByteRead read = tail_->readBytes(TranscriptTail::defaultInitialBytes);
  // A read inside a long line gives no lines though the file holds more: go
  // on until lines come or the file is read, so that no lines means nothing new.
  while (read.lines.empty() && read.tail.offset() != tail_->offset()) {
    // Stored before the next read, which would otherwise return the same bytes. A 20 MiB line
    // takes three passes of at most 8 MiB.
    tail_ = std::move(read.tail);
    read = tail_->readBytes(TranscriptTail::defaultInitialBytes);
  }
  // Only the tail is moved out; the buffer that the lines view stays in `read`.
  tail_ = std::move(read.tail);
  return linesOf(read);
}

std::optional<std::vector<ChatLog::Line>> TranscriptSource::readCached(const ReadOnlyFile& file,
                                                                       std::uint64_t mostBytes) {
  if (!tail_) return std::nullopt;
  std::optional<TranscriptTail::ByteRead> read = tail_->readCached(file, mostBytes);
  // tail_ is untouched here, so read() can still fetch the same bytes.
  if (!read) return std::nullopt;
  tail_ = std::move(read->tail);
  return linesOf(*read);
}

std::vector<ChatLog::Line> TranscriptSource::linesOf(const TranscriptTail::ByteRead& read) {
  std::vector<ChatLog::Line> out;
  out.reserve(read.lines.size());
  for (const TranscriptTail::Line& line : read.lines) {
    const auto bytes = static_cast<std::int64_t>(line.size + 1);
    // Tested first because an overlong line has no bytes to parse.
    if (line.overlong) {
      out.push_back(ChatLog::Line{
          .entries = {TranscriptEntry::Malformed{}}, .bytes = bytes, .held = false});
    } else if (TranscriptParser::isNoise(line.bytes)) {
      out.push_back(ChatLog::Line{.entries = {}, .bytes = bytes, .held = false});
    } else {
      out.push_back(
          ChatLog::Line{.entries = TranscriptParser::parseLine(line.bytes), .bytes = bytes});
    }
  }
  return out;
}

}  // namespace varnel::core
