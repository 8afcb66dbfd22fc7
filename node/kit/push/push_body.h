#pragma once
// What the hosted service and the log see of a push:
//
//   pushLogLabel(event)   "finished, 1F0E22A7" (kind, then "다른 곳 세션 " for an outside
//                         session, then the first 8 characters of the session id): every log
//                         line of the push names the push by this and nothing else, since a
//                         push carries the session's title and folder
//   pushBody(event)       the JSON object POST /api/app/push carries
//
// Pure functions; any thread.

#include <string>

#include "base/json/wire_json.h"
#include "node/kit/account/account_service.h"
#include "node/kit/push/push_notifier.h"
#include "node/kit/settings/notice_book.h"

namespace varnel::kit {

std::string pushLogLabel(const PushEvent& event);

// {"node", "kind", "session" (ids in lower case), "external": true for an outside session,
// "title", "folder" (left out when absent or empty), "pc", "id" (when the notice is known),
// "recipients" (when the session is shared: {"self": true} for the owner, {"account",
// "role"} for a guest)}.
base::WireJSON pushBody(const PushEvent& event);

// The queue's outcome of one send: Sent or NotConfigured as the service said; SignIn and
// Suspended → SignedOut; Unsupported → Unsupported; every other failure → Failed.
PushNotifier::Outcome pushOutcome(const AccountService::Outcome<AccountService::PushReply>& result);

}  // namespace varnel::kit
