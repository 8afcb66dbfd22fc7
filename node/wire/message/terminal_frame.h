#pragma once
// TerminalFrame: the binary WebSocket frame that carries terminal bytes of one
// session, node to client (output) and client to node (keyboard input).
//
//   bytes 0..15   the session's UUID, raw, in the order of its canonical text
//   bytes 16..    the terminal bytes, unchanged (may be empty)
//
// No length field, no type byte, no padding: the frame's own length bounds the
// bytes. Terminal traffic never goes through JSON.
//
//   auto frame = TerminalFrame::encode(session, bytes);
//   if (auto decoded = TerminalFrame::decode(frame)) use(decoded->session, decoded->data);
//
// Thread safety: pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/uuid.h"

namespace varnel::wire {

namespace TerminalFrame {

// Length of the session prefix; a shorter frame names no session.
inline constexpr std::size_t kPrefixSize = 16;

struct Decoded {
  base::Uuid session;
  std::vector<std::uint8_t> data;
  bool operator==(const Decoded&) const = default;
};

// The prefix followed by `data`. Cannot fail.
std::vector<std::uint8_t> encode(const base::Uuid& session, std::span<const std::uint8_t> data);

// Nothing when the frame is shorter than the prefix (the caller drops it without
// reply); otherwise the session and a copy of the remaining bytes.
std::optional<Decoded> decode(std::span<const std::uint8_t> frame);

}  // namespace TerminalFrame

}  // namespace varnel::wire
