#pragma once
// ByteRing: the most recent bytes of a stream, up to a capacity: at least the
// last `capacity` bytes appended and at most twice that, so an append is
// amortised constant time (one copy of `capacity` bytes per `capacity` bytes
// appended). A pty keeps one of its recent output; the terminal fan-out
// replays one to a client that attaches.
//
//   ByteRing ring(4);
//   ring.append("0123456789");
//   ring.contents();   // "6789"
//
// Thread safety: none; its owner guards it.

#include <cstddef>
#include <string>
#include <string_view>

namespace varnel::kit {

class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : capacity_(capacity) {}

  void append(std::string_view bytes);
  // The last `capacity` bytes (fewer while fewer were appended).
  std::string_view contents() const;
  std::size_t capacity() const { return capacity_; }
  // Bytes held now (between contents().size() and twice the capacity).
  std::size_t stored() const { return storage_.size(); }
  void clear() { storage_.clear(); }

 private:
  std::size_t capacity_;
  std::string storage_;
};

}  // namespace varnel::kit
