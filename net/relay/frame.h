#pragma once
// Relay frames: every binary WebSocket message on a relay connection is one frame,
//
//   kind (1 byte: 1 OPEN, 2 DATA, 3 CLOSE) | channel id (4 bytes, big-endian, never 0) | payload
//
// and an OPEN from a client carries the target node's id before its hello:
//
//   n (2 bytes, big-endian, 1..65535) | node id (n bytes of UTF-8) | hello JSON
//
// A CLOSE carries a short ASCII reason (one of `closeReason`) or nothing.
//
//   auto frame = decodeFrame(message);            // views into `message`
//   if (frame.isOk() && frame.value().kind == FrameKind::Open) ...
//
// Thread safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/relay/relay_error.h"

namespace varnel::net {

enum class FrameKind : std::uint8_t { Open = 1, Data = 2, Close = 3 };

inline constexpr std::size_t kFrameHeaderSize = 5;
// The largest WebSocket message either side may send the relay.
inline constexpr std::size_t kMaxRelayMessage = 1048576;
// Open channels per relay connection, on every side.
inline constexpr std::size_t kMaxChannelsPerConnection = 256;

// The words a CLOSE frame carries.
namespace closeReason {
inline constexpr std::string_view busy = "busy";
inline constexpr std::string_view offline = "offline";
inline constexpr std::string_view expired = "expired";
inline constexpr std::string_view unauthorized = "unauthorized";
inline constexpr std::string_view badRequest = "bad request";
inline constexpr std::string_view outOfOrder = "out of order";
inline constexpr std::string_view tooLarge = "too large";
inline constexpr std::string_view forbidden = "forbidden";
inline constexpr std::string_view unreachable = "unreachable";
}  // namespace closeReason

struct FrameView {
  FrameKind kind = FrameKind::Data;
  std::uint32_t channel = 0;
  std::string_view payload;  // shares the message's bytes
};

// The frame in `message`. Fails with "프레임이 너무 짧아요" (under 5 bytes), "모르는 프레임
// 종류 %d" (kind 0 or above 3; tested before the id) or "채널 0은 쓰지 않아요".
RelayResult<FrameView> decodeFrame(std::string_view message);

// Writes the 5-byte header at `out`.
void writeFrameHeader(char* out, FrameKind kind, std::uint32_t channel);
// Rewrites the kind and channel id of an encoded frame in place (the relay forwards the
// received bytes under the other side's id). `message` holds at least a header.
void rewriteFrameHeader(std::string& message, FrameKind kind, std::uint32_t channel);
std::string makeFrame(FrameKind kind, std::uint32_t channel, std::string_view payload = {});

struct OpenPayload {
  std::string_view nodeId;
  std::string_view hello;  // possibly empty
};

// Fails with "OPEN 내용이 너무 짧아요", "OPEN의 노드 ID가 이상해요" (a length of 0 or more
// than follows) or "OPEN의 노드 ID가 UTF-8이 아니에요".
RelayResult<OpenPayload> parseOpenPayload(std::string_view payload);
// The client's OPEN payload; `nodeId` must be 1..65535 bytes.
std::string makeOpenPayload(std::string_view nodeId, std::string_view hello);

}  // namespace varnel::net
