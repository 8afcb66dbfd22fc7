#pragma once
// WireState: the whole picture of one node that a client needs besides chats and
// session details: identity and operating system, where the agent CLI stands,
// usage limits, workspaces with their session summaries and shells, power,
// outside agent sessions, hidden and muted sessions, onboarding, screen
// readiness, open and seen notices, and sessions shared with this node's account.
// It is the payload of the server message "state" and always travels whole.
// WireWorkspace is one registered folder inside it.
//
//   WireState s{.nodeID = id, .nodeName = "작업실 PC", .os = "Linux",
//               .setup = WireState::Setup::Ready};
//   encodeWire(s);  // {"nodeID":"…","nodeName":"작업실 PC","os":"Linux",
//                   //  "setup":"ready","workspaces":[]}
//
// The node builds a fresh state on every publish and sends it only when it
// differs from the last one sent, so equality (every field in declaration order,
// lists element by element, stopping at the first difference) decides what goes
// out. It is a plain in-memory comparison; nothing is encoded for it.
//
// Thread safety: plain values; safe to copy and read from any thread.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/coding.h"
#include "base/uuid.h"
#include "node/wire/state/wire_external_session.h"
#include "node/wire/state/wire_notice.h"
#include "node/wire/state/wire_power.h"
#include "node/wire/session/wire_session.h"
#include "node/wire/state/wire_setup.h"
#include "node/wire/state/wire_terminal_font.h"
#include "node/wire/state/wire_usage.h"

namespace varnel::wire {

struct WireWorkspace {
  base::Uuid id{};
  std::string name{};
  // A share guest's copy holds the workspace's name here instead of its path.
  std::string folderPath{};
  // The repository's current branch; absent when unknown or not a repository.
  std::optional<std::string> branch{};
  // In the order of the workspace's session list.
  std::vector<WireSession> sessions{};
  // The open shell terminals of this workspace; absent when there are none.
  std::optional<std::vector<WireShell>> shells{};

  bool operator==(const WireWorkspace&) const = default;
};

struct WireState {
  // Where the agent CLI stands on this node.
  enum class Setup { Checking, Ready, NotInstalled, NotLoggedIn };

  base::Uuid nodeID{};
  std::string nodeName{};
  std::string os{};
  Setup setup = Setup::Checking;
  std::optional<std::string> claudeVersion{};
  // The e-mail address the agent CLI is signed in with.
  std::optional<std::string> account{};
  // The agent's usage limits; absent when the node has no figures at all.
  std::optional<WireUsage> usage{};
  std::vector<WireWorkspace> workspaces{};
  // The install and sign-in terminal opened at a client's setup request.
  std::optional<base::Uuid> setupTerminal{};
  // The open shell terminals that belong to no workspace; absent when none.
  std::optional<std::vector<WireShell>> shells{};
  // Power state and abilities of the PC; present in every state built for the owner.
  std::optional<WirePower> power{};
  // Agent sessions running on the PC outside the node; absent when none.
  std::optional<std::vector<WireExternalSession>> external{};
  // Session keys (see SessionKey) of the sessions the user has hidden.
  std::optional<std::vector<std::string>> hidden{};
  // Session keys of the sessions whose notices the user has muted.
  std::optional<std::vector<std::string>> muted{};
  // The onboarding steps still pending for the owner.
  std::optional<WireOnboarding> onboarding{};
  // The operating system's file-access permission; never filled on Windows.
  std::optional<WireAccess> access{};
  // Whether the PC's screen can be shared now; absent until checked.
  std::optional<WireScreenReadiness> screen{};
  // The open notices, at most one per session, by `at` then `id`.
  std::optional<std::vector<WireNotice>> notices{};
  // Ids of the notices the owner marked seen, oldest first.
  std::optional<std::vector<std::string>> seenNotices{};
  // Sessions of other accounts shared with this node's account; only in the copy
  // for owner clients connected directly to this node.
  std::optional<std::vector<WireReceivedShare>> received{};

  bool operator==(const WireState&) const = default;
};

std::span<const base::EnumName<WireState::Setup>> enumNames(WireState::Setup);

// Decoding throws base::DecodeFailure (inside the coding kit only). A failure in
// any nested record or list element fails the whole state.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireWorkspace& out);
base::WireJSON wireEncode(const WireWorkspace& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireState& out);
base::WireJSON wireEncode(const WireState& value, const base::CodingOptions& options);

}  // namespace varnel::wire
