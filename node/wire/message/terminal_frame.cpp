/*
 * Joins a session's raw UUID bytes and its terminal bytes into one buffer, and splits them again
 * purely by position.
 */
#include "node/wire/message/terminal_frame.h"

#include <algorithm>

namespace varnel::wire::TerminalFrame {

std::vector<std::uint8_t> encode(const base::Uuid& session, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> frame;
  frame.reserve(kPrefixSize + data.size());
  frame.insert(frame.end(), session.bytes().begin(), session.bytes().end());
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

std::optional<Decoded> decode(std::span<const std::uint8_t> frame) {
  // Keeps the fixed-length copy and the iterator offset below inside the frame; exactly 16 bytes
  // pass and give empty data.
  if (frame.size() < kPrefixSize) return std::nullopt;
  base::Uuid::Bytes id{};
  std::copy_n(frame.begin(), kPrefixSize, id.begin());
  return Decoded{base::Uuid(id), std::vector<std::uint8_t>(frame.begin() + kPrefixSize, frame.end())};
}

}  // namespace varnel::wire::TerminalFrame
