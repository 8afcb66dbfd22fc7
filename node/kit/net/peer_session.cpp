/*
 * Carries wire messages over a client WebSocket and keeps a record of the latest things the peer
 * said. The socket's callback decodes a text frame, note folds it into the record under the lock,
 * the waits are woken, and then the event enters a stream that a spawned task feeds to the
 * handler. wait reads the record and not the stream, so a slow handler does not delay it; greeting
 * and askSettings are built on it. Nothing is recorded until start has been called.
 */
#include "node/kit/net/peer_session.h"

#include "base/async/async_stream.h"
#include "base/async/spawn.h"
#include "http/websocket/client_websocket.h"
#include "node/kit/net/net_supervisor.h"

namespace varnel::kit {

PeerLink::PeerLink(std::string machine, std::shared_ptr<http::ClientWebSocket> socket)
    : machine_(std::move(machine)), socket_(std::move(socket)) {}

std::shared_ptr<PeerLink> PeerLink::over(std::string machine, std::shared_ptr<http::ClientWebSocket> socket) {
  std::shared_ptr<PeerLink> link(new PeerLink(std::move(machine), std::move(socket)));
  link->send(wire::ClientMessage::Auth{.token = ""});
  return link;
}

void PeerLink::send(const wire::ClientMessage& message) {
  auto encoded = message.encoded();
  if (encoded.isError()) return;
  // Over the limit the socket closes itself; the reader then reports the end.
  socket_->sendText(encoded.value());
}

void PeerLink::close() { socket_->finish(kCloseGrace); }

void PeerLink::keepAlive(double every) { socket_->keepAlive(every); }

void PeerLink::start(std::function<void(Event)> handler) {
  // Both callbacks share one handler object, so state kept inside it is the same for messages and
  // for the end.
  auto shared = std::make_shared<std::function<void(Event)>>(std::move(handler));
  socket_->start({.onMessage =
                      [shared](http::WebSocketMessage message) {
                        if (message.kind != http::WebSocketMessage::Kind::Text) return;
                        auto decoded = wire::ServerMessage::decode(message.data);
                        if (decoded.isError()) return;
                        (*shared)(Event{decoded.releaseValue(), message.data.size()});
                      },
                  .onClose = [shared] { (*shared)(Event{}); }});
}

base::Task<PeerSession::Opened> PeerSession::open(NetSupervisor& net, std::string machine, double timeout) {
  auto connecting = Gateway::connect(net, machine, timeout, PeerLink::kQueueLimit);
  auto connected = co_await connecting;
  if (connected.isError()) co_return connected.error();
  co_return over(PeerLink::over(std::move(machine), connected.value()), net.clock());
}

std::shared_ptr<PeerSession> PeerSession::over(std::shared_ptr<PeerLink> link, base::Clock& clock) {
  return std::shared_ptr<PeerSession>(new PeerSession(std::move(link), clock));
}

PeerSession::Received PeerSession::stored() const {
  std::lock_guard guard(lock_);
  return stored_;
}

// A newer value replaces the older one of its kind, and both refusing messages write the same
// field. For the rest it returns false: they wake no wait, but start still hands them to the
// handler.
bool PeerSession::note(Received& received, const PeerLink::Event& event) {
  using M = wire::ServerMessage;
  if (!event.message) {
    received.closed = true;
    return true;
  }
  const M& message = *event.message;
  if (auto* hello = message.as<M::Hello>()) {
    received.hello = hello->hello;
  } else if (auto* state = message.as<M::State>()) {
    received.state = state->state;
  } else if (auto* settings = message.as<M::NodeSettings>()) {
    received.settings = settings->settings;
  } else if (auto* refused = message.as<M::Unauthorized>()) {
    received.refusal = refused->reason;
  } else if (auto* unreachable = message.as<M::Unreachable>()) {
    received.refusal = unreachable->reason;
  } else {
    return false;
  }
  return true;
}

void PeerSession::start(base::Executor& executor, Handler handler) {
  if (started_.exchange(true)) return;
  auto [writer, stream] = base::AsyncStream<PeerLink::Event>::create();
  auto backlog = std::make_shared<std::atomic<std::size_t>>(0);
  // The socket is given the callback below and the link owns the socket, so a strong pointer here
  // could form a cycle that keeps them alive.
  std::weak_ptr<PeerSession> weak = weak_from_this();
  std::weak_ptr<PeerLink> weakLink = link_;
  link_->start([weak, weakLink, writer = writer, backlog](PeerLink::Event event) {
    if (auto self = weak.lock()) {
      bool changed;
      {
        std::lock_guard guard(self->lock_);
        changed = note(self->stored_, event);
      }
      // Notified after the lock is released, since a woken wait calls stored, which takes the same
      // lock.
      if (changed) self->changes_.notify(0);
    }
    const bool ended = !event.message;
    // Counted before the push, so the task's fetch_sub cannot take the unsigned count below zero.
    // With 8388600 bytes waiting, a message of 10 gives 8388610, over the limit of 8388608, and
    // the link closes; that message is still queued.
    if (!ended && backlog->fetch_add(event.bytes) + event.bytes > kBacklogLimit) {
      // The handler is this far behind: stop taking more from the peer.
      if (auto link = weakLink.lock()) link->socket_->close(http::WebSocketClose::policy, "too slow");
    }
    writer.push(std::move(event));
    if (ended) writer.finish();
  });
  base::spawn(executor, "peer session",
              [stream = std::move(stream), handler = std::move(handler), backlog]() mutable -> base::Task<void> {
                while (true) {
                  auto next = stream.next();
                  auto event = co_await next;
                  if (!event) co_return;
                  // Given back before the handler runs, so the event in hand no longer counts as
                  // backlog.
                  backlog->fetch_sub(event->bytes);
                  const bool ended = !event->message;
                  auto handled = handler(std::move(*event));
                  co_await handled;
                  if (ended) co_return;
                }
              });
}

base::Task<PeerSession::Received> PeerSession::wait(base::Clock::SteadyTime deadline,
                                                    std::function<bool(const Received&)> condition) {
  auto self = shared_from_this();
  while (true) {
    // Read before the snapshot: a change that lands between the snapshot and the sleep moves the
    // count past `since`, and the sleep ends at once. In the other order that wake could be
    // missed.
    const std::int64_t since = changes_.notifiedCount();
    Received snapshot = stored();
    if (condition(snapshot) || clock_.steadyNow() >= deadline) co_return snapshot;
    auto sleep = changes_.wait(0, deadline, base::WaitOptions{.since = since});
    const base::WaitEnd end = co_await sleep;
    // A cancelled task would find the wait cancelled at once, again and again.
    if (end == base::WaitEnd::Cancelled || end == base::WaitEnd::Closed) co_return stored();
  }
}

base::Task<std::optional<wire::WireHello>> PeerSession::greeting(base::Clock::SteadyTime deadline) {
  auto waiting = wait(deadline, [](const Received& r) { return r.hello || r.refusal || r.closed; });
  const Received snapshot = co_await waiting;
  // Empty when refused, closed or out of time; stored tells which.
  co_return snapshot.hello;
}

base::Task<std::optional<wire::WireNodeSettings>> PeerSession::askSettings(base::Clock::SteadyTime deadline) {
  link_->send(wire::ClientMessage::GetNodeSettings{});
  // Settings recorded earlier meet this at once, so the result can predate the answer to this
  // request.
  auto waiting = wait(deadline, [](const Received& r) { return r.settings || r.refusal || r.closed; });
  const Received snapshot = co_await waiting;
  co_return snapshot.settings;
}

}  // namespace varnel::kit
