#pragma once
// The node's state and a hosted session's detail, put together from the areas that add their
// part: the sessions and their displays, the books, power, the screen's readiness, outside
// sessions and hidden keys, memo counts, shares and their gates; for a detail the hooks'
// plans and notices, the controls' and prompts' cards, the cross-machine approvals and
// children, and who watches a session another PC opened.
//
//   NodeStateParts parts = NodeStateParts::of(dispatchAreas, identity, clock, memos, screen, gates);
//   wire::WireState state = parts.state();
//
// The parts are references: the node makes this once they all stand and drops it before
// them. Thread safety: affine to the node actor, as the areas it reads.

#include <functional>
#include <optional>

#include "base/async/clock.h"
#include "base/uuid.h"

namespace varnel::platform {
class IdentityStore;
}  // namespace varnel::platform

namespace varnel::wire {
struct WireSessionDetail;
struct WireState;
}  // namespace varnel::wire

namespace varnel::kit {

class BooksDesk;
struct DispatchAreas;
class ClientDesk;
class ExternalHub;
class HookDesk;
class MemoDesk;
class PowerDesk;
class RemoteDesk;
class ScreenReadinessWatch;
class SessionControls;
class SessionHub;
class SessionPrompts;
class ShareDesk;
class ShareGates;

struct NodeStateParts {
  const platform::IdentityStore& identity;
  base::Clock& clock;
  SessionHub& sessions;
  SessionControls& controls;
  SessionPrompts& prompts;
  HookDesk& hooks;
  BooksDesk& books;
  MemoDesk& memos;
  ScreenReadinessWatch& screenReadiness;
  ShareDesk& shares;
  PowerDesk& power;
  RemoteDesk& remote;
  ShareGates& gates;
  ExternalHub& outside;
  ClientDesk& clients;

  // The parts over the rows' areas and the few the rows never reach.
  static NodeStateParts of(const DispatchAreas& areas, const platform::IdentityStore& identity, base::Clock& clock,
                           MemoDesk& memos, ScreenReadinessWatch& screenReadiness, ShareGates& gates);

  // The node state as owners see it. Reads only: the keep-awake decision is taken where a
  // state is published.
  wire::WireState state() const;
  // The detail of a hosted session (none when it is not hosted).
  std::optional<wire::WireSessionDetail> detail(const base::Uuid& sessionID) const;
  // Whether a session shows a card of a prompt on its terminal (the prompts' word).
  bool terminalCardShown(const base::Uuid& sessionID) const;
};

}  // namespace varnel::kit
