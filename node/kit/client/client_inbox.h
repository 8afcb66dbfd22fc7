#pragma once
// ClientInbox: the first-in-first-out queue between a client's socket reader (the reactor
// thread) and the one task on the node actor that hands the client's messages to the node in
// order. Unlike a plain stream it is capped, so a client that sends faster than the node
// handles can never grow the node's memory: a push over the cap is refused and the caller
// closes the client.
//
//   ClientInbox inbox(ClientInbox::Limits{});
//   if (!inbox.push(std::move(message), frameBytes)) socket->close();   // reactor thread
//   while (auto message = co_await inbox.next()) co_await node.receive(*message, client);
//   inbox.finish();   // the socket closed: the task drains what is queued, then ends
//
// Caps: at most `messages` queued messages and `bytes` of their frames; before the client
// has authenticated, at most `unauthenticatedFrames` frames in all (an unauthenticated client
// may only say "auth" and "ping", so more than a handful of frames is abuse).
//
// Thread safety: push from one producer thread at a time (the reactor); noteUnauthenticatedFrame,
// finish and queued* from any thread; next() from one consuming task.

#include <atomic>
#include <cstddef>
#include <optional>

#include "base/async/async_stream.h"
#include "base/async/task.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

class ClientInbox {
 public:
  struct Limits {
    std::size_t messages = 1024;
    std::size_t bytes = 16 * 1024 * 1024;
    std::size_t unauthenticatedFrames = 64;
  };

  explicit ClientInbox(Limits limits);

  // Counts one frame received before authentication; false once the client is over its cap.
  bool noteUnauthenticatedFrame();
  // Queues a message that came in a frame of `frameBytes`; false (nothing queued) when that
  // would pass a cap or the inbox has finished.
  bool push(wire::ClientMessage message, std::size_t frameBytes);
  // Ends the inbox: next() gives what is queued, then nothing.
  void finish();
  // The next message; nothing once finished and drained, or when the task is cancelled.
  base::Task<std::optional<wire::ClientMessage>> next();

  std::size_t queuedMessages() const { return messages_.load(); }
  std::size_t queuedBytes() const { return bytes_.load(); }

 private:
  struct Entry {
    wire::ClientMessage message;
    std::size_t bytes = 0;
  };

  ClientInbox(Limits limits, base::AsyncStream<Entry>::Pair pair);

  const Limits limits_;
  std::atomic<std::size_t> messages_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> unauthenticatedFrames_{0};
  base::AsyncStream<Entry>::Writer writer_;
  base::AsyncStream<Entry> stream_;
};

}  // namespace varnel::kit
