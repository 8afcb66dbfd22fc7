#pragma once
// ServerWebSocket: a WebSocket upgraded from one of our HTTP connections, living on the
// server's reactor, with the queued writer built in.
//
//   auto socket = ServerWebSocket::accept(*connection, request, {
//       .onMessage = [](WebSocketMessage message) { inbox.push(std::move(message)); },
//       .onClose = [] { ... }});
//   if (!socket) return;              // not an upgrade: answered 400 already
//   socket->sendText("hello");        // any thread; never blocks on the network
//   socket->finish(2.0);              // close after what is queued, at most 2 s from now
//
// Incoming frames are decoded on the reactor: pings are answered with pongs, fragments are
// reassembled, a close frame is echoed with its status code and the connection closed. The
// client is held to the protocol (WebSocketReader's server side): a fault closes the
// connection with the protocol's code (1002, 1007, 1009 over the socket's maximum message or
// the probation's cap). The maximum is given at the accept (16 MiB unless the owner's protocol
// allows less) and holds for the connection's life, before and after admit(), so a frame that
// announces more is refused as soon as its header came.
// Every close the server makes sends a close frame with a code and a reason first: what was
// queued and not yet begun is dropped, and the connection is cut within 2 s if the
// peer does not take the frame.
//
// Sending queues the frame and returns; the reactor writes queued frames as the socket takes
// them (EPOLLOUT). `limit` bounds the payload bytes waiting: a message that would take the
// queue over it is discarded and the connection closed with 1008 (a queue filled exactly to
// the limit is accepted). At most kMaxQueuedMessages messages wait, whatever their size: a
// message of a few bytes costs far more than its payload in the queues' own records, and a
// flood of tiny answers to a peer that never reads (a JSON pong each) would otherwise hold
// several times the limit; past them the connection is closed the same way. Pongs count
// against the limit too (kControlCost each), and while
// one waits unsent a newer ping replaces its payload instead of queueing another (the
// protocol allows answering only the latest ping), so a peer that pings and never reads
// holds one pong. Messages go out in the order their sends took the queue's lock. Writing
// that makes no progress for the server's `writeIdle` closes the connection too, unless
// the owner bounds a peer that stops reading its own way (exemptFromWriteIdle).
//
// Probation (for a connection that has not logged in yet): frames and messages are capped at
// `maxMessage` (or the socket's maximum where that is less), what all such connections hold
// of half-received messages together at the server's `probationHeld` (the connection that
// would pass it is closed with 1013), and the connection is closed with 1008 "login timeout"
// `deadline` seconds after the upgrade unless admit() lifts the probation first (back to the
// socket's maximum).
//
// Flow control (after Envoy's watermark buffers): with watermarks set, the queue crossing
// `high` upward calls onHighWatermark (on the sending thread), and draining back to `low`
// calls onLowWatermark (on the reactor thread); a sender that stops at the high mark and
// goes on at the low one never reaches the limit. A frame many sockets send (terminal
// output) is encoded once (sharedBinaryFrame) and queued on each with sendShared, which
// copies nothing. pauseReading stops taking inbound messages off the socket (the peer's
// sends then back up in TCP) until resumeReading.
//
// Drain (for producers that would rather drop stale data than queue it): with a drain
// mark set, a write that takes the queue from above the mark to at or below it calls the
// drain callback on the reactor thread. A producer keeps the queue near the mark (sending
// while queuedBytes() <= mark) and fills it again from its own queue on each call; what
// piles up meanwhile stays in its hands, where it can drop what went stale.
//
// Thread safety: thread-safe. The callbacks run on the reactor thread (onHighWatermark on
// the sending thread) and must not block, nor call back into this socket's send methods
// from onHighWatermark; onClose runs once, when the connection ends for any reason, after
// every message decoded before the end has been delivered.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/server/http_server.h"
#include "http/websocket/websocket_codec.h"

namespace varnel::http {

class HTTPConnection;

// What a WebSocket that has not logged in yet may do (see ServerWebSocket).
struct WebSocketProbation {
  std::size_t maxMessage = 0;  // 0: no probation
  double deadline = 0;         // seconds; 0: none
};

class ServerWebSocket : public std::enable_shared_from_this<ServerWebSocket> {
 public:
  // What the node's client writers use: 32 MiB.
  static constexpr std::size_t kClientLimit = 33554432;
  // What a queued pong counts against the limit: the largest control frame.
  static constexpr std::size_t kControlCost = 127;
  // Messages that may wait at once: each takes about 150 bytes of records beside its
  // payload, so these hold about 10 MiB at the most.
  static constexpr std::size_t kMaxQueuedMessages = 65536;

  using Probation = WebSocketProbation;

  struct Callbacks {
    std::function<void(WebSocketMessage)> onMessage;
    std::function<void()> onClose;
    std::function<void()> onHighWatermark{};
    std::function<void()> onLowWatermark{};
  };

  // A whole unmasked binary frame whose payload is `prefix` then `payload`, for sendShared.
  static std::shared_ptr<const std::string> sharedBinaryFrame(std::string_view prefix,
                                                              std::string_view payload);

  // Checks the upgrade (GET; Upgrade websocket; Connection listing upgrade; version 13; a
  // key), answers 101 and moves the connection into WebSocket mode. Not an upgrade: answers
  // 400 "WebSocket 업그레이드 요청이 아니에요" and gives nothing; a connection already
  // answered gives nothing and writes nothing. `maxMessage` bounds every frame and message
  // the peer sends, for the connection's life.
  static std::shared_ptr<ServerWebSocket> accept(HTTPConnection& connection,
                                                 const HTTPServer::Request& request,
                                                 Callbacks callbacks,
                                                 std::size_t limit = kClientLimit,
                                                 Probation probation = {},
                                                 std::size_t maxMessage = WebSocketCodec::maxPayload);

  void sendText(std::string_view text);
  void sendBinary(std::string_view bytes);
  void send(const WebSocketMessage& message);
  // Queues a frame made by sharedBinaryFrame (shared, not copied); `payloadBytes` count
  // against the limit and the watermarks. False when the socket is closed or the frame
  // would take it over its limit (the socket is then closed, as for any send).
  bool sendShared(std::shared_ptr<const std::string> frame, std::size_t payloadBytes);
  // Sets the flow-control marks (low < high <= limit); without them nothing is signalled.
  void setWatermarks(std::size_t high, std::size_t low);
  // Sets the drain mark and callback (replacing earlier ones); an empty callback turns it
  // off. The callback must not block; it may send on this socket.
  void setDrain(std::size_t mark, std::function<void()> onDrain);
  // True from crossing the high mark until draining to the low one.
  bool aboveHighWatermark() const;
  // Stops and restarts reading inbound frames. Thread-safe; idempotent.
  void pauseReading();
  void resumeReading();
  // For an owner with a bound of its own for a peer that stops reading (one that keeps what
  // it queues small and closes with its own code and log line): the server's `writeIdle`
  // no longer cuts this connection. Thread-safe.
  void exemptFromWriteIdle();
  // Closes once everything queued before has been written, and at most `grace` seconds
  // from now, with `code` and `reason` in the close frame (the first finish's). With
  // nothing queued it closes at once.
  void finish(double grace, std::uint16_t code = WebSocketClose::normal, std::string_view reason = {});
  // The code and reason finish() asked for; the writer closes with them.
  std::pair<std::uint16_t, std::string> finishingClose() const;
  // Closes now with `code` and `reason` (a close frame goes first); queued messages not yet
  // begun are dropped. Without arguments: 1000, no reason.
  void close(std::uint16_t code = WebSocketClose::normal, std::string_view reason = {});
  // The peer logged in: ends the probation (the socket's maximum message, no login deadline),
  // and a long frame from here on gets its whole room at once rather than growing as it
  // arrives. Thread-safe.
  void admit();
  const Probation& probation() const { return probation_; }
  std::size_t maxMessage() const { return maxMessage_; }
  bool isClosed() const;
  const std::optional<std::string>& remoteAddress() const { return remoteAddress_; }
  // Payload bytes queued and not yet written.
  std::size_t queuedBytes() const;

  // The reactor's side.
  struct Entry {
    std::string frame;
    std::shared_ptr<const std::string> shared{};  // instead of `frame` when set
    std::size_t count = 0;     // payload bytes counted against the limit
    bool closeAfter = false;   // finish(): close once written
  };
  ServerWebSocket(std::weak_ptr<detail::ServerCore> core, std::uint64_t id, std::size_t limit,
                  Callbacks callbacks, std::optional<std::string> remoteAddress, Probation probation = {},
                  std::size_t maxMessage = WebSocketCodec::maxPayload);
  // Counts `bytes` of a control frame the reactor queues; false when that passes the limit.
  bool reserve(std::size_t bytes);
  std::deque<Entry> takePending();
  // `count` bytes of `messages` messages are out.
  void written(std::size_t count, std::size_t messages);
  // Marks closed; true for the first caller.
  bool markClosed();
  // Runs onClose, the first time only.
  void notifyClosed();
  const Callbacks& callbacks() const { return callbacks_; }

 private:
  bool enqueue(Entry entry);

  const std::weak_ptr<detail::ServerCore> core_;
  const std::uint64_t id_;
  const std::size_t limit_;
  const Callbacks callbacks_;
  const std::optional<std::string> remoteAddress_;
  const Probation probation_;
  const std::size_t maxMessage_;
  mutable std::mutex lock_;
  bool closed_ = false;           // guarded by lock_
  bool finishing_ = false;        // guarded by lock_: finish() set the two below
  std::uint16_t finishCode_ = WebSocketClose::normal;  // guarded by lock_
  std::string finishReason_;      // guarded by lock_
  std::size_t queuedBytes_ = 0;   // guarded by lock_
  std::size_t queuedMessages_ = 0;  // guarded by lock_
  std::deque<Entry> pending_;     // guarded by lock_: not yet handed to the reactor
  bool flushPosted_ = false;      // guarded by lock_
  bool closeNotified_ = false;    // guarded by lock_
  std::size_t high_ = 0;          // guarded by lock_; 0: no watermarks
  std::size_t low_ = 0;           // guarded by lock_
  bool aboveHigh_ = false;        // guarded by lock_
  std::size_t drainMark_ = 0;     // guarded by lock_
  std::shared_ptr<const std::function<void()>> onDrain_;  // guarded by lock_
};

}  // namespace varnel::http
