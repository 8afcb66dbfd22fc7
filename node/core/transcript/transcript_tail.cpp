#include "node/core/transcript/transcript_tail.h"

#include <algorithm>
#include <utility>

#include "base/text/utf8.h"
#include "node/core/transcript/line_chunker.h"
#include "node/core/transcript/read_only_file.h"

namespace varnel::core {

TranscriptTail TranscriptTail::open(std::string path, std::uint64_t maxInitialBytes) {
  TranscriptTail tail;
  tail.path_ = std::move(path);
  auto file = ReadOnlyFile::open(tail.path_);
  if (file.isError()) return tail;
  auto stat = file.value().stat();
  if (stat.isError()) return tail;
  tail.hasIdentity_ = true;
  tail.device_ = stat.value().device;
  tail.inode_ = stat.value().inode;
  const std::uint64_t size = stat.value().size;
  const std::uint64_t start = size > maxInitialBytes ? size - maxInitialBytes : 0;
  tail.offset_ = start;
  tail.skippedBytes_ = start;
  if (start == 0) return tail;
  // Skip the rest of the line the start lands in now, so that skippedBytes
  // already counts it when a reader reports where its chat begins.
  tail.dropsPartialLine_ = true;
  std::string piece;
  while (tail.offset_ < size) {
    piece.clear();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(65536, size - tail.offset_));
    auto n = file.value().readAt(tail.offset_, want, piece);
    if (n.isError() || n.value() == 0) break;
    const std::size_t feed = piece.find('\n');
    if (feed != std::string::npos) {
      tail.offset_ += feed + 1;
      tail.dropsPartialLine_ = false;
      break;
    }
    tail.offset_ += n.value();
  }
  tail.skippedBytes_ = tail.offset_;
  return tail;
}

void TranscriptTail::consume(std::string_view piece, std::vector<Line>& lines) {
  if (dropsPartialLine_) {
    const std::size_t feed = piece.find('\n');
    if (feed == std::string_view::npos) {
      skippedBytes_ += piece.size();
      return;
    }
    skippedBytes_ += feed + 1;
    piece.remove_prefix(feed + 1);
    dropsPartialLine_ = false;
  }
  if (overlongBytes_ > 0) {
    const std::size_t feed = piece.find('\n');
    if (feed == std::string_view::npos) {
      overlongBytes_ += piece.size();
      return;
    }
    lines.push_back(Line{.bytes = {}, .size = overlongBytes_ + feed, .overlong = true});
    overlongBytes_ = 0;
    piece.remove_prefix(feed + 1);
  }
  LineChunker::ByteLines cut = LineChunker::byteLines(piece, std::move(carry_));
  for (std::string& line : cut.lines) {
    const std::uint64_t size = line.size();
    if (size > maxLineBytes) {
      lines.push_back(Line{.bytes = {}, .size = size, .overlong = true});
    } else {
      lines.push_back(Line{.bytes = std::move(line), .size = size, .overlong = false});
    }
  }
  carry_ = std::move(cut.carry);
  if (carry_.size() > maxLineBytes) {
    overlongBytes_ = carry_.size();
    std::string().swap(carry_);
  }
}

TranscriptTail::ByteRead TranscriptTail::readBytes(std::uint64_t restartLimit) const {
  return readBytes(restartLimit, true);
}

TranscriptTail::ByteRead TranscriptTail::readBytes(std::uint64_t restartLimit,
                                                   bool mayRestart) const {
  ByteRead out{.tail = *this, .lines = {}};
  // Polling a file that has not changed costs one stat.
  if (hasIdentity_) {
    auto quick = ReadOnlyFile::statPath(path_);
    if (quick.isOk() && quick.value().size == offset_ && quick.value().device == device_ &&
        quick.value().inode == inode_) {
      return out;
    }
  }
  auto file = ReadOnlyFile::open(path_);
  if (file.isError()) return out;
  auto stat = file.value().stat();
  if (stat.isError()) return out;
  const ReadOnlyFile::Stat& st = stat.value();
  const bool replaced = hasIdentity_ && (st.device != device_ || st.inode != inode_);
  if ((st.size < offset_ || replaced) && mayRestart) {
    // Cut short or replaced: read the new file's end stretch as a new tail.
    return open(path_, restartLimit).readBytes(restartLimit, false);
  }
  TranscriptTail& tail = out.tail;
  tail.hasIdentity_ = true;
  tail.device_ = st.device;
  tail.inode_ = st.inode;
  if (st.size <= offset_) return out;

  const std::uint64_t end = std::min(st.size, offset_ + maxReadBytes);
  std::string piece;
  while (tail.offset_ < end) {
    piece.clear();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(readPieceBytes, end - tail.offset_));
    auto n = file.value().readAt(tail.offset_, want, piece);
    if (n.isError() || n.value() == 0) break;
    tail.offset_ += n.value();
    tail.consume(piece, out.lines);
  }
  return out;
}

TranscriptTail::TextRead TranscriptTail::read(std::uint64_t restartLimit) const {
  ByteRead raw = readBytes(restartLimit);
  TextRead out{.tail = std::move(raw.tail), .lines = {}};
  for (Line& line : raw.lines) {
    if (line.overlong) continue;
    out.lines.push_back(base::text::isValidUtf8(line.bytes)
                            ? std::move(line.bytes)
                            : base::text::decodeUtf8Lossy(line.bytes));
  }
  return out;
}

}  // namespace varnel::core
