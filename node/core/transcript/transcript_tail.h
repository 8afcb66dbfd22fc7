#pragma once
// TranscriptTail: follows a file that another program keeps appending to (a
// Claude Code JSONL transcript) and hands out the complete lines that arrived
// since the last read. It starts near the end of a large file, holds back an
// unfinished last line until its line feed arrives, and starts over when the
// file becomes shorter or is replaced by another file.
//
//   auto tail = TranscriptTail::open(path, TranscriptTail::defaultInitialBytes);
//   auto read = tail.readBytes(TranscriptTail::defaultInitialBytes);
//   tail = read.tail;                      // a value: every read gives a new tail
//   for (const auto& line : read.lines) ...
//
// Memory stays bounded whatever the file holds: one read takes at most
// maxReadBytes of the file into one buffer, of which its lines are views (no
// line is copied), and the rest is left for the next read; a line longer than maxLineBytes is not
// kept but reported as `overlong` with its size, once its line feed arrives.
//
// Between reads no file is held open: each read opens, reads and closes, so the
// writer may rename or replace the file at any time. Nothing throws: a missing
// or unreadable file gives no lines and leaves the tail as it was.
//
// Thread safety: a plain value with one owner.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::core {

class ReadOnlyFile;

class TranscriptTail {
 public:
  // The longest stretch at the end of a file that a new tail reads.
  static constexpr std::uint64_t defaultInitialBytes = 8388608;
  // The most bytes of the file one read takes; the rest waits for the next read.
  static constexpr std::uint64_t maxReadBytes = 8388608;
  // Lines longer than this are not kept (they count as malformed).
  static constexpr std::size_t maxLineBytes = 33554432;

  struct Line {
    // The line without its line feed, a view into the buffer of the read that
    // gave it; empty when overlong.
    std::string_view bytes;
    std::uint64_t size = 0;  // the line's size in the file, line feed not counted
    bool overlong = false;   // longer than maxLineBytes: its bytes were dropped
    bool operator==(const Line&) const = default;
  };
  struct ByteRead;
  struct TextRead;

  // A tail positioned at most maxInitialBytes before the file's end. When that
  // lands inside a line, the rest of that line is skipped at once (read now, up
  // to the file's end) and counted in skippedBytes. When the whole end stretch
  // lies inside one unfinished line, the tail starts instead with the whole
  // lines before it (looking back at most maxLineBytes for them). A file that
  // cannot be read counts as empty. Does I/O; never fails.
  static TranscriptTail open(std::string path, std::uint64_t maxInitialBytes);

  // The lines appended since the last read, in file order, empty lines left out.
  // A file that shrank or was replaced (another inode) is read anew, as by
  // open(path, restartLimit), without telling the caller. Does I/O.
  ByteRead readBytes(std::uint64_t restartLimit) const;
  // The same, read from `file`, the followed file held open, with no wait on the disk (so
  // an actor may call it): nothing when that cannot tell or read what is new, and
  // readBytes must. That is when `file` is not the file this tail read last, is at no
  // path any more or became shorter, or more than `mostBytes` are new, or not all of them
  // are in the page cache. A file replaced at the path while the held one stays linked
  // elsewhere is not seen here.
  std::optional<ByteRead> readCached(const ReadOnlyFile& file, std::uint64_t mostBytes) const;
  // The same, each line decoded as UTF-8 (ill-formed parts as U+FFFD); overlong
  // lines are left out.
  TextRead read(std::uint64_t restartLimit) const;

  const std::string& path() const { return path_; }
  // The file position up to which bytes have been read.
  std::uint64_t offset() const { return offset_; }
  // The unfinished last line read so far.
  const std::string& carry() const { return carry_; }
  // Bytes at the start of the file that were never read or that belonged to
  // the line the reading began inside.
  std::uint64_t skippedBytes() const { return skippedBytes_; }
  // The reading began inside a line whose line feed has not come yet.
  bool dropsPartialLine() const { return dropsPartialLine_; }
  // The file was there at an opening or a read of this tail (or of the one it came from).
  bool seen() const { return hasIdentity_; }
  // The file read last (once seen): device and inode.
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

  bool operator==(const TranscriptTail&) const = default;

 private:
  // Cuts the read's buffer (the carry, then the bytes just read) into lines.
  void consume(std::unique_ptr<std::string> buffer, ByteRead& read);
  void startBeforeUnfinishedLine(const ReadOnlyFile& file, std::uint64_t start);
  ByteRead readBytes(std::uint64_t restartLimit, bool mayRestart) const;

  std::string path_;
  std::uint64_t offset_ = 0;
  std::string carry_;
  std::uint64_t skippedBytes_ = 0;
  bool dropsPartialLine_ = false;
  // Bytes of an overlong line dropped so far (0: none is being dropped).
  std::uint64_t overlongBytes_ = 0;
  // The file read: device and inode, once the file was seen.
  bool hasIdentity_ = false;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

struct TranscriptTail::ByteRead {
  TranscriptTail tail;
  // Views into `buffer`: valid as long as the read (moving it keeps them).
  std::vector<Line> lines;
  std::unique_ptr<const std::string> buffer;
};

struct TranscriptTail::TextRead {
  TranscriptTail tail;
  std::vector<std::string> lines;
};

}  // namespace varnel::core
