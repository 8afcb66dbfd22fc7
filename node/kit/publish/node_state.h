#pragma once
// Node state to wire: the whole-node record owners receive ("state") and one session's
// summary, built from the node's values: its identity, the session hub's workspace list,
// hosts, branches, shells, setup terminal and the agent's setup and version.
//
//   wire::WireState s = ownerState(identity, node.sessions());
//
// Fields other areas fill (usage, mutes, onboarding and notices: the books desk; power:
// the power desk) and those whose subsystems the node does not have (outside sessions,
// hidden keys, access, screen readiness; a session's pending switches, shares and viewers)
// stay absent here. A session's background counts are the
// controls' (`SessionControls::backgroundTasks`, `backgroundAgents`).
//
// Thread safety: pure over its arguments; call on the node actor, which owns the hub.

#include <functional>
#include <optional>

#include "node/core/workspace/workspace_list.h"
#include "platform/instance/node_identity.h"
#include "node/kit/session/session_hub.h"
#include "node/wire/state/wire_state.h"
#include "node/wire/session/wire_session.h"

namespace varnel::kit {

// `cardShown`: whether a session shows a card of a prompt on its terminal (the prompts').
wire::WireState ownerState(const platform::NodeIdentity& identity, const SessionHub& sessions,
                           const std::function<bool(const base::Uuid&)>& cardShown);

// One session's summary; `host` is null for a session that is not hosted (not started or
// ended), which then reads as a fresh, idle session.
// `cardShown`: the session shows a card of a prompt on its terminal.
wire::WireSession wireSession(const core::WorkspaceSession& session, const SessionHost* host,
                              bool cardShown = false);

// What clients are shown of a session's state.
wire::WireDisplay wireDisplay(const core::SessionDisplay& display);

}  // namespace varnel::kit
