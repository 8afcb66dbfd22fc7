#pragma once
// WireSession: the short summary of one agent session that clients show in their
// session lists, and WireDisplay, the display state inside it. Every workspace of
// the node state carries its sessions as summaries; the session watch remembers
// the display state of each.
//
//   WireSession s{.id = id, .title = "버그 고치기",
//                 .display = {.state = WireDisplay::State::Exited, .code = 0}};
//   encodeWire(s);  // {"display":{"code":0,"state":"exited"},"id":"…","runningAgents":0,…}
//
// A summary is rebuilt from the session each time the node builds its state and
// never updated in place; equality (over every field, lists in order) decides
// whether the state is sent again.
//
// Thread safety: plain values; safe to copy and read from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/coding.h"
#include "base/uuid.h"
#include "node/wire/session/wire_remote_session.h"
#include "node/wire/vocabulary/wire_share.h"

namespace varnel::wire {

struct WireDisplay {
  enum class State { Idle, Working, Finished, AwaitingPermission, Exited };

  State state = State::Idle;
  // Only with AwaitingPermission: how many answers the session waits for (≥ 1).
  std::optional<std::int64_t> count{};
  // Only with Exited: the agent process's exit code, written also when it is 0.
  std::optional<std::int32_t> code{};

  bool operator==(const WireDisplay&) const = default;
};

std::span<const base::EnumName<WireDisplay::State>> enumNames(WireDisplay::State);

struct WireSession {
  base::Uuid id{};
  std::string title{};
  WireDisplay display{};
  // One-line preview of the last message, at most 200 characters plus "…".
  std::optional<std::string> lastMessage{};
  std::int64_t runningAgents = 0;
  // True while the agent runs but has not reported its status line yet.
  bool starting = false;
  std::optional<std::string> launchError{};
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  std::optional<std::string> pendingModel{};
  std::optional<std::string> pendingEffort{};
  // For a session that a session on another machine opened here.
  std::optional<WireOpenedBy> openedBy{};
  std::optional<std::int64_t> background{};
  std::optional<std::int64_t> backgroundAgents{};
  std::optional<std::int64_t> memos{};
  // The session's shares with other accounts; `viewing` true for a guest who has
  // it open now. Never present and empty.
  std::optional<std::vector<WireShare>> shares{};
  // Only in a share guest's copy: that guest's role ("write", else read).
  std::optional<WireShareRole> role{};
  // Names of the people looking at the session; never present and empty.
  std::optional<std::vector<std::string>> watchers{};

  bool operator==(const WireSession&) const = default;
};

// Decoding throws base::DecodeFailure (inside the coding kit only).
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireDisplay& out);
base::WireJSON wireEncode(const WireDisplay& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireSession& out);
base::WireJSON wireEncode(const WireSession& value, const base::CodingOptions& options);

}  // namespace varnel::wire
