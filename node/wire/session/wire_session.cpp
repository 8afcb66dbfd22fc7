/*
 * Converts the session summary and its nested display state to and from JSON by way of two
 * constant field tables. Each wireDecode and wireEncode overload hands over to the table of its
 * record type, and enumNames supplies the text of each display state. Nothing is kept between
 * calls.
 */
#include "node/wire/session/wire_session.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::maybe;
using base::need;
using base::recordFields;

std::span<const base::EnumName<WireDisplay::State>> enumNames(WireDisplay::State) {
  using S = WireDisplay::State;
  // Static storage matters here: the returned span only points at this array, so an automatic one
  // would dangle after the return.
  static constexpr base::EnumName<S> kNames[] = {
      {S::Idle, "idle"},         {S::Working, "working"},
      {S::Finished, "finished"}, {S::AwaitingPermission, "awaitingPermission"},
      {S::Exited, "exited"},
  };
  return kNames;
}

namespace {

// clang-format off
const auto kDisplayFields = recordFields<WireDisplay>(
    need("state", &WireDisplay::state),
    maybe("count", &WireDisplay::count),
    maybe("code", &WireDisplay::code));

// A needed key must be in the input; an optional one may be missing, and is left out of the output
// when unset. A field added to the struct but not here would still count in equality, yet never
// reach a client.
const auto kWireSessionFields = recordFields<WireSession>(
    need("id", &WireSession::id),
    need("title", &WireSession::title),
    need("display", &WireSession::display),
    maybe("lastMessage", &WireSession::lastMessage),
    need("runningAgents", &WireSession::runningAgents),
    need("starting", &WireSession::starting),
    maybe("launchError", &WireSession::launchError),
    maybe("model", &WireSession::model),
    maybe("effort", &WireSession::effort),
    maybe("pendingModel", &WireSession::pendingModel),
    maybe("pendingEffort", &WireSession::pendingEffort),
    maybe("openedBy", &WireSession::openedBy),
    maybe("background", &WireSession::background),
    maybe("backgroundAgents", &WireSession::backgroundAgents),
    maybe("memos", &WireSession::memos),
    maybe("shares", &WireSession::shares),
    maybe("role", &WireSession::role),
    maybe("watchers", &WireSession::watchers));
// clang-format on

}  // namespace

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireDisplay& out) {
  kDisplayFields.decode(value, options, out);
}

base::WireJSON wireEncode(const WireDisplay& value, const base::CodingOptions& options) {
  return kDisplayFields.encode(value, options);
}

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireSession& out) {
  kWireSessionFields.decode(value, options, out);
}

base::WireJSON wireEncode(const WireSession& value, const base::CodingOptions& options) {
  return kWireSessionFields.encode(value, options);
}

}  // namespace varnel::wire
