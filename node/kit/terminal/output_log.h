#pragma once
// OutputLog: one terminal's output, stored once, bounded in bytes. Every byte has an
// absolute offset (the count of bytes appended before it); the log holds the bytes from
// begin() to end(), at most `capacity` of them, and drops the oldest as new ones come.
// Consumers (the headless screen, each client) keep their own read offset into it; the
// replay a client gets when it attaches is the log's tail (replay()).
//
//   OutputLog log(8);
//   log.append("0123456789");     // begin() 2, end() 10
//   log.copy(4, 3, out);          // out == "456"
//
// The storage grows with the output up to the capacity, then turns into a ring: appending
// never moves bytes already stored.
//
// Thread safety: none; its owner guards it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::kit {

class OutputLog {
 public:
  // What a client attaching gets at most (the tail of the output).
  static constexpr std::size_t replayLimit = 262144;

  explicit OutputLog(std::size_t capacity) : capacity_(capacity) {}

  void append(std::string_view bytes);
  // The offset of the oldest byte held, and one past the newest.
  std::uint64_t begin() const { return end_ - storage_.size(); }
  std::uint64_t end() const { return end_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t stored() const { return storage_.size(); }
  // Appends to `out` up to `max` bytes from offset `from` on; `from` below begin() starts
  // at begin(). Returns the offset of the first byte copied.
  std::uint64_t copy(std::uint64_t from, std::size_t max, std::string& out) const;
  // What a client attaching is sent: the last `limit` bytes; when older output was cut off
  // and a line feed lies within the first min(limit / 4, 16384) of them, the bytes after
  // the first such line feed, so the replay starts at a line start.
  std::string replay(std::size_t limit = replayLimit) const;

 private:
  std::size_t capacity_;
  std::string storage_;    // grows to capacity_, then a ring starting at start_
  std::size_t start_ = 0;  // index of the oldest byte in storage_
  std::uint64_t end_ = 0;
};

}  // namespace varnel::kit
