/*
 * Converts WireState and WireWorkspace to and from JSON through one field table per record, and
 * names the texts of the setup stage. The state table reaches the workspace functions through its
 * list of workspaces, so a failure inside a workspace fails the state that holds it. Nested
 * records bring their own conversions from their own headers.
 */
#include "node/wire/state/wire_state.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::maybe;
using base::need;
using base::recordFields;

// A text outside this table has no fallback: an unknown setup stage fails the whole state instead
// of reading as Checking.
std::span<const base::EnumName<WireState::Setup>> enumNames(WireState::Setup) {
  using S = WireState::Setup;
  static constexpr base::EnumName<S> kNames[] = {
      {S::Checking, "checking"},
      {S::Ready, "ready"},
      {S::NotInstalled, "notInstalled"},
      {S::NotLoggedIn, "notLoggedIn"},
  };
  return kNames;
}

namespace {

// clang-format off
const auto kWorkspaceFields = recordFields<WireWorkspace>(
    need("id", &WireWorkspace::id),
    need("name", &WireWorkspace::name),
    need("folderPath", &WireWorkspace::folderPath),
    maybe("branch", &WireWorkspace::branch),
    need("sessions", &WireWorkspace::sessions),
    maybe("shells", &WireWorkspace::shells));

// A new member of WireState needs an entry here as well. The defaulted equality would notice it at
// once, but without an entry a change to it would never reach the reader. A field listed with
// maybe keeps older texts readable, while one listed with need makes any text without that key
// fail.
const auto kStateFields = recordFields<WireState>(
    need("nodeID", &WireState::nodeID),
    need("nodeName", &WireState::nodeName),
    need("os", &WireState::os),
    need("setup", &WireState::setup),
    maybe("claudeVersion", &WireState::claudeVersion),
    maybe("account", &WireState::account),
    maybe("usage", &WireState::usage),
    need("workspaces", &WireState::workspaces),
    maybe("setupTerminal", &WireState::setupTerminal),
    maybe("shells", &WireState::shells),
    maybe("power", &WireState::power),
    maybe("external", &WireState::external),
    maybe("hidden", &WireState::hidden),
    maybe("muted", &WireState::muted),
    maybe("onboarding", &WireState::onboarding),
    maybe("access", &WireState::access),
    maybe("screen", &WireState::screen),
    maybe("notices", &WireState::notices),
    maybe("seenNotices", &WireState::seenNotices),
    maybe("received", &WireState::received));
// clang-format on

}  // namespace

// Decoding the workspaces list of a state relies on this overload for its elements.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireWorkspace& out) {
  kWorkspaceFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireWorkspace& value, const base::CodingOptions& options) {
  return kWorkspaceFields.encode(value, options);
}

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireState& out) {
  kStateFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireState& value, const base::CodingOptions& options) {
  return kStateFields.encode(value, options);
}

}  // namespace varnel::wire
