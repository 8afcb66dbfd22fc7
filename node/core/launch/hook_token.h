#pragma once
// HookToken: the secret an agent session sends back with every hook, status
// line and tool call (header X-Varnel-Token, from the variable VARNEL_TOKEN).
//
// Each session gets its own token, derived from the node's run secret and the
// session's route id, so one session (or any process it runs) that reads its own
// VARNEL_TOKEN cannot post hooks or call tools as another session:
//
//   std::string token = HookToken::forRoute(runSecret, routeID);   // 64 hex digits
//   HookToken::matches(token, request.header("x-varnel-token"));   // constant time
//
// Thread safety: pure functions; safe from any thread.

#include <string>
#include <string_view>

#include "base/uuid.h"

namespace varnel::core::HookToken {

// HMAC-SHA256 of the lower-case route id under the run secret, as 64 lower-case
// hex digits. Pure.
std::string forRoute(std::string_view runSecret, const base::Uuid& routeID);

// True when both texts are equal and not empty (an empty expected token is a failed
// derivation, which nothing matches). The time taken depends only on the lengths,
// never on where the texts differ, so a caller cannot learn the token byte by
// byte from answer times.
bool matches(std::string_view expected, std::string_view given);

}  // namespace varnel::core::HookToken
