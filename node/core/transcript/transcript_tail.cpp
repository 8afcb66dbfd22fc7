#include "node/core/transcript/transcript_tail.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text/utf8.h"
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
  if (tail.dropsPartialLine_) tail.startBeforeUnfinishedLine(file.value(), start);
  return tail;
}

void TranscriptTail::startBeforeUnfinishedLine(const ReadOnlyFile& file, std::uint64_t start) {
  // The end stretch lies inside one unfinished line (the agent is writing a
  // very long record): start with the whole lines before it instead of with
  // nothing, looking back at most maxLineBytes for the line feed that ends
  // them. The unfinished line is then carried like any other.
  const std::uint64_t stop = start > maxLineBytes ? start - maxLineBytes : 0;
  std::optional<std::uint64_t> feedAt;
  std::string piece;
  for (std::uint64_t cursor = start; cursor > stop && !feedAt;) {
    const std::uint64_t from = cursor - std::min<std::uint64_t>(65536, cursor - stop);
    piece.clear();
    auto n = file.readAt(from, static_cast<std::size_t>(cursor - from), piece);
    if (n.isError() || n.value() == 0) return;
    const std::size_t feed = piece.rfind('\n');
    if (feed != std::string::npos) feedAt = from + feed;
    cursor = from;
  }
  if (!feedAt) return;
  // The stretch of whole lines ending at that line feed, from its first
  // line start on.
  const std::uint64_t end = *feedAt + 1;
  std::uint64_t begin = end > defaultInitialBytes ? end - defaultInitialBytes : 0;
  if (begin > 0) {
    piece.clear();
    auto n = file.readAt(begin - 1, static_cast<std::size_t>(end - begin + 1), piece);
    if (n.isError()) return;
    const std::size_t feed = piece.find('\n');
    if (feed == std::string::npos) return;
    begin += feed;
  }
  offset_ = begin;
  skippedBytes_ = begin;
  dropsPartialLine_ = false;
}

void TranscriptTail::consume(std::unique_ptr<std::string> buffer, ByteRead& read) {
  std::string_view rest = *buffer;
  if (dropsPartialLine_) {
    const std::size_t feed = rest.find('\n');
    if (feed == std::string_view::npos) {
      skippedBytes_ += rest.size();
      return;
    }
    skippedBytes_ += feed + 1;
    rest.remove_prefix(feed + 1);
    dropsPartialLine_ = false;
  }
  if (overlongBytes_ > 0) {
    const std::size_t feed = rest.find('\n');
    if (feed == std::string_view::npos) {
      overlongBytes_ += rest.size();
      return;
    }
    read.lines.push_back(Line{.bytes = {}, .size = overlongBytes_ + feed, .overlong = true});
    overlongBytes_ = 0;
    rest.remove_prefix(feed + 1);
  }
  for (std::size_t feed = rest.find('\n'); feed != std::string_view::npos; feed = rest.find('\n')) {
    if (feed > maxLineBytes) {
      read.lines.push_back(Line{.bytes = {}, .size = feed, .overlong = true});
    } else if (feed > 0) {
      read.lines.push_back(Line{.bytes = rest.substr(0, feed), .size = feed, .overlong = false});
    }
    rest.remove_prefix(feed + 1);
  }
  if (rest.size() > maxLineBytes) {
    overlongBytes_ = rest.size();
  } else if (rest.size() == buffer->size()) {
    carry_ = std::move(*buffer);  // no line views it
    buffer.reset();
  } else {
    carry_.assign(rest);
  }
  if (buffer && !read.lines.empty()) read.buffer = std::move(buffer);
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

  // One buffer for the whole read: the carried start of a line, then the
  // new bytes. The lines are views into it.
  const std::uint64_t end = std::min(st.size, offset_ + maxReadBytes);
  auto buffer = std::make_unique<std::string>(std::move(tail.carry_));
  tail.carry_.clear();
  auto n = file.value().readAt(tail.offset_, static_cast<std::size_t>(end - tail.offset_), *buffer);
  if (n.isError() || n.value() == 0) {
    tail.carry_ = std::move(*buffer);
    return out;
  }
  tail.offset_ += n.value();
  tail.consume(std::move(buffer), out);
  return out;
}

std::optional<TranscriptTail::ByteRead> TranscriptTail::readCached(const ReadOnlyFile& file,
                                                                   std::uint64_t mostBytes) const {
  if (!hasIdentity_) return std::nullopt;
  auto stat = file.cachedStat();
  if (stat.isError()) return std::nullopt;
  const ReadOnlyFile::CachedStat& st = stat.value();
  if (st.stat.device != device_ || st.stat.inode != inode_ || st.links == 0 || st.stat.size < offset_ ||
      st.stat.size - offset_ > mostBytes)
    return std::nullopt;
  ByteRead out{.tail = *this, .lines = {}};
  if (st.stat.size == offset_) return out;
  const auto count = static_cast<std::size_t>(st.stat.size - offset_);
  auto buffer = std::make_unique<std::string>();
  buffer->reserve(carry_.size() + count);
  buffer->append(carry_);
  auto n = file.readCachedAt(offset_, count, *buffer);
  // Part of it only: the rest is on the disk, and the whole read is left to readBytes.
  if (n.isError() || n.value() != count) return std::nullopt;
  TranscriptTail& tail = out.tail;
  tail.carry_.clear();
  tail.offset_ += count;
  tail.consume(std::move(buffer), out);
  return out;
}

TranscriptTail::TextRead TranscriptTail::read(std::uint64_t restartLimit) const {
  ByteRead raw = readBytes(restartLimit);
  TextRead out{.tail = std::move(raw.tail), .lines = {}};
  for (const Line& line : raw.lines) {
    if (line.overlong) continue;
    out.lines.push_back(base::text::isValidUtf8(line.bytes)
                            ? std::string(line.bytes)
                            : base::text::decodeUtf8Lossy(line.bytes));
  }
  return out;
}

}  // namespace varnel::core
