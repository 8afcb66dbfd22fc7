#pragma once
// PeerLink and PeerSession: this node as a client of another machine's node, through the
// local window, speaking the same messages as the web app over /ws.
//
//   auto opened = co_await PeerSession::open(*net, machine, 20);   // or a Gateway::Unreachable
//   auto session = opened.value();
//   session->start(executor, [](PeerLink::Event event) -> base::Task<void> { ... co_return; });
//   auto hello = co_await session->greeting(clock.steadyNow() + 8s);
//   session->link().send(wire::ClientMessage::GetNodeSettings{});
//   session->link().close();
//
// The link runs on the reactor (http::ClientWebSocket): no thread of its own. Its first frame
// is {"type":"auth","token":""}: the other node admits a client that arrives over the mesh by
// the window's mark alone. Sends queue and return; queued text past 8 MiB closes the link
// instead. close() lets what is queued go out for at most 2 s. Text frames that do not decode
// as server messages are dropped, binary ones ignored; the link's end comes once, after every
// message. Releasing a link or a session does not close it: its holder calls close().
//
// The session records the peer's latest hello, state, node settings and refusal
// ("unauthorized" or "unreachable") and whether the link has ended, before the handler sees
// the event, and wakes its waits. The handler runs as one task on the given executor, one
// event at a time, in order; the events wait for it in a queue of their own, and a handler
// that falls 8 MiB of messages behind loses the link (the peer is never read without bound).
// Waits end when their condition holds or at their deadline (or when their task is
// cancelled), and never fail.
//
// Thread safety: send, close, stored, wait, greeting and askSettings from any thread or
// task; start once.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/task.h"
#include "base/async/waiters.h"
#include "base/result.h"
#include "node/kit/net/gateway_connect.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {

class PeerLink : public std::enable_shared_from_this<PeerLink> {
 public:
  static constexpr std::size_t kQueueLimit = 8388608;
  static constexpr double kCloseGrace = 2.0;

  struct Event {
    // Nothing: the link has ended.
    std::optional<wire::ServerMessage> message;
    std::size_t bytes = 0;  // the message's text
  };

  // Queues the empty-token auth first.
  static std::shared_ptr<PeerLink> over(std::string machine, std::shared_ptr<http::ClientWebSocket> socket);

  const std::string& machine() const { return machine_; }
  // A message that does not encode is not sent.
  void send(const wire::ClientMessage& message);
  void close();
  // Pings after `every` seconds of silence and closes after as many again, so a peer that
  // vanished without a word is seen to be gone.
  void keepAlive(double every);
  // Starts reading; `handler` runs on the reactor thread and must not block. Once only.
  void start(std::function<void(Event)> handler);

 private:
  PeerLink(std::string machine, std::shared_ptr<http::ClientWebSocket> socket);
  friend class PeerSession;
  const std::string machine_;
  const std::shared_ptr<http::ClientWebSocket> socket_;
};

class PeerSession : public std::enable_shared_from_this<PeerSession> {
 public:
  // What the handler's queue may hold before the link is closed.
  static constexpr std::size_t kBacklogLimit = 8388608;

  struct Received {
    std::optional<wire::WireHello> hello;
    std::optional<wire::WireState> state;
    std::optional<wire::WireNodeSettings> settings;
    std::optional<std::string> refusal;
    bool closed = false;
  };
  using Handler = std::function<base::Task<void>(PeerLink::Event)>;
  using Opened = base::Result<std::shared_ptr<PeerSession>, Gateway::Unreachable>;

  // Connects through the window, `timeout` seconds for the upgrade's answer.
  static base::Task<Opened> open(NetSupervisor& net, std::string machine, double timeout);
  // Waits read `clock`, which must outlive the session.
  static std::shared_ptr<PeerSession> over(std::shared_ptr<PeerLink> link, base::Clock& clock);

  PeerLink& link() const { return *link_; }
  Received stored() const;
  void start(base::Executor& executor, Handler handler);
  base::Task<Received> wait(base::Clock::SteadyTime deadline, std::function<bool(const Received&)> condition);
  base::Task<std::optional<wire::WireHello>> greeting(base::Clock::SteadyTime deadline);
  // Asks again even when settings are recorded.
  base::Task<std::optional<wire::WireNodeSettings>> askSettings(base::Clock::SteadyTime deadline);

  // What an event changes in the record; whether it counts as a change.
  static bool note(Received& received, const PeerLink::Event& event);

 private:
  PeerSession(std::shared_ptr<PeerLink> link, base::Clock& clock) : link_(std::move(link)), clock_(clock) {}

  const std::shared_ptr<PeerLink> link_;
  base::Clock& clock_;
  mutable std::mutex lock_;
  Received stored_;  // guarded by lock_
  base::Waiters<int> changes_;
  std::atomic<bool> started_{false};
};

}  // namespace varnel::kit
