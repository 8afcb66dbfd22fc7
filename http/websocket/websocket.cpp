/*
 * Carries out the client's opening handshake on a blocking socket and then moves frames both ways
 * over it. connect() and dial() both end in upgrade(), which on a 101 hands the socket and any
 * bytes read past the answer's head to over(). Receiving runs through nextData(), which answers
 * pings and close frames itself and returns only data. Sending runs through outbox_: the thread
 * that sets writing_ writes for those that queue behind it. stateLock_ guards the closed flag, the
 * queue, the writer flags and the pong count, and is released before a socket write.
 */
#include "http/websocket/websocket.h"

#include <openssl/rand.h>

#include <chrono>
#include <cmath>

#include "base/base64.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "http/client/http_client.h"
#include "http/parse/http_request_parser.h"

namespace varnel::http {

// A refusal reads like "403 no pass"; otherwise there is no status to show and the text stands
// alone.
std::string WebSocketConnectFailure::description() const {
  if (kind == Kind::Refused) return std::to_string(status) + " " + reason;
  return reason;
}

WebSocket::WebSocket(std::shared_ptr<Socket> socket, std::string buffered, bool masksFrames)
    : socket_(std::move(socket)),
      masksFrames_(masksFrames),
      // The side that masks is the one that dialed: its peer is the server it chose. The
      // other is the server, and holds its peer to a client's rules.
      reader_(WebSocketReader::Options{.server = !masksFrames, .reserveWhole = masksFrames}) {
  // Bytes that arrived behind the handshake's head come first in the stream, so they must enter
  // the reader before any socket read.
  reader_.append(buffered);
}

std::shared_ptr<WebSocket> WebSocket::over(std::shared_ptr<Socket> socket, std::string buffered,
                                           bool masksFrames) {
  return std::shared_ptr<WebSocket>(new WebSocket(std::move(socket), std::move(buffered), masksFrames));
}

namespace {

WebSocketConnectFailure unreachable(std::string text) {
  return WebSocketConnectFailure{WebSocketConnectFailure::Kind::Unreachable, 0, std::move(text)};
}

}  // namespace

// Returns the request together with its key, because check101() can judge the answer only against
// the key that was sent.
base::Result<WebSocketClientHandshake, WebSocketConnectFailure> WebSocketClientHandshake::make(
    const std::string& host, std::uint16_t port, const std::string& path,
    const std::map<std::string, std::string>& headers) {
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return unreachable("RAND_bytes 실패");
  WebSocketClientHandshake handshake;
  handshake.key = base::base64Encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
  std::map<std::string, std::string> all = headers;
  // Set after the caller's headers are copied, so these four replace entries spelled the same.
  all["Upgrade"] = "websocket";
  all["Connection"] = "Upgrade";
  all["Sec-WebSocket-Key"] = handshake.key;
  all["Sec-WebSocket-Version"] = "13";
  handshake.request = HTTPClient::requestHead("GET", path, host + ":" + std::to_string(port), all, {});
  return handshake;
}

// An empty result means the answer matches. The lookup is in lower case, so the header names must
// arrive lowercased; a missing header and a wrong value give the same failure.
std::optional<WebSocketConnectFailure> WebSocketClientHandshake::check101(
    const std::map<std::string, std::string>& answer) const {
  const auto accept = answer.find("sec-websocket-accept");
  if (accept != answer.end() && accept->second == WebSocketCodec::acceptKey(key)) return std::nullopt;
  return unreachable("WebSocket 인사가 맞지 않아요");
}

// Decoding comes before trimming so that whole characters are trimmed: an ideographic space,
// "busy", a no-break space and a newline leave "busy". Bytes that are not UTF-8 do not make it
// fail.
WebSocketConnectFailure WebSocketClientHandshake::refused(int status, std::string_view body) {
  const std::string text = base::text::decodeUtf8Lossy(body);
  return WebSocketConnectFailure{WebSocketConnectFailure::Kind::Refused, status,
                                 std::string(base::text::trimmingWhitespaceAndNewlines(text))};
}

base::Result<std::shared_ptr<WebSocket>, WebSocketConnectFailure> WebSocket::connect(
    const std::string& host, std::uint16_t port, const std::string& path,
    const std::map<std::string, std::string>& headers, double timeout) {
  auto handshake = WebSocketClientHandshake::make(host, port, path, headers);
  if (handshake.isError()) return handshake.error();

  auto connected = Socket::connect(host, port);
  if (connected.isError()) {
    return unreachable(HTTPClientFailure::connect(host + ":" + std::to_string(port)).description());
  }
  // The same timeout is given afresh to each wait for the answer's head, unlike dial(), where all
  // waits share one deadline.
  return upgrade(connected.releaseValue(), handshake.value(), [timeout] { return timeout; });
}

base::Result<std::shared_ptr<WebSocket>, WebSocketConnectFailure> WebSocket::dial(
    const Endpoint& endpoint, const std::map<std::string, std::string>& headers, double timeout,
    DialCancel* cancel) {
  // One deadline spans TCP, TLS and the wait for the head: with a timeout of 10 s, a TCP connect
  // of 3 s leaves TLS at most 7 s.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout));
  const auto left = [deadline] {
    return std::max(0.0, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
  };
  // An IPv6 literal needs brackets in the Host header, or its colons would run into the port's:
  // "::1" with port 443 becomes "[::1]:443". The socket and TLS calls get the bare host.
  const std::string hostHeader =
      endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
  auto handshake = WebSocketClientHandshake::make(hostHeader, endpoint.port, endpoint.path, headers);
  if (handshake.isError()) return handshake.error();
  auto connected = Socket::dial(endpoint.host, endpoint.port, timeout, cancel);
  if (connected.isError()) return unreachable(connected.releaseError());
  std::shared_ptr<Socket> socket = connected.releaseValue();
  // Closing wakes every wait below; the answer then reads as a closed connection.
  if (cancel && !cancel->setWake([socket] { socket->close(); })) socket->close();
  // Wrapped in a lambda so that success and failure alike pass the setWake({}) below; a wake left
  // in place could close the socket after it was handed to the caller.
  auto opened = [&]() -> base::Result<std::shared_ptr<WebSocket>, WebSocketConnectFailure> {
    if (endpoint.secure) {
      if (auto secured = socket->startTls(endpoint.host, endpoint.caFile, left()); secured.isError()) {
        socket->close();
        return unreachable(secured.releaseError());
      }
    }
    return upgrade(socket, handshake.value(), [&left, timeout] {
      // The last wait ends at the deadline, not at once: a zero wait would read as silence.
      const double rest = left();
      return rest > 0 ? rest : std::min(timeout, 0.001);
    });
  }();
  if (cancel) cancel->setWake({});
  // A cancel shows up as a closed connection, so the error is renamed here.
  if (opened.isError() && cancel && cancel->cancelled()) return unreachable("연결을 그만뒀어요");
  return opened;
}

// Writes the request, then parses before each read until the head is complete. Each failure closes
// the socket through fail(); on success it moves into the new WebSocket.
base::Result<std::shared_ptr<WebSocket>, WebSocketConnectFailure> WebSocket::upgrade(
    std::shared_ptr<Socket> socket, const WebSocketClientHandshake& handshake, const std::function<double()>& wait) {
  // Taken once for the time-out's text and the body's limit: 7 s left gives a refusal's body 5 s,
  // 2 s left gives it 2 s. The waits in the loop ask again.
  const double timeout = wait();
  auto fail = [&](WebSocketConnectFailure failure) {
    socket->close();
    return failure;
  };
  if (auto written = socket->write(handshake.request); written.isError()) {
    return fail(unreachable(written.error().description()));
  }
  HeadBuffer buffer;
  while (true) {
    auto parsed = HTTPClient::parseHead(buffer);
    if (parsed.isError()) return fail(unreachable(parsed.error().description()));
    if (parsed.value()) {
      auto& [head, leftover] = *parsed.value();
      if (head.status != 101) {
        auto body = HTTPClient::readBody(*socket, head, std::move(leftover), "GET", std::min(timeout, 5.0));
        // A body that cannot be read still yields a refusal with its status, only with an empty
        // reason.
        return fail(WebSocketClientHandshake::refused(head.status, body.isOk() ? body.value() : std::string()));
      }
      if (auto mismatch = handshake.check101(head.headers)) return fail(std::move(*mismatch));
      // After a 101 the leftover bytes are already frames, so they go along with the socket.
      return over(std::move(socket), std::move(leftover), true);
    }
    // Tested while the head is still incomplete, so a head that never ends grows the buffer by at
    // most one read past the limit.
    if (buffer.size() > HTTPClient::kMaxHeadBytes) return fail(unreachable(HTTPClientFailure::malformed().description()));
    if (!socket->waitReadable(wait())) return fail(unreachable(HTTPClientFailure::timeout(timeout).description()));
    auto bytes = socket->read(65536);
    if (bytes.isError()) return fail(unreachable(bytes.error().description()));
    if (!bytes.value()) return fail(unreachable(HTTPClientFailure::closed().description()));
    buffer.append(*bytes.value());
  }
}

std::optional<WebSocket::Message> WebSocket::receive() {
  auto event = nextData();
  if (!event) return std::nullopt;
  return std::move(event->message);
}

// A message the reader did not split comes back as one piece marked last.
std::optional<WebSocket::Piece> WebSocket::receivePiece(std::size_t pieceSize) {
  reader_.setPieceSize(pieceSize);
  auto event = nextData();
  if (!event) return std::nullopt;
  if (event->kind == WebSocketReader::Event::Kind::Piece) return Piece{Message::Kind::Binary, event->piece, event->last};
  // The event dies on return, so the bytes move into a member; the next whole message replaces
  // them.
  lastWhole_ = std::move(event->message.data);
  return Piece{event->message.kind, lastWhole_, true};
}

// Empties the reader before reading again, since one read may hold several frames. reader_ has no
// lock, so one thread at a time may receive. Pings are answered and pongs noticed only while some
// thread is in here.
std::optional<WebSocketReader::Event> WebSocket::nextData() {
  while (true) {
    while (auto event = reader_.next()) {
      publishPongs();
      switch (event->kind) {
        case WebSocketReader::Event::Kind::Message:
        case WebSocketReader::Event::Kind::Piece:
          return event;
        case WebSocketReader::Event::Kind::SendPong:
          sendFrame(WebSocketCodec::Opcode::Pong, event->payload, true);
          break;
        case WebSocketReader::Event::Kind::Closed:
          // The close frame is echoed before close(), because sendFrame() drops everything once
          // closed_ is set. A payload without a code leaves peerClose_ as it was.
          if (const std::optional<std::uint16_t> code = WebSocketClose::codeOf(event->payload)) {
            peerClose_.emplace(*code, event->reason);
          }
          sendFrame(WebSocketCodec::Opcode::Close, event->payload, true);
          close();
          return std::nullopt;
        case WebSocketReader::Event::Kind::Failed:
          closeWith(event->code, event->payload);
          return std::nullopt;
      }
    }
    // Pongs produce no event of their own, so those decoded last are published here, before the
    // read can block.
    publishPongs();
    if (reader_.finished() || isClosed()) {
      close();
      return std::nullopt;
    }
    auto bytes = socket_->read(65536);
    if (bytes.isError() || !bytes.value()) {
      close();
      return std::nullopt;
    }
    reader_.append(*bytes.value());
  }
}

// Copies the reader's count, which belongs to the receiving thread, to where ping() can read it
// under the lock.
void WebSocket::publishPongs() {
  std::lock_guard guard(stateLock_);
  if (pongsSeen_ == reader_.pongs()) return;
  pongsSeen_ = reader_.pongs();
  pongArrived_.notify_all();
}

// Needs another thread to be receiving, or no pong is ever counted. The count is taken before
// sending, so a pong that beats the wait still shows: 4 before, 5 now, and it returns at once. The
// time starts after the ping is sent; a close ends the wait with false.
bool WebSocket::ping(double seconds) {
  std::uint64_t before;
  {
    std::lock_guard guard(stateLock_);
    if (closed_) return false;
    before = pongsSeen_;
  }
  sendFrame(WebSocketCodec::Opcode::Ping, {});
  std::unique_lock lock(stateLock_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                std::chrono::duration<double>(seconds));
  return pongArrived_.wait_until(lock, deadline, [&] { return closed_ || pongsSeen_ != before; }) && !closed_;
}

void WebSocket::closeWith(std::uint16_t code, std::string_view reason) {
  sendFrame(WebSocketCodec::Opcode::Close, WebSocketClose::payload(code, reason));
  close();
}

void WebSocket::sendFrame(WebSocketCodec::Opcode opcode, std::string_view payload, bool answering) {
  std::optional<WebSocketCodec::Mask> mask;
  if (masksFrames_) mask = WebSocketCodec::randomMask();
  queueFrame(WebSocketCodec::encode(opcode, payload, true, mask), answering);
}

// Masks the caller's own buffer, so after the call its contents may be scrambled. The buffer is
// free again on return: by then it was written, copied or dropped.
void WebSocket::sendInPlace(Message::Kind kind, std::span<char> bytes) {
  const auto opcode = kind == Message::Kind::Text ? WebSocketCodec::Opcode::Text : WebSocketCodec::Opcode::Binary;
  std::optional<WebSocketCodec::Mask> mask;
  if (masksFrames_) mask = WebSocketCodec::randomMask();
  std::string head;
  WebSocketCodec::appendHeader(head, opcode, bytes.size(), true, mask);
  if (mask) WebSocketCodec::applyMask(bytes.data(), bytes.size(), *mask);
  const std::string_view body(bytes.data(), bytes.size());
  double deadline;
  bool direct = false;
  {
    std::lock_guard guard(stateLock_);
    if (closed_) return;
    // Behind another send the frame waits in the queue like any other, copied there.
    direct = !writing_ && outbox_.empty();
    if (direct) {
      writing_ = true;
      answerWriting_ = false;
    }
    deadline = sendDeadline_;
  }
  if (!direct) {
    // The writer may finish before this frame is queued; queueFrame() looks again under the lock,
    // so the frame is not stranded.
    head.append(body);
    return queueFrame(std::move(head), false);
  }
  // The socket is this sender's: the frame goes out from where it is, and then whatever
  // other senders queued meanwhile.
  if (socket_->write(head, body, deadline).isError()) {
    {
      std::lock_guard guard(stateLock_);
      writing_ = false;
      answerWriting_ = false;
      writerFree_.notify_all();
    }
    close();
    return;
  }
  writeQueued(false, 0, deadline, true);
}

// Either leaves the frame to the thread already writing or becomes the writer. If two senders
// queue behind a pong, both wait; the first to wake writes both frames, and the other finds a
// writer or an empty queue and returns.
void WebSocket::queueFrame(std::string frame, bool answering) {
  const std::size_t frameSize = frame.size();  // the frame itself may move into the queue
  double deadline;
  {
    std::unique_lock guard(stateLock_);
    if (closed_) return;
    if (outbox_.size() + frameSize > maxQueued) {
      closed_ = true;  // the peer takes nothing: give up rather than grow
      pongArrived_.notify_all();
      writerFree_.notify_all();
    } else {
      const bool othersQueued = !outbox_.empty();
      // An empty queue takes the frame's buffer as it is: a megabyte message is copied once
      // (into its frame, where it is masked), not a second time into the queue.
      if (othersQueued) {
        outbox_ += frame;
      } else {
        outbox_ = std::move(frame);
      }
      if (answering) {
        // Whoever writes, or waits to write, the frames before it takes this one too.
        if (writing_ || othersQueued) return;
      } else if (writing_) {
        // The sender writing now takes this frame too, unless it is the receiving thread,
        // which hands the socket back: then this sender writes what it finds queued.
        if (!answerWriting_) return;
        writerFree_.wait(guard, [&] { return closed_ || !writing_ || !answerWriting_; });
        if (closed_ || writing_ || outbox_.empty()) return;
      }
      writing_ = true;
      answerWriting_ = answering;
    }
    deadline = sendDeadline_;
  }
  // close() returns early once closed_ is set, as the overflow above does, so the socket is closed
  // directly.
  if (isClosed()) {
    socket_->close();
    return;
  }
  writeQueued(answering, frameSize, deadline, false);
}

// The caller must have set writing_. Each round takes the queue out under the lock and writes it
// without, so others can queue meanwhile.
void WebSocket::writeQueued(bool answering, std::size_t frameSize, double deadline, bool wrote) {
  const auto handBack = [&] {
    writing_ = false;
    answerWriting_ = false;
    writerFree_.notify_all();
  };
  while (true) {
    std::string chunk;
    {
      std::lock_guard guard(stateLock_);
      // The receiving thread writes its own frame only (first in the queue, which was empty):
      // what came after it is its senders'.
      if (outbox_.empty() || closed_ || (answering && wrote)) {
        // Done under the same lock as the test for an empty queue; otherwise a sender could queue
        // in between and leave its frame to a writer that has stopped.
        handBack();
        return;
      }
      if (answering) {
        // A masked pong for "p" is 7 bytes (2 header, 4 mask, 1 payload); with 100 bytes queued
        // behind it, 7 are taken and 100 stay.
        chunk = outbox_.substr(0, frameSize);
        outbox_.erase(0, frameSize);
      } else {
        chunk.swap(outbox_);
      }
    }
    wrote = true;
    if (socket_->write(chunk, deadline).isError()) {
      {
        std::lock_guard guard(stateLock_);
        handBack();
      }
      // A failed write may have sent part of a frame, after which the stream cannot be continued.
      // close() takes stateLock_ itself, so the block above ends first.
      close();
      return;
    }
  }
}

// Applies to sends that start later; a writer already at work keeps the value it copied.
void WebSocket::setSendDeadline(double seconds) {
  std::lock_guard guard(stateLock_);
  sendDeadline_ = seconds;
}

void WebSocket::sendText(std::string_view text) { sendFrame(WebSocketCodec::Opcode::Text, text); }
void WebSocket::sendBinary(std::string_view bytes) { sendFrame(WebSocketCodec::Opcode::Binary, bytes); }
void WebSocket::send(const Message& message) {
  sendFrame(message.kind == Message::Kind::Text ? WebSocketCodec::Opcode::Text : WebSocketCodec::Opcode::Binary,
            message.data);
}

// Sends no close frame; closeWith() does that first. Only the first call acts, and it wakes
// waiting pings and senders before closing the socket.
void WebSocket::close() {
  {
    std::lock_guard guard(stateLock_);
    if (closed_) return;
    closed_ = true;
    pongArrived_.notify_all();
    writerFree_.notify_all();
  }
  socket_->close();
}

bool WebSocket::isClosed() const {
  std::lock_guard guard(stateLock_);
  return closed_;
}

}  // namespace varnel::http
