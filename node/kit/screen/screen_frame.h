#pragma once
// ScreenFrame and ScreenFrameParser: the frames of the screen helper (a 14-byte header of
// kind, flags, 64-bit value and 32-bit payload length, little-endian, then the payload),
// cut from its output as the bytes arrive.
//
//   ScreenFrameParser parser;
//   auto frames = parser.append(chunk);      // every whole frame now available
//   if (frames.isError()) ...                // a header announced more than 16 MiB
//
// A frame keeps its bytes once, shared: the stream hands the same frame to every viewer,
// and the WebSocket frame that carries it is encoded once (`wire`).
//
// Threading contract: ScreenFrame is immutable and may be shared between threads; a
// ScreenFrameParser belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace varnel::kit {

class ScreenFrame {
 public:
  static constexpr std::size_t kHeaderSize = 14;
  // The largest payload the node takes from a helper; exactly this size is accepted.
  static constexpr std::uint64_t kMaxPayload = 16777216;

  enum class Kind : std::uint8_t { Video = 1, CursorShape = 2, StreamInfo = 3, CursorPosition = 4, Message = 5 };
  // None for 0 and 6..255.
  static std::optional<Kind> kindOf(std::uint8_t raw);

  // `bytes` is a whole frame, header included (at least 14 bytes).
  explicit ScreenFrame(std::string bytes);
  // A frame made from its parts (for the stream's own tests and benchmarks).
  static ScreenFrame make(std::uint8_t kind, std::uint8_t flags, std::uint64_t value, std::string_view payload);

  const std::string& bytes() const { return *bytes_; }
  std::uint8_t kind() const { return static_cast<std::uint8_t>((*bytes_)[0]); }
  std::uint8_t flags() const { return static_cast<std::uint8_t>((*bytes_)[1]); }
  // A key video frame: kind 1 with flags bit 0.
  bool isKey() const { return kind() == 1 && (flags() & 1) != 0; }
  std::string_view payload() const { return std::string_view(*bytes_).substr(kHeaderSize); }
  // The whole frame as one binary WebSocket frame, encoded on first use and shared.
  const std::shared_ptr<const std::string>& wire() const;

  // `size` bytes of `bytes` from `at`, least significant first; 0 for size 0.
  static std::uint64_t integer(std::string_view bytes, std::size_t at, std::size_t size);

  friend bool operator==(const ScreenFrame& a, const ScreenFrame& b) { return a.bytes() == b.bytes(); }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::shared_ptr<std::shared_ptr<const std::string>> wire_;
  std::shared_ptr<std::once_flag> wireOnce_;
};

class ScreenFrameParser {
 public:
  struct Failure {
    std::uint64_t length = 0;
    // "tooLarge(<length>)"
    std::string text() const { return "tooLarge(" + std::to_string(length) + ")"; }
    bool operator==(const Failure&) const = default;
  };
  // Every whole frame now available, in order; fails when a header announces a payload
  // over kMaxPayload (the frames of this call are then not returned).
  base::Result<std::vector<ScreenFrame>, Failure> append(std::string_view bytes);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

}  // namespace varnel::kit
