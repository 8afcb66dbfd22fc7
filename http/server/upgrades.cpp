#include "http/server/upgrades.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "http/server/server_websocket.h"
#include "http/websocket/websocket_codec.h"

namespace varnel::http::detail {
namespace {

// How long a close frame the server sends may take to leave before the connection is cut.
constexpr double kCloseGrace = 2;

}  // namespace

WebSocketUpgrades::WebSocketUpgrades(const HTTPServer::Options& options, Connections& connections)
    : options_(options), connections_(connections) {}

void WebSocketUpgrades::upgrade(std::uint64_t id, std::string answer, std::shared_ptr<ServerWebSocket> socket) {
  Conn* c = connections_.find(id);
  if (!c || c->state != Conn::State::Handling) {
    socket->markClosed();
    socket->notifyClosed();
    return;
  }
  c->state = Conn::State::WebSocket;
  c->socket = std::move(socket);
  const ServerWebSocket::Probation probation = c->socket->probation();
  const std::size_t maxMessage = c->socket->maxMessage();
  c->probationCap = probation.maxMessage > 0 ? std::min(probation.maxMessage, maxMessage) : 0;
  c->reader = WebSocketReader(WebSocketReader::Options{
      .server = true, .maxMessage = c->probationCap > 0 ? c->probationCap : maxMessage});
  if (probation.deadline > 0) c->loginDeadline = connections_.reactor()->now() + seconds(probation.deadline);
  connections_.queue(*c, std::move(answer), 0, false);
  c->handshakeEnd = c->queuedTotal;
  c->reader.append(c->in);
  c->in.clear();
  c->in.shrink_to_fit();
  takeFrames(*c);
  deliver(*c);
  if (c->closed) return;
  countHeld(*c);
  if (c->closed) return;
  // Bytes left in the kernel while the request was parked.
  if (c->inputCapped) connections_.readable(*c);
  if (c->closed) return;
  connections_.flush(*c);
  if (!c->closed) connections_.rearm(*c);
}

void WebSocketUpgrades::flush(std::uint64_t id) {
  Conn* c = connections_.find(id);
  if (!c || c->state != Conn::State::WebSocket) return;
  takeFrames(*c);
  connections_.flush(*c);
  if (!c->closed) connections_.rearm(*c);
}

void WebSocketUpgrades::close(std::uint64_t id, std::uint16_t code, std::string reason) {
  if (Conn* c = connections_.find(id)) closeWith(*c, code, reason);
}

void WebSocketUpgrades::admit(std::uint64_t id) {
  Conn* c = connections_.find(id);
  if (!c || c->closed || c->state != Conn::State::WebSocket) return;
  releaseHeld(*c);
  c->probationCap = 0;
  c->loginDeadline = kNever;
  c->reader.setMaxMessage(c->socket->maxMessage());
  c->reader.setReserveWhole(true);
  // The timer may be set for the login deadline: set it for what is left.
  if (c->timer) connections_.reactor()->cancelTimer(c->timer);
  c->timer = 0;
  connections_.rearm(*c);
}

void WebSocketUpgrades::setReading(std::uint64_t id, bool reading) {
  Conn* c = connections_.find(id);
  if (!c || c->state != Conn::State::WebSocket || c->readPaused == !reading) return;
  c->readPaused = !reading;
  // Edge-triggered: what arrived while paused is read now, not at the next edge.
  if (reading) connections_.readable(*c);
}

void WebSocketUpgrades::exemptFromWriteIdle(std::uint64_t id) {
  Conn* c = connections_.find(id);
  if (!c || c->state != Conn::State::WebSocket) return;
  c->writeIdleApplies = false;
  // The timer may be set for the write deadline: set it for what is left.
  if (c->timer) connections_.reactor()->cancelTimer(c->timer);
  c->timer = 0;
  connections_.rearm(*c);
}

void WebSocketUpgrades::closeAfter(std::uint64_t id, double grace) {
  Conn* c = connections_.find(id);
  if (!c) return;
  c->graceDeadline = connections_.reactor()->now() + seconds(grace);
  connections_.rearm(*c);
}

void WebSocketUpgrades::received(Conn& c, std::string_view bytes) {
  if (c.closeWhenWritten) return;  // the close echo is on its way
  c.reader.append(bytes);
  deliver(c);
  countHeld(c);
}

// Moves the WebSocket's queued frames into the connection's output.
void WebSocketUpgrades::takeFrames(Conn& c) {
  if (!c.socket) return;
  for (auto& entry : c.socket->takePending()) {
    const bool message = !entry.closeAfter;  // finish()'s mark is no message
    connections_.queueChunk(c, OutChunk{std::move(entry.frame), std::move(entry.shared)}, entry.count,
                            entry.closeAfter, message);
  }
}

// Decodes what the WebSocket has received and hands out the events.
void WebSocketUpgrades::deliver(Conn& c) {
  while (!c.closed && !c.closeWhenWritten) {
    auto event = c.reader.next();
    if (!event) return;
    switch (event->kind) {
      case WebSocketReader::Event::Kind::Message:
        if (c.socket->callbacks().onMessage && !c.socket->isClosed()) {
          c.socket->callbacks().onMessage(std::move(event->message));
        }
        break;
      case WebSocketReader::Event::Kind::Piece:  // the server's reader takes messages whole
        break;
      case WebSocketReader::Event::Kind::SendPong:
        if (!queuePong(c, event->payload)) {
          closeWith(c, WebSocketClose::policy, "too slow");
          return;
        }
        connections_.flush(c);
        if (!c.closed) connections_.rearm(c);
        break;
      case WebSocketReader::Event::Kind::Closed:
        c.socket->markClosed();
        connections_.queue(c, WebSocketCodec::encode(WebSocketCodec::Opcode::Close, event->payload, true, std::nullopt),
                           0, false);
        c.closeWhenWritten = true;
        connections_.flush(c);
        return;
      case WebSocketReader::Event::Kind::Failed:
        closeWith(c, event->code, event->payload);
        return;
    }
  }
}

// Queues the answer to a ping: a pong not yet begun takes the newer payload; a new one is
// counted against the socket's limit. False when that passes the limit.
bool WebSocketUpgrades::queuePong(Conn& c, std::string_view payload) {
  std::string frame = WebSocketCodec::encode(WebSocketCodec::Opcode::Pong, payload, true, std::nullopt);
  const bool begun = c.out.size() == 1 && c.outFront > 0;
  if (!c.out.empty() && c.out.back().pong && !begun && !c.marks.empty() && c.marks.back().pong &&
      c.marks.back().end == c.queuedTotal) {
    c.queuedTotal = c.queuedTotal - c.out.back().owned.size() + frame.size();
    c.out.back().owned = std::move(frame);
    c.marks.back().end = c.queuedTotal;
    return true;
  }
  if (!c.socket->reserve(ServerWebSocket::kControlCost)) return false;
  connections_.queueChunk(c, OutChunk{std::move(frame), nullptr, true}, ServerWebSocket::kControlCost, false);
  c.marks.back().pong = true;
  return true;
}

void WebSocketUpgrades::closeWith(Conn& c, std::uint16_t code, std::string_view reason) {
  if (c.closed) return;
  if (!c.socket || c.state != Conn::State::WebSocket) return connections_.closeConn(c);
  if (c.closeWhenWritten) return;  // a close frame is already on its way
  c.socket->markClosed();
  releaseHeld(c);
  // Keep only a frame already begun, so the close frame starts on a frame boundary, and the
  // 101 while any of it is unwritten: a fault in bytes sent right behind the upgrade request
  // must not leave the peer a close frame where it waits for the answer's head.
  const bool begun = !c.out.empty() && (c.outFront > 0 || c.writtenTotal < c.handshakeEnd);
  while (c.out.size() > (begun ? 1u : 0u)) c.out.pop_back();
  c.marks.clear();
  c.queuedTotal = c.writtenTotal + (begun ? c.out.front().size() - c.outFront : 0);
  connections_.queue(c,
                     WebSocketCodec::encode(WebSocketCodec::Opcode::Close, WebSocketClose::payload(code, reason),
                                            true, std::nullopt),
                     0, false);
  c.closeWhenWritten = true;
  c.loginDeadline = kNever;
  c.graceDeadline = std::min(c.graceDeadline, connections_.reactor()->now() + seconds(kCloseGrace));
  connections_.flush(c);
  if (!c.closed) connections_.rearm(c);
}

// Counts what a connection on probation holds of half-received messages in the server's
// total; the connection that takes the total over its cap is closed.
void WebSocketUpgrades::countHeld(Conn& c) {
  if (c.closed || c.probationCap == 0 || c.closeWhenWritten) return;
  const std::size_t held = c.reader.heldBytes();
  probationHeld_ = probationHeld_ - c.heldCounted + held;
  c.heldCounted = held;
  if (probationHeld_ > options_.limits.probationHeld) closeWith(c, WebSocketClose::tryAgainLater, "busy");
}

void WebSocketUpgrades::releaseHeld(Conn& c) {
  probationHeld_ -= c.heldCounted;
  c.heldCounted = 0;
}

bool WebSocketUpgrades::settleMarks(Conn& c) {
  std::size_t done = 0, messages = 0;
  bool close = false;
  while (!c.marks.empty() && c.marks.front().end <= c.writtenTotal) {
    done += c.marks.front().count;
    messages += c.marks.front().message ? 1 : 0;
    close = close || c.marks.front().closeAfter;
    c.marks.pop_front();
  }
  if ((done > 0 || messages > 0) && c.socket) c.socket->written(done, messages);
  if (close) {
    auto [code, reason] = c.socket ? c.socket->finishingClose()
                                   : std::pair<std::uint16_t, std::string>(WebSocketClose::normal, {});
    closeWith(c, code, reason);
    return false;
  }
  return true;
}

}  // namespace varnel::http::detail
