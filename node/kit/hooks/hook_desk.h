#pragma once
// HookDesk: the node's desk for its agents' calls back: each routed hook, status line or end
// of a held request is applied to its session (`handle`), held permission requests are
// answered when a person decides (`answerHeld`), and the controls that steer a running
// session live here too: interrupt, permission mode by keys, notices. The per-session lanes
// from the hook route (`lanes()`) hand their messages to `handle`.
//
//   auto desk = HookDesk::create({.executor = actor, .sessions = hub, ...});
//   desk->lanes()->push(message, held, done);             // the hook route, any thread
//                                                          // (done answers, then runs its follow-up)
//   desk->answerHeld(sessionID, card, decision);           // "permission.answer"
//   desk->interrupt(sessionID);
//
// What it needs from other areas comes through its Services: the sessions hub, the publish
// marks, the session controls (pending switches) and prompts (the terminal's own prompt),
// and plain functions for the clients (is the session looked at now), the books (usage
// refresh after a turn, live limits), the update restarts and the lag watch.
//
// The desk keeps a `SessionHooks` part per hosted session and drops it when the hub says the
// session ended.
//
// Thread safety: affine to the executor in its services (the node actor); `lanes()` is
// thread-safe. Its tasks (plan reading, notice clearing, the mode switch) hold the desk and
// the hub weakly and look the session up again after every pause.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/spawn.h"
#include "base/date.h"
#include "base/uuid.h"
#include "http/http_connection.h"
#include "node/core/launch/hook_router.h"
#include "node/core/session/status_line.h"
#include "node/kit/hooks/hook_lanes.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/settings/node_settings.h"
#include "node/wire/message/client_message.h"
#include "node/wire/vocabulary/wire_text.h"
#include "platform/node/log_lines.h"

namespace varnel::kit {

class SessionControls;
class SessionPrompts;

// What the desk keeps for one hosted session: the open connections of permission requests
// that wait for an answer and the plan read from the plan file of a pending plan approval,
// both by request id, and the running permission-mode switch (at most one) with the
// Shift-Tab presses sent so far. Dropped when the session's host ends. A held request is
// never left to the connection's own "no answer" 500: going, the part answers each one 200
// with an empty body, in request-id order (the agent reads that as "no decision from the
// hook" and asks in its terminal), then cancels the switch.
struct SessionHooks {
  SessionHooks() = default;
  SessionHooks(const SessionHooks&) = delete;
  SessionHooks& operator=(const SessionHooks&) = delete;
  ~SessionHooks();

  std::map<base::Uuid, std::shared_ptr<http::HTTPConnection>> held;
  std::map<base::Uuid, std::string> planTexts;
  base::SpawnHandle modeChange;
  int shiftTabsSent = 0;
};

class HookDesk : public std::enable_shared_from_this<HookDesk> {
 public:
  struct Services {
    base::Executor& executor;
    base::Clock& clock;
    platform::LogLines log;
    SessionHub& sessions;
    PublishSchedule& marks;
    // Pending model and effort switches settle on hooks and status lines.
    SessionControls& controls;
    // The prompt on the agent's own terminal (a `terminal` answer hides it as a card).
    SessionPrompts& prompts;
    // Whether an owner's active client looks at the session now.
    std::function<bool(const base::Uuid& sessionID)> activelyViewed;
    // The books' rows of the usage refresh: a main-agent turn ended in the workspace; a
    // status line came (`previous` is the session's line before it).
    std::function<void(const base::Uuid& workspace, base::Date now)> turnEnded;
    std::function<void(const std::optional<core::StatusLineInfo>& previous,
                       const core::StatusLineInfo& next, base::Date now)>
        liveLimits;
    // A status line came: a restart onto an updated agent is confirmed.
    std::function<void(const base::Uuid& sessionID, base::Date now)> statusLineSeen;
    // The node's settings as they are now (bypass allowed, sub-agents following the
    // session's mode).
    std::function<const NodeSettings&()> settings;
    // Records a job of the actor that began at `since` on the lag watch.
    std::function<void(const std::function<std::string()>& label,
                       base::Clock::SteadyTime since)>
        noteWork;
  };

  static std::shared_ptr<HookDesk> create(Services services);

  // The lanes from the hook route to `handle`. Thread-safe; lives as long as the desk.
  const std::shared_ptr<HookLanes>& lanes() const { return lanes_; }

  // Applies one routed hook, status line or end of a held request to its session; a
  // permission request comes with its connection, which is answered when a person
  // decides. A message for a session the node does not host is dropped (a held
  // connection answered 200 with an empty body at once). A hook's publish of a card or a
  // turn's start runs after it returns, as the executor's next job, so that the agent's
  // answer leaves first; a later `handle` runs it first.
  void handle(core::RoutedMessage message, std::shared_ptr<http::HTTPConnection> held);
  // The same, with what the agent's answer does not wait for (a hook's read of what the
  // agent wrote to its transcript) returned instead of done: the lanes run it once the
  // answer is written, in the same job of the executor. Empty when nothing follows.
  [[nodiscard]] HookLanes::FollowUp handleAnswerFirst(core::RoutedMessage message,
                                                      std::shared_ptr<http::HTTPConnection> held);
  // A person's answer to the card of a permission request the agent holds open on its
  // hook: the card goes from the session, the held connection is answered with the
  // decision's hook body (hookBody), and the session learns the request was answered (a
  // `terminal` decision leaves it to the agent's own prompt). False when the session has
  // no such card. A connection that closed meanwhile gets nothing; the rest still happens.
  bool answerHeld(const base::Uuid& sessionID, const base::Uuid& card,
                  const wire::ClientMessage::Decision& decision);
  // A sub-agent's request in a session that bypasses permission checks, with the setting
  // that sub-agents follow the session's mode on, is allowed as asked at once: its held
  // connection is answered and the chat gets a note. False when the rule does not allow it
  // or no connection is held for it (the request is then left to the user).
  bool autoAllowSubagent(const core::PendingPermission& request, SessionHost& host);
  // The node's settings as they are now.
  const NodeSettings& settings() const { return services_.settings(); }
  // Stops what the agent does (Escape through the input pipeline), at most once in 2 s
  // and only while it works or waits for an answer.
  void interrupt(const base::Uuid& sessionID);
  // Switches the agent's permission mode by Shift-Tab presses until its mode line shows
  // `mode` (one of the six raw names; anything else is ignored); gives up with a notice
  // after six presses. Returns at once.
  void setPermissionMode(std::string_view mode, const base::Uuid& sessionID);
  // The node stops: every held request of every session is answered as a going session's
  // are (200, empty body), in request-id order, and dropped. Returns the answered
  // connections, whose answers the reactor still has to write.
  std::vector<std::shared_ptr<http::HTTPConnection>> answerAllHeld();
  // Shows a notice on the session for 5 s (a newer one replaces it).
  void showNotice(wire::WireText text, const base::Uuid& sessionID);
  // What the desk marks for publishing.
  PublishSchedule& marks() { return services_.marks; }
  // The session's part; made empty on first use.
  SessionHooks& part(const base::Uuid& sessionID) { return parts_[sessionID]; }
  // The session's part, or null when the desk keeps nothing for it.
  const SessionHooks* findPart(const base::Uuid& sessionID) const;
  // The plan texts of the session's pending plan approvals, by request id.
  const std::map<base::Uuid, std::string>& planTexts(const base::Uuid& sessionID) const;

 private:
  explicit HookDesk(Services services) : services_(std::move(services)) {}
  base::Date now() const;
  void changed(const base::Uuid& sessionID);

  // Publishes what a hook's card or turn start marked, once: run by a job posted behind
  // the hook, or first thing by the next `handle`, whichever comes first.
  void publishOwed();

  Services services_;
  bool publishOwed_ = false;
  std::shared_ptr<HookLanes> lanes_;
  std::map<base::Uuid, SessionHooks> parts_;
};

}  // namespace varnel::kit
