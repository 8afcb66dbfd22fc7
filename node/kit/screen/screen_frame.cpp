/*
 * Builds the helper's frames, encodes them for WebSocket and cuts them out of a byte stream.
 * Chunks collect in the parser's buffer until a header and its whole payload are there, and that
 * run of bytes becomes one frame. Copies of a frame share its bytes and one lazily filled
 * encoding.
 */
#include "node/kit/screen/screen_frame.h"

#include <mutex>

#include "http/server/server_websocket.h"

namespace varnel::kit {

std::optional<ScreenFrame::Kind> ScreenFrame::kindOf(std::uint8_t raw) {
  if (raw < 1 || raw > 5) return std::nullopt;
  return static_cast<Kind>(raw);
}

// The slot and its once_flag sit behind shared pointers so that copies made before the first
// wire() still share one encoding.
ScreenFrame::ScreenFrame(std::string bytes)
    : bytes_(std::make_shared<const std::string>(std::move(bytes))),
      wire_(std::make_shared<std::shared_ptr<const std::string>>()),
      wireOnce_(std::make_shared<std::once_flag>()) {}

ScreenFrame ScreenFrame::make(std::uint8_t kind, std::uint8_t flags, std::uint64_t value, std::string_view payload) {
  std::string bytes;
  bytes.reserve(kHeaderSize + payload.size());
  bytes.push_back(static_cast<char>(kind));
  bytes.push_back(static_cast<char>(flags));
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  bytes.append(payload);
  return ScreenFrame(std::move(bytes));
}

const std::shared_ptr<const std::string>& ScreenFrame::wire() const {
  std::call_once(*wireOnce_, [&] { *wire_ = http::ServerWebSocket::sharedBinaryFrame({}, *bytes_); });
  return *wire_;
}

std::uint64_t ScreenFrame::integer(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  // The cast through uint8_t keeps a signed char from spreading its sign: 0x80 would otherwise set
  // the higher bits too.
  for (std::size_t i = 0; i < size; ++i)
    value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
  return value;
}

base::Result<std::vector<ScreenFrame>, ScreenFrameParser::Failure> ScreenFrameParser::append(
    std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<ScreenFrame> frames;
  std::size_t at = 0;
  while (buffer_.size() - at >= ScreenFrame::kHeaderSize) {
    const std::uint64_t length = ScreenFrame::integer(buffer_, at + 10, 4);
    // This returns before the erase below, so the refused header stays buffered and later calls
    // fail again.
    if (length > ScreenFrame::kMaxPayload) return Failure{length};
    // With 20 bytes buffered and a length of 10, 20 - 0 - 14 = 6 is short of 10, so the frame
    // waits.
    if (buffer_.size() - at - ScreenFrame::kHeaderSize < length) break;
    const std::size_t whole = ScreenFrame::kHeaderSize + static_cast<std::size_t>(length);
    frames.emplace_back(buffer_.substr(at, whole));
    at += whole;
  }
  if (at > 0) buffer_.erase(0, at);
  return frames;
}

}  // namespace varnel::kit
