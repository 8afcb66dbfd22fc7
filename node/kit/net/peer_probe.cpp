/*
 * Takes one look at a peer within a time limit: look starts the session, asks for the node
 * settings when a hello arrives, waits until settled accepts the record or the deadline passes,
 * closes the link and has from turn the last snapshot into the probe. run only puts the opening in
 * front of this, and a failed opening becomes the probe's failure text.
 */
#include "node/kit/net/peer_probe.h"

#include "node/kit/net/net_supervisor.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

bool PeerProbe::settled(const PeerSession::Received& r) {
  if (r.refusal || r.closed) return true;
  return r.hello && r.state && (r.settings || !r.hello->supports(wire::WireFeature::nodeSettings));
}

PeerProbe PeerProbe::from(const PeerSession::Received& r) {
  PeerProbe probe{r.hello, r.state, r.settings, std::nullopt};
  // A refusal wins even after a hello. A link that closes after a hello gives no failure, only
  // absent fields.
  if (r.refusal) {
    probe.failure = *r.refusal;
  } else if (!r.hello) {
    probe.failure = std::string(r.closed ? kNoAnswer : kLate);
  }
  return probe;
}

base::Task<PeerProbe> PeerProbe::look(std::shared_ptr<PeerSession> session, base::Clock& clock, double timeout,
                                      base::Executor& executor) {
  // Weak, so that the handler's task does not keep the link alive.
  std::weak_ptr<PeerLink> link = session->link().shared_from_this();
  session->start(executor, [link](PeerLink::Event event) -> base::Task<void> {
    if (event.message && event.message->is<wire::ServerMessage::Hello>()) {
      if (auto held = link.lock()) held->send(wire::ClientMessage::GetNodeSettings{});
    }
    co_return;
  });
  const auto deadline =
      clock.steadyNow() + std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(timeout));
  auto waiting = session->wait(deadline, &PeerProbe::settled);
  const PeerSession::Received snapshot = co_await waiting;
  session->link().close();
  co_return from(snapshot);
}

base::Task<PeerProbe> PeerProbe::run(NetSupervisor& net, std::string machine, double timeout,
                                     base::Executor& executor) {
  auto opening = PeerSession::open(net, std::move(machine), timeout);
  auto opened = co_await opening;
  if (opened.isError()) co_return PeerProbe{std::nullopt, std::nullopt, std::nullopt, opened.error().reason};
  auto looking = look(opened.value(), net.clock(), timeout, executor);
  co_return co_await looking;
}

}  // namespace varnel::kit
