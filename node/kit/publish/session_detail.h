#pragma once
// Session details: the record a client that looks at a hosted session gets beside the
// session's summary ("session"): the cards that wait for an answer, a hint when a started
// agent stays silent, and why it ended. The cards, in their order: the session's hook cards
// (joining with hook handling), then the card of a prompt open on the agent's terminal.
//
//   wire::WireSessionDetail d = makeDetail(host, now);
//   d.permissions;   // [terminal card] while the agent waits on its screen
//
// Fields whose owners this build does not have (status figures, permission mode, agents,
// changes, activity, tasks, suggestion, remote children, viewers, notices) stay absent or
// empty.
//
// Thread safety: reads the host; call on the node actor, which owns it.

#include <vector>

#include "base/date.h"
#include "node/kit/session/session_host.h"
#include "node/wire/session/wire_session_detail.h"

namespace varnel::kit {

// A started agent silent this long (no status line) gets a hint.
inline constexpr double kSilentHintAfter = 4.0;

std::vector<wire::WirePermission> permissionCards(const SessionHost& host);
wire::WireSessionDetail makeDetail(SessionHost& host, base::Date now);

}  // namespace varnel::kit
