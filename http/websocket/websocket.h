#pragma once
// WebSocket: one blocking WebSocket connection over a Socket: the client side of links to
// other machines (`connect`), or any upgraded socket a thread of its own drives.
//
//   auto socket = WebSocket::connect("127.0.0.1", port, "/ws", {}, 5.0);
//   if (socket.isError()) log(socket.error().description());
//   socket.value()->sendText("hello");
//   while (auto message = socket.value()->receive()) { ... }   // nothing once it is over
//   auto secure = WebSocket::dial({.secure = true, .host = "relay.example", .port = 443,
//                                  .path = "/node"}, {}, 30.0);   // names and TLS
//
// Messages are whole: sends never fragment; receive reassembles fragments, answers pings,
// echoes a close frame's status code and ends, and ends with the fault's close (1002, 1007,
// 1009) on a protocol fault or anything over 16 MiB. Clients mask every frame they send; the
// side that does not (`over` with `masksFrames` false) is the server and reads its peer's
// frames with a server's rules.
//
// Sending queues the frame and returns unless no other send is writing; the thread that
// writes sends everything queued, never holding a lock across the network, so the receive
// thread's pongs are never held up by a peer that stopped reading. A send that makes no
// way for `sendDeadline` seconds (10 by default), or a queue over `maxQueued` bytes,
// closes the connection.
//
// ping sends a ping and waits for a pong, which the receiving thread sees: it answers only
// while some thread is in receive. closeWith sends a close frame with a status and reason,
// then closes at once (the peer's echo is not awaited).
//
// Thread safety: one thread calls receive; any thread may send, ping and close; close wakes
// a reader blocked in the socket and a ping waiting for its pong.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/io/socket.h"
#include "http/websocket/websocket_codec.h"

namespace varnel::http {

struct WebSocketConnectFailure {
  enum class Kind { Refused, Unreachable };
  Kind kind = Kind::Unreachable;
  int status = 0;      // Refused: the answer's status
  std::string reason;  // Refused: the answer's body, trimmed; Unreachable: the description
  std::string description() const;
  bool operator==(const WebSocketConnectFailure&) const = default;
};

// The client's side of the opening handshake, for both clients (WebSocket::connect and
// ClientWebSocket): a fresh key, the request head with the upgrade headers over the
// caller's, and what the server's answer means.
struct WebSocketClientHandshake {
  std::string key;      // Sec-WebSocket-Key
  std::string request;  // the whole request head, to write as it is

  // Unreachable when no key could be drawn from the secure random source.
  static base::Result<WebSocketClientHandshake, WebSocketConnectFailure> make(
      const std::string& host, std::uint16_t port, const std::string& path,
      const std::map<std::string, std::string>& headers);
  // The failure of a 101 answer (its headers as HTTPClient parses them: names lowercased)
  // whose accept key is not ours; nothing when it is.
  std::optional<WebSocketConnectFailure> check101(const std::map<std::string, std::string>& answer) const;
  // A refusal: the status and the body, decoded (bad UTF-8 repaired) and trimmed.
  static WebSocketConnectFailure refused(int status, std::string_view body);
};

class WebSocket {
 public:
  using Message = WebSocketMessage;

  // Connects and performs the opening handshake; blocks for the TCP connect and up to
  // `timeout` seconds per wait for the answer.
  static base::Result<std::shared_ptr<WebSocket>, WebSocketConnectFailure> connect(
      const std::string& host, std::uint16_t port, const std::string& path,
      const std::map<std::string, std::string>& headers, double timeout);

  // Where `dial` goes: ws:// or, when `secure`, wss://host:port/path.
  struct Endpoint {
    bool secure = false;
    std::string host;  // a name, a dotted IPv4 address or an IPv6 address (no brackets)
    std::uint16_t port = 0;
    std::string path;
    std::string caFile;  // CA certificates trusted beside the system's store; empty: none
  };
  // Looks the host up, connects (Socket::dial), makes TLS with the certificate checked for
  // the host when secure (Socket::startTls), and performs the opening handshake: all of it
  // within `timeout` seconds. Every failure before an answer is Unreachable with the step's
  // text (a refused certificate: "인증서를 믿을 수 없어요 (host): why"). `cancel` (when
  // given) lets another thread end it at once.
  static base::Result<std::shared_ptr<WebSocket>, WebSocketConnectFailure> dial(
      const Endpoint& endpoint, const std::map<std::string, std::string>& headers, double timeout,
      DialCancel* cancel = nullptr);
  // A socket whose handshake is done; `buffered` holds bytes already read after it.
  static std::shared_ptr<WebSocket> over(std::shared_ptr<Socket> socket, std::string buffered,
                                         bool masksFrames);

  // Blocks until the next whole message; nothing once the connection is over (it is then
  // closed). One thread only.
  std::optional<Message> receive();
  // What receivePiece gives: a whole message (`last`), or the next part of one.
  struct Piece {
    Message::Kind kind = Message::Kind::Binary;
    std::string_view data;  // valid until the next receive or receivePiece
    bool last = true;
  };
  // As receive, but a long binary message sent as one frame may come in parts of `pieceSize`
  // bytes as they arrive (the last part shorter or as long, never empty), so it can be passed
  // on before it came whole; other messages come whole, as one last part. For the dialing
  // side (a server's frames). A connection is read with one of the two only.
  std::optional<Piece> receivePiece(std::size_t pieceSize);
  // Never throw; nothing when closed; a failed write closes the connection.
  void sendText(std::string_view text);
  void sendBinary(std::string_view bytes);
  void send(const Message& message);
  // As send, for bytes that are the caller's to spoil: they are masked where they lie and,
  // when no other send is under way, written from there with the frame's header in one
  // gathered write (no copy into a frame of their own); behind another send they are
  // copied into the queue as send's are. The bytes are masked garbage afterwards.
  void sendInPlace(Message::Kind kind, std::span<char> bytes);
  // Sends a ping and waits up to `seconds` for a pong (any pong after it was sent). False on
  // time-out and when the connection is or becomes closed; the caller decides what a lost
  // pong means.
  bool ping(double seconds);
  // Sends a close frame with `code` and `reason` (cut to 123 bytes at a character's
  // boundary), then closes.
  // Idempotent; nothing is sent once the connection is closed.
  void closeWith(std::uint16_t code, std::string_view reason);
  // Closes without a closing handshake; idempotent.
  void close();
  bool isClosed() const;
  // The code and reason of the close frame the peer sent, once receive() ended on it;
  // nothing when it ended otherwise. The receiving thread only.
  std::optional<std::pair<std::uint16_t, std::string>> peerClose() const { return peerClose_; }
  // Seconds a blocked send may take before the connection is closed. Thread-safe.
  void setSendDeadline(double seconds);
  // Messages received after this call may be at most `bytes` long (16 MiB unless set); a
  // longer one ends the connection. The receiving thread only.
  void setMaxMessage(std::size_t bytes) { reader_.setMaxMessage(bytes); }
  static constexpr std::size_t maxQueued = 33554432;

 private:
  WebSocket(std::shared_ptr<Socket> socket, std::string buffered, bool masksFrames);
  // Writes the handshake's request on `socket` and reads the answer, each wait for it up to
  // `wait()` seconds.
  static base::Result<std::shared_ptr<WebSocket>, WebSocketConnectFailure> upgrade(
      std::shared_ptr<Socket> socket, const WebSocketClientHandshake& handshake,
      const std::function<double()>& wait);
  // `answering`: the receiving thread's own frame (a pong, the close echo). It is written by
  // that thread only when nothing else is queued, and it leaves frames queued meanwhile to
  // their senders: receiving never waits for a stuck send.
  void sendFrame(WebSocketCodec::Opcode opcode, std::string_view payload, bool answering = false);
  // Queues an encoded frame and writes the queue unless another writer takes it.
  void queueFrame(std::string frame, bool answering);
  // Writes queued frames as the socket's writer (writing_ is this thread's): the receiving
  // thread only its own first `frameSize` bytes, unless it `wrote` already.
  void writeQueued(bool answering, std::size_t frameSize, double deadline, bool wrote);
  // Makes the pongs the reader has counted visible to ping(); the receiving thread only.
  void publishPongs();
  // The next Message or Piece event; nothing once the connection is over.
  std::optional<WebSocketReader::Event> nextData();

  const std::shared_ptr<Socket> socket_;
  const bool masksFrames_;
  WebSocketReader reader_;  // the receiving thread only
  std::string lastWhole_;   // the receiving thread only: the message receivePiece's view is of
  std::optional<std::pair<std::uint16_t, std::string>> peerClose_;  // the receiving thread only
  mutable std::mutex stateLock_;
  bool closed_ = false;     // guarded by stateLock_
  std::string outbox_;      // guarded by stateLock_: frames not yet handed to the socket
  bool writing_ = false;    // guarded by stateLock_: a sender is draining outbox_
  bool answerWriting_ = false;  // guarded by stateLock_: that writer is the receiving thread
  std::condition_variable writerFree_;  // a writing receiving thread handed the socket back
  double sendDeadline_ = 10;  // guarded by stateLock_
  std::uint64_t pongsSeen_ = 0;  // guarded by stateLock_: the reader's count, published
  std::condition_variable pongArrived_;
};

}  // namespace varnel::http
