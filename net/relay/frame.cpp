/*
 * Encodes and decodes relay frames and the payload of an OPEN. The decoders return views into the
 * caller's bytes, so those must outlive the result, while the make functions return new strings.
 */
#include "net/relay/frame.h"

#include <cassert>

#include "base/text/utf8.h"

namespace varnel::net {

RelayResult<FrameView> decodeFrame(std::string_view message) {
  if (message.size() < kFrameHeaderSize) return RelayError::other("프레임이 너무 짧아요");
  const auto kind = static_cast<std::uint8_t>(message[0]);
  if (kind == 0 || kind > 3) {
    return RelayError::other("모르는 프레임 종류 " + std::to_string(kind));
  }
  std::uint32_t channel = 0;
  for (std::size_t i = 1; i < kFrameHeaderSize; ++i) {
    // Shifts in one byte at a time, highest first: 00 00 01 02 gives 258. The cast stops bytes
    // from 0x80 up from being sign-extended over the earlier ones.
    channel = (channel << 8) | static_cast<std::uint8_t>(message[i]);
  }
  if (channel == 0) return RelayError::other("채널 0은 쓰지 않아요");
  return FrameView{.kind = static_cast<FrameKind>(kind),
                   .channel = channel,
                   .payload = message.substr(kFrameHeaderSize)};
}

void writeFrameHeader(char* out, FrameKind kind, std::uint32_t channel) {
  // Each cast keeps the low 8 bits, so channel 0x01020304 is written as 01 02 03 04.
  out[0] = static_cast<char>(kind);
  out[1] = static_cast<char>(channel >> 24);
  out[2] = static_cast<char>(channel >> 16);
  out[3] = static_cast<char>(channel >> 8);
  out[4] = static_cast<char>(channel);
}

void rewriteFrameHeader(std::string& message, FrameKind kind, std::uint32_t channel) {
  assert(message.size() >= kFrameHeaderSize);
  writeFrameHeader(message.data(), kind, channel);
}

std::string makeFrame(FrameKind kind, std::uint32_t channel, std::string_view payload) {
  std::string frame(kFrameHeaderSize + payload.size(), '\0');
  writeFrameHeader(frame.data(), kind, channel);
  frame.replace(kFrameHeaderSize, payload.size(), payload);
  return frame;
}

RelayResult<OpenPayload> parseOpenPayload(std::string_view payload) {
  if (payload.size() < 2) return RelayError::other("OPEN 내용이 너무 짧아요");
  const std::size_t length = (static_cast<std::size_t>(static_cast<std::uint8_t>(payload[0])) << 8) |
                             static_cast<std::uint8_t>(payload[1]);
  // The subtraction cannot wrap because at least 2 bytes were checked above. A payload of 10 bytes
  // allows an id of up to 8, which leaves the hello empty.
  if (length == 0 || length > payload.size() - 2) {
    return RelayError::other("OPEN의 노드 ID가 이상해요");
  }
  const std::string_view nodeId = payload.substr(2, length);
  if (!base::text::isValidUtf8(nodeId)) return RelayError::other("OPEN의 노드 ID가 UTF-8이 아니에요");
  return OpenPayload{.nodeId = nodeId, .hello = payload.substr(2 + length)};
}

std::string makeOpenPayload(std::string_view nodeId, std::string_view hello) {
  // A longer id would lose its high bits in the two length bytes; 300 is written as 01 2C.
  assert(!nodeId.empty() && nodeId.size() <= 65535);
  std::string out;
  out.reserve(2 + nodeId.size() + hello.size());
  out += static_cast<char>(nodeId.size() >> 8);
  out += static_cast<char>(nodeId.size() & 0xff);
  out += nodeId;
  out += hello;
  return out;
}

}  // namespace varnel::net
