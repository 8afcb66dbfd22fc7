#pragma once
// ClientWebSocket: the client side of a WebSocket, driven by an IoReactor instead of a
// thread of its own: links from this node to other machines' nodes.
//
//   ClientWebSocket::connect(reactor, {"127.0.0.1", port, "/ws", {}}, 5.0, 8388608,
//                            [](ClientWebSocket::Opened opened) { ... });   // reactor thread
//   socket->start({.onMessage = ..., .onClose = ...});
//   socket->sendText("hello");   // any thread; queues and returns
//   socket->finish(2.0);         // close after what is queued, at most 2 s from now
//
// Connecting never blocks: the TCP connect, the opening handshake and, on a refusal, the
// answer's body all run on the reactor, and `timeout` seconds (on the reactor's clock) bound
// them together. A refusal keeps the answer's status and its trimmed body (at most 64 KiB
// of it); everything else that fails is Unreachable with a description.
//
// Nothing is read before start(): what the peer sends meanwhile waits in the kernel, so no
// message is lost and none arrives before the caller is ready for it. After start the
// frames are decoded on the reactor (WebSocketReader's client side): pings are answered,
// fragments reassembled, a close frame echoed; a fault or a message over 16 MiB ends the
// connection with its code. Every close this side makes sends a close frame with a code. onClose runs once, after every message decoded before the end, whether the
// peer, a failure or a local close ended it (after start() when it ended before).
//
// Every frame sent is masked. Sending queues the frame and returns; the reactor writes as
// the socket takes it. `limit` bounds the payload bytes waiting (a pong counts as 127): a
// send that would pass it is refused and the connection closed at once, so a peer that stops
// reading costs at most the limit. A queue filled exactly to the limit is accepted.
//
// A link whose far end can vanish without a word (another PC through the device network:
// its helper gone, the packets dropped) asks keepAlive(every): after `every` seconds with
// nothing heard it sends a ping, and when another `every` seconds pass with nothing heard
// it closes, so the link's end is seen instead of waited for.
//
// Lifetime: an open connection keeps itself (its reactor watch holds it): releasing every
// share does not close it; close() or finish() does, and so does stopping the reactor.
//
// Thread safety: thread-safe. The callbacks run on the reactor thread, one at a time, and
// must not block.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/websocket/websocket.h"
#include "http/websocket/websocket_codec.h"

namespace varnel::http {

class IoReactor;

class ClientWebSocket : public std::enable_shared_from_this<ClientWebSocket> {
 public:
  static constexpr std::size_t kControlCost = 127;
  static constexpr std::size_t kMaxRefusalBody = 65536;
  // How long a closing connection waits for the peer to take its close frame.
  static constexpr double kCloseGrace = 2;

  struct Target {
    std::string host;  // dotted IPv4
    std::uint16_t port = 0;
    std::string path;
    std::map<std::string, std::string> headers;
  };
  struct Callbacks {
    std::function<void(WebSocketMessage)> onMessage;
    std::function<void()> onClose;
  };
  using Opened = base::Result<std::shared_ptr<ClientWebSocket>, WebSocketConnectFailure>;

  // Starts connecting and returns at once; `done` runs once, on the reactor thread (not at
  // all when the reactor is stopping: the reactor's jobs are then dropped).
  static void connect(IoReactor& reactor, Target target, double timeout, std::size_t limit,
                      std::function<void(Opened)> done);

  ~ClientWebSocket();
  ClientWebSocket(const ClientWebSocket&) = delete;
  ClientWebSocket& operator=(const ClientWebSocket&) = delete;

  // Begins reading and delivering. Once only; later calls do nothing.
  void start(Callbacks callbacks);
  // False when the message was not queued (closed, closing, or over the limit: closed now).
  bool sendText(std::string_view text);
  bool sendBinary(std::string_view bytes);
  bool send(const WebSocketMessage& message);
  // Closes once everything queued before has been written (a close frame last), and at most
  // `grace` seconds from now; sends after it are refused. With nothing waiting, closes now.
  void finish(double grace);
  // Sends a close frame with `code` and `reason`, after a frame already begun, and closes once
  // it is written or kCloseGrace seconds from now; queued messages not yet begun are dropped,
  // and sends are refused from now on. Idempotent.
  void close(std::uint16_t code = WebSocketClose::normal, std::string_view reason = {});
  bool isClosed() const;
  // Pings after `every` seconds of silence and closes after as many again (see above).
  void keepAlive(double every);
  // Payload bytes queued and not yet written.
  std::size_t queuedBytes() const;

  struct Impl;

 private:
  ClientWebSocket(IoReactor& reactor, std::size_t limit);
  bool enqueue(WebSocketCodec::Opcode opcode, std::string_view payload, std::size_t count);

  struct Entry {
    std::string frame;
    std::size_t count = 0;
    bool closeAfter = false;
  };

  IoReactor& reactor_;
  const std::size_t limit_;
  std::unique_ptr<Impl> impl_;  // the reactor thread's side

  mutable std::mutex lock_;
  bool closed_ = false;          // guarded by lock_: no more sends
  bool finishing_ = false;       // guarded by lock_
  std::size_t queuedBytes_ = 0;  // guarded by lock_
  std::size_t unwritten_ = 0;    // guarded by lock_: entries queued and not yet written
  std::deque<Entry> pending_;    // guarded by lock_: not yet taken by the reactor
  bool flushPosted_ = false;     // guarded by lock_

  friend struct Impl;
};

}  // namespace varnel::http
