#pragma once
// WireSessionDetail: everything a client needs to show one session beyond its
// summary: the cards waiting for an answer, the agent's status-line values and
// permission mode, the subagent tree, changed files, the turn's activity, the
// task list, a hint when a launched agent stays silent, a short notice, the
// sessions it opened on other machines and the prompt suggestion. It travels as
// the payload of the server message "session", only to clients that look at the
// session; the node also reads the details of sessions it opened elsewhere.
//
// Its parts are records of their own: WireHint, WireStatus, WireAgent, WireTask.
//
//   WireSessionDetail d{.id = id};
//   encodeWire(d);  // {"agents":[],"changes":[],"id":"…","malformedLines":0,
//                   //  "permissions":[],"skippedBytes":0}
//
// The node builds a detail afresh on every publish and sends it only when it
// differs from the last one sent (equality over every field, lists in order).
//
// Thread safety: plain values; safe to copy and read from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "base/json/coding.h"
#include "base/uuid.h"
#include "node/wire/session/wire_activity.h"
#include "node/wire/session/wire_permission.h"
#include "node/wire/session/wire_remote_session.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::wire {

// Why a launched agent is still silent. Given only while the agent runs, has not
// exited, has sent no status-line report, had no launch error, and at least 4
// seconds have passed since its launch.
struct WireHint {
  enum class Kind { FolderTrust, BlankScreen, WaitingInTerminal };

  Kind kind = Kind::FolderTrust;
  // With FolderTrust only: the node gave up answering the dialog for the user.
  // Present as true or absent, never false.
  std::optional<bool> stuck{};

  bool operator==(const WireHint&) const = default;
};

std::span<const base::EnumName<WireHint::Kind>> enumNames(WireHint::Kind);

// The values of the agent's latest status-line report; each absent when the
// report lacks it.
struct WireStatus {
  std::optional<std::string> model{};  // display name
  std::optional<std::string> modelID{};
  std::optional<std::string> effort{};
  std::optional<std::int64_t> contextPercent{};     // rounded to a whole percent
  std::optional<std::int64_t> contextTokens{};      // fraction dropped
  std::optional<std::int64_t> contextWindowSize{};  // fraction dropped

  bool operator==(const WireStatus&) const = default;
};

// One subagent of the session, listed in tree order (children follow their
// parent with `depth` one higher).
struct WireAgent {
  std::string id{};
  std::int64_t depth = 0;  // 0 for a subagent of the main agent
  std::string type{};
  std::optional<std::string> description{};
  std::optional<std::string> toolUseID{};
  std::string status{};  // "running", "finished" or "interrupted"
  bool runsInBackground = false;
  base::Date startedAt{};
  std::optional<base::Date> endedAt{};
  std::int64_t toolCount = 0;
  // The latest tool call still running: display name, a space, one-line title.
  std::optional<std::string> currentTool{};

  bool operator==(const WireAgent&) const = default;
};

// One entry of the agent's task list.
struct WireTask {
  enum class Status { Pending, InProgress, Completed };

  std::string id{};
  std::string subject{};
  std::optional<std::string> activeForm{};
  // Read leniently: any text other than "completed" and "inProgress" is Pending.
  Status status = Status::Pending;

  bool operator==(const WireTask&) const = default;
};

std::span<const base::EnumName<WireTask::Status>> enumNames(WireTask::Status);

struct WireSessionDetail {
  // The one `exitReason` the node writes: the agent ended while its folder-trust
  // dialog was on screen and the node did not start it again. A remote session
  // whose detail carries it counts as failed.
  static constexpr std::string_view exitFolderTrust = "folderTrust";

  base::Uuid id{};
  // The cards of everything in this session that waits for the user's answer.
  std::vector<WirePermission> permissions{};
  std::optional<WireStatus> status{};
  // "manual", "acceptEdits", "plan", "auto", "bypassPermissions" or "dontAsk".
  std::optional<std::string> permissionMode{};
  std::vector<WireAgent> agents{};
  // Changed paths, spelled with the workspace folder's spelling.
  std::vector<std::string> changes{};
  std::optional<WireHint> hint{};
  // The Korean rendering of `noticeText`.
  std::optional<std::string> notice{};
  // Bytes at the head of the transcript the node did not read.
  std::uint64_t skippedBytes = 0;
  // Transcript lines that were neither blank, nor known noise, nor valid JSON.
  std::int64_t malformedLines = 0;
  std::optional<base::Date> turnStartedAt{};
  // What the current turn is doing; absent when there is nothing to show.
  std::optional<WireActivity> activity{};
  // Sessions this one opened on other machines, the earliest started first;
  // absent when there are none.
  std::optional<std::vector<WireRemoteChild>> remoteChildren{};
  // Only for a session another machine opened here: clients focused on it now.
  std::optional<std::int64_t> viewers{};
  std::optional<std::string> exitReason{};
  // Absent when the list is empty.
  std::optional<std::vector<WireTask>> tasks{};
  std::optional<std::string> suggestion{};
  // A short notice on the session; cleared 5 seconds after it was set unless
  // another replaced it.
  std::optional<WireText> noticeText{};

  bool operator==(const WireSessionDetail&) const = default;
};

// The form of `detail` for a client that did not announce the feature
// "turnActivityBackground" (WireFeature::turnActivityBackground): such a client
// does not know the background phase, so an activity in that phase is left out;
// every other detail is returned unchanged. Pure.
WireSessionDetail legacyDetail(const WireSessionDetail& detail);

// The form of `detail` for a client that announced `features`: the detail itself
// when they include "turnActivityBackground" (exact text), else legacyDetail.
// The detail a client gets when it starts looking at a session is sent whole:
// callers do not adapt that one. Pure.
WireSessionDetail detailForFeatures(const WireSessionDetail& detail,
                                    std::span<const std::string> features);

// Decoding throws base::DecodeFailure (inside the coding kit only).
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireHint& out);
base::WireJSON wireEncode(const WireHint& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireStatus& out);
base::WireJSON wireEncode(const WireStatus& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireAgent& out);
base::WireJSON wireEncode(const WireAgent& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireTask& out);
base::WireJSON wireEncode(const WireTask& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireSessionDetail& out);
base::WireJSON wireEncode(const WireSessionDetail& value, const base::CodingOptions& options);

}  // namespace varnel::wire
