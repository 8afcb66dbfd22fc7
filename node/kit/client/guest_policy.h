#pragma once
// GuestPolicy: what a share guest may send, by message case and by the guest's share role on
// the session the message names, and what a guest's typed text may carry.
//
//   GuestPolicy::allows(message, [&](const base::Uuid& s) { return shares.role(account, s); });
//   GuestPolicy::cleanedInput("hi\x1b[A\r\n")     // "hi\n": only text and line breaks
//
// The decision reads only the case (a table indexed by the message's position) and the role
// function. Every case not listed as allowed is refused, so a case added later is refused
// until someone decides otherwise.
//
// Thread safety: pure functions; any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "node/wire/message/client_message.h"
#include "node/wire/vocabulary/wire_share.h"

namespace varnel::kit::GuestPolicy {

// The guest's role on a session; none when the guest has no share on it.
using RoleOf = std::function<std::optional<wire::WireShareRole>(const base::Uuid& session)>;

bool allows(const wire::ClientMessage& message, const RoleOf& role);

// A guest's text on its way to the agent's terminal: every control byte (C0 but tab and line
// feed, DEL, and the C1 controls) removed, so no key sequence beyond plain typing gets through.
std::string cleanedInput(std::string_view text);

}  // namespace varnel::kit::GuestPolicy
