#pragma once
// SealedChannel: the sealed half of one end-to-end channel, on either side of it (the node's
// agent and the share client): records received in order become messages, messages are
// sealed into records of this channel's frames. Sends and the CLOSE are serialised by sendMu,
// so a message's records stay together and nothing follows the CLOSE.
//
// Thread safety: one reader calls receiveBy; sends and closeOnce from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/async/clock.h"
#include "http/websocket/websocket.h"
#include "net/relay/channel_crypto.h"
#include "net/relay/channel_inbox.h"
#include "net/relay/relay_error.h"

namespace varnel::net {

struct SealedChannel {
  SealedChannel(std::size_t inboxLimit, const base::Clock* clock) : clock(clock), inbox(inboxLimit) {}

  // The next message, waiting until `deadline` (none: without end); nothing once the channel
  // ended; the Other error `timedOut` at the deadline, TooLarge past the inbox's limit.
  RelayResult<std::optional<AssembledMessage>> receiveBy(
      std::optional<std::chrono::steady_clock::time_point> deadline, std::string_view timedOut);
  // Seals `bytes` into frames of channel `id` on `ws`; false once closed or the link failed.
  bool sendSealed(http::WebSocket& ws, std::uint32_t id, PlainKind kind, std::string_view bytes);
  // The CLOSE with `reason` the first time only (and not on a link that ended), then the
  // reader sees the end.
  void closeOnce(http::WebSocket& ws, const std::atomic<bool>& linkEnded, std::uint32_t id, std::string_view reason);

  const base::Clock* clock = nullptr;
  ChannelInbox inbox;
  std::mutex sendMu;
  std::atomic<bool> closed{false};
  std::optional<Session> session;  // set before the channel is handed out; sealing under sendMu
  Assembler assembler{kMessageLimit};
};

}  // namespace varnel::net
