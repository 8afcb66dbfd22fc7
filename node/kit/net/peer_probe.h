#pragma once
// PeerProbe: one short look at another machine's node: its hello, state and node settings,
// and the user's text for why the look failed, if it did.
//
//   PeerProbe probe = co_await PeerProbe::run(*net, machine, 8.0, executor);
//   if (probe.failure) show(*probe.failure);
//
// The probe asks for the settings on every hello, and waits for them only from a peer whose
// hello lists the feature "nodeSettings". Its deadline counts from the moment the link is
// open. The link is closed before run returns, on every path after it opened.
//
// Thread safety: run from any task; many at once, each on its own session.

#include <optional>
#include <string>

#include "base/async/executor.h"
#include "base/async/task.h"
#include "node/kit/net/peer_session.h"

namespace varnel::kit {

struct PeerProbe {
  static constexpr std::string_view kNoAnswer = "그 PC가 답하지 않았어요";
  static constexpr std::string_view kLate = "그 PC가 제때 답하지 않았어요";

  std::optional<wire::WireHello> hello;
  std::optional<wire::WireState> state;
  std::optional<wire::WireNodeSettings> settings;
  std::optional<std::string> failure;

  // The session's handler runs on `executor`.
  static base::Task<PeerProbe> run(NetSupervisor& net, std::string machine, double timeout,
                                   base::Executor& executor);
  // The same on a session already open (not started).
  static base::Task<PeerProbe> look(std::shared_ptr<PeerSession> session, base::Clock& clock, double timeout,
                                    base::Executor& executor);
  // Whether a snapshot ends the probe's wait.
  static bool settled(const PeerSession::Received& received);
  // The probe a final snapshot gives.
  static PeerProbe from(const PeerSession::Received& received);
};

}  // namespace varnel::kit
