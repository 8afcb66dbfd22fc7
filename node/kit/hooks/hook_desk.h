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
// What it needs from other areas comes through its Services: three small interfaces for the
// hosted sessions (`HookSessions`), the pending switches (`HookSwitches`) and the prompt on
// the agent's own terminal (`HookPrompts`), the publish marks, and plain functions for the
// clients (is the session looked at now), the books (usage refresh after a turn, live
// limits), the update restarts and the lag watch. A test builds the desk with stand-ins of
// the three and real hosts.
//
// The desk keeps a `SessionHooks` part per hosted session (its turn's start and its notice
// among them) and drops it when told the session ended (`sessionEnded`).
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
#include "base/async/task.h"
#include "base/date.h"
#include "base/uuid.h"
#include "http/server/http_connection.h"
#include "node/core/launch/hook_router.h"
#include "node/core/session/session_state.h"
#include "node/core/session/status_line.h"
#include "node/core/workspace/workspace_list.h"
#include "node/kit/hooks/hook_lanes.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/session/session_host.h"
#include "node/kit/settings/node_settings.h"
#include "node/wire/message/client_message.h"
#include "node/wire/vocabulary/wire_text.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

// The hosted sessions as the desk reaches them (the node's sessions hub). Affine to the
// desk's executor. After the hub is gone `host` is null and the rest do nothing.
class HookSessions {
 public:
  virtual ~HookSessions() = default;
  // The hosted session, or null.
  virtual SessionHost* host(const base::Uuid& sessionID) = 0;
  // The session's workspace and its entry in the workspace list; none when not listed.
  virtual std::optional<core::Workspace> workspace(const base::Uuid& sessionID) const = 0;
  virtual std::optional<core::WorkspaceSession> entry(const base::Uuid& sessionID) const = 0;
  // The folder the agent runs in (a sub-agent's auto-allow note names it).
  virtual std::optional<std::string> sessionFolder(const base::Uuid& sessionID) const = 0;
  // The transcript: polled fast for a while, followed at `path`, read now (a hook's read).
  virtual void quickenTranscriptWatch(const base::Uuid& sessionID) = 0;
  virtual void follow(const base::Uuid& sessionID, const std::string& path) = 0;
  virtual void readTranscriptNow(const base::Uuid& sessionID) = 0;
  // The main agent's turn ended naming its reply: the transcript is read quickly until the
  // chat holds that reply (the agent may write it just after the hook).
  virtual void awaitTurnReply(const base::Uuid& sessionID) = 0;
  // The agent moved on to another session id of its own.
  virtual void adoptClaudeSession(const base::Uuid& sessionID, const base::Uuid& claudeID) = 0;
  // A turn ended: the workspace's branch may have changed.
  virtual void refreshBranch(const core::Workspace& workspace) = 0;
  // The agent named the session itself.
  virtual void retitleFromAgent(const base::Uuid& sessionID, const std::string& name) = 0;
};

// The pending model and effort switches (the session controls'): they settle on hooks and
// status lines. Affine to the desk's executor.
class HookSwitches {
 public:
  virtual ~HookSwitches() = default;
  // A hook came: the switch commands that are due are typed.
  virtual void flushSwitches(const base::Uuid& sessionID, base::Date now) = 0;
  // A status line came, after the core took it.
  virtual void switchesSaw(const core::StatusLineInfo& status, const base::Uuid& sessionID,
                           base::Date now) = 0;
};

// The watch of the prompt on the agent's own terminal (the prompts'): what hooks tell it.
// Affine to the desk's executor.
class HookPrompts {
 public:
  virtual ~HookPrompts() = default;
  // A hook says whether the agent waits for the user on its screen: since `at`, or (none)
  // not any more (its turn stopped).
  virtual void waitHinted(const base::Uuid& sessionID, std::optional<base::Date> at) = 0;
  // The agent asks on its terminal what a held request asked (`questions` of a question
  // form, kept for driving its answer when not empty): it hung up on the request, or a
  // person chose to answer there (`leftToTerminal`: that prompt gets no card).
  virtual void askedOnScreen(SessionHost& host, std::vector<core::UserQuestion> questions,
                             base::Date now) = 0;
  virtual void leftToTerminal(SessionHost& host, std::vector<core::UserQuestion> questions,
                              base::Date now) = 0;
  // A held request was answered here: the agent's own prompt of it, still on its screen for
  // a moment, is not read as a new one.
  virtual void answeredHere(SessionHost& host, base::Date now) = 0;
};

// What the desk keeps for one hosted session: the open connections of permission requests
// that wait for an answer and the plan read from the plan file of a pending plan approval,
// both by request id, the running permission-mode switch (at most one) with the
// Shift-Tab presses sent so far, when the current turn started and the node's short-lived
// notice on the session (cleared 5 s after it was shown). Dropped when the session's host ends. A held request is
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
  std::optional<base::Date> turnStartedAt;
  std::optional<wire::WireText> notice;
};

// What the hook desk reads of and tells the node's books (the books desk's).
class HookBooks {
 public:
  virtual ~HookBooks() = default;
  // The node's settings as they are now (bypass allowed, sub-agents following the
  // session's mode); valid while the books are.
  virtual const NodeSettings& settings() const = 0;
  // The usage refresh's rows: a main-agent turn ended in the workspace; a status line came
  // (`previous` is the session's line before it).
  virtual void noteTurnEnded(const base::Uuid& workspace, base::Date now) = 0;
  virtual void noteLiveLimits(const std::optional<core::StatusLineInfo>& previous,
                              const core::StatusLineInfo& next, base::Date now) = 0;
  // An owner's active client looks at the session as a hook came, before the viewing
  // turns a finished session idle: the session's display then.
  virtual void noteOwnerViewedFinish(const base::Uuid& sessionID, const core::SessionDisplay& display) = 0;
};

class HookDesk : public std::enable_shared_from_this<HookDesk> {
 public:
  struct Services {
    base::Executor& executor;
    base::Clock& clock;
    platform::LogLines log;
    // Shared with the node, which made them; each holds its area weakly.
    std::shared_ptr<HookSessions> sessions;
    PublishSchedule& marks;
    // Pending model and effort switches settle on hooks and status lines.
    std::shared_ptr<HookSwitches> switches;
    // The prompt on the agent's own terminal (a `terminal` answer hides it as a card).
    std::shared_ptr<HookPrompts> prompts;
    // Whether an owner's active client looks at the session now.
    std::function<bool(const base::Uuid& sessionID)> activelyViewed;
    // The books (the books desk), held weakly: once they are gone the settings are the
    // defaults and nobody is told.
    std::weak_ptr<HookBooks> books;
    // A status line came: a restart onto an updated agent is confirmed.
    std::function<void(const base::Uuid& sessionID, base::Date now)> statusLineSeen;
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
  // What became of a person's answer to a held request's card.
  enum class HeldAnswer {
    Applied,  // the agent got it (or, for `terminal`, asks on its own prompt as wanted)
    TooLate,  // the agent hung up or ran out of time first and asks on its screen now
    NoCard,   // the session has no such card
  };
  // A person's answer to the card of a permission request the agent holds open on its
  // hook: the card goes from the session, the held connection is answered with the
  // decision's hook body (hookBody), and the session learns the request was answered (a
  // `terminal` decision leaves it to the agent's own prompt). An answer that crosses the
  // agent's hang-up or the time-out (the route answered the connection, its close is on the
  // way) reached nobody: it is handled as that close is, and TooLate unless it was
  // `terminal`.
  HeldAnswer answerHeld(const base::Uuid& sessionID, const base::Uuid& card,
                        const wire::ClientMessage::Decision& decision);
  // A sub-agent's request in a session that bypasses permission checks, with the setting
  // that sub-agents follow the session's mode on, is allowed as asked at once: its held
  // connection is answered and the chat gets a note. False when the rule does not allow it
  // or no connection is held for it (the request is then left to the user).
  bool autoAllowSubagent(const core::PendingPermission& request, SessionHost& host);
  // The node's settings as they are now.
  const NodeSettings& settings() const;
  // Stops what the agent does (Escape through the input pipeline), at most once in 2 s
  // and only while it works or waits for an answer.
  void interrupt(const base::Uuid& sessionID);
  // Switches the agent's permission mode by Shift-Tab presses until its mode line shows
  // `mode` (one of the six raw names; anything else is ignored); gives up with a notice
  // after six presses. Returns at once. Refused with a notice before any key: a mode the
  // cycle never reaches ("dontAsk", "bypassPermissions" in an agent launched without it),
  // and any screen whose mode line is not read (a prompt, card, question form or switch
  // dialog is open); a switch under way stops, with that notice, when one opens. It ends
  // with the agent process it began on.
  void setPermissionMode(std::string_view mode, const base::Uuid& sessionID);
  // The node stops: every held request of every session is answered as a going session's
  // are (200, empty body), in request-id order, and dropped, at once. The task then waits, up
  // to `wait` in all, until each answer is written and its agent has hung up, so that no agent
  // sees its request cut off. It holds the answered connections, not the desk.
  base::Task<void> answerAllHeld(base::Clock::Duration wait);
  // Shows a notice on the session for 5 s (a newer one replaces it).
  void showNotice(wire::WireText text, const base::Uuid& sessionID);
  // What the desk marks for publishing.
  PublishSchedule& marks() { return services_.marks; }
  // The session's host ended: its part goes (its held requests answered empty).
  void sessionEnded(const base::Uuid& sessionID);
  // The session's core may have dropped cards on its own (another call of the same tool
  // ran, a new prompt, the turn's end, an interrupt, the agent's end): each held request
  // whose card went is answered as a going session's are (200, empty body), or its agent
  // would wait on its hook for up to a day. Run after every hook; the node runs it after a
  // transcript read and the agent's end.
  void answerDroppedCards(const base::Uuid& sessionID);
  // The session's part; made empty on first use.
  SessionHooks& part(const base::Uuid& sessionID) { return parts_[sessionID]; }
  // The session's part, or null when the desk keeps nothing for it.
  const SessionHooks* findPart(const base::Uuid& sessionID) const;
  // The plan texts of the session's pending plan approvals, by request id.
  const std::map<base::Uuid, std::string>& planTexts(const base::Uuid& sessionID) const;
  // When the session's current turn started (set by its main agent's prompt); none before.
  std::optional<base::Date> turnStartedAt(const base::Uuid& sessionID) const;
  // The notice shown on the session now, if any.
  std::optional<wire::WireText> notice(const base::Uuid& sessionID) const;

 private:
  explicit HookDesk(Services services) : services_(std::move(services)) {}
  // The session's host as long as it is the same one (a replaced or stopped session's
  // later host is not touched); for the desk's tasks after a pause.
  SessionHost* sameHost(const base::Uuid& sessionID, std::uint64_t serial);
  static base::Task<void> keepPlanText(std::weak_ptr<HookDesk> desk, base::Uuid sessionID,
                                       std::uint64_t serial, base::Uuid requestID,
                                       std::string path);
  static base::Task<void> clearNoticeLater(std::weak_ptr<HookDesk> desk, base::Uuid sessionID,
                                           wire::WireText shown);
  static base::Task<void> runModeSwitch(std::weak_ptr<HookDesk> desk, base::Uuid sessionID,
                                        std::uint64_t serial, std::weak_ptr<SessionTerminal> process,
                                        core::PermissionMode wanted);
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
