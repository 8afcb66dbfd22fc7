#pragma once
// UpdateRestarts: the node's row that moves hosted sessions onto an updated agent CLI.
// Once per tick it looks at every hosted session (it keeps each one's UpdateRestartWatch,
// by session id, for as long as that host is listed): it gathers the session's facts (versions, the update notice on
// its screen, what blocks a restart), restarts an idle session whose agent is older than
// the installed one, judges restarts under way (a status line from the new agent confirms
// one at once, see `statusLine`), and leaves the note in the chat after a success.
//
//   UpdateRestarts restarts(services);
//   const bool anyNotice = restarts.apply({.enabled = true, .installed = "2.1.3"}, now);
//   restarts.statusLine(sessionID, now);         // the status-line route, after applying it
//   for (auto& note : restarts.note(host)) ...    // first of the chat's tail segments
//
// The node answers the questions it owns (workspace, keystrokes, session records, screen
// prompts) and starts the agent through the services; this row only decides and logs.
//
// Thread safety: affine to the node actor, as are the hosts it is handed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/date.h"
#include "base/uuid.h"
#include "node/core/agent/claude_update.h"
#include "node/core/agent/permission_mode.h"
#include "node/core/transcript/claude_session_record.h"
#include "node/core/workspace/workspace_list.h"
#include "node/kit/books/update_restart_watch.h"
#include "platform/instance/log_lines.h"
#include "node/wire/session/wire_segment.h"

namespace varnel::kit {

class PublishSchedule;
class SessionHost;
class SessionHub;

// The hosted sessions as the restarts reach them (the hub's, with the terminals' keystrokes).
class RestartSessions {
 public:
  virtual ~RestartSessions() = default;
  // Every hosted session's id, in the hub's order.
  virtual std::vector<base::Uuid> sessionIDs() const = 0;
  virtual SessionHost* host(const base::Uuid& sessionID) = 0;
  // The session's entry in the workspace list (its title for the log).
  virtual std::optional<core::WorkspaceSession> entry(const base::Uuid& sessionID) const = 0;
  // Whether the session's workspace folder lies in a WSL distribution.
  virtual bool inWSL(const base::Uuid& sessionID) const = 0;
  // The last keystroke into the session's terminal.
  virtual std::optional<base::Date> lastKeystroke(const base::Uuid& sessionID) const = 0;
  // Starts a new agent for the session in that permission mode (none: the launch's own
  // choice); attaching it ends the running one.
  virtual void start(const base::Uuid& sessionID, std::optional<core::PermissionMode> mode) = 0;
};

// The hub as the restarts reach it, held weakly: once it is gone nothing is hosted.
class HubForRestarts final : public RestartSessions {
 public:
  explicit HubForRestarts(std::weak_ptr<SessionHub> hub) : hub_(std::move(hub)) {}
  std::vector<base::Uuid> sessionIDs() const override;
  SessionHost* host(const base::Uuid& sessionID) override;
  std::optional<core::WorkspaceSession> entry(const base::Uuid& sessionID) const override;
  bool inWSL(const base::Uuid& sessionID) const override;
  std::optional<base::Date> lastKeystroke(const base::Uuid& sessionID) const override;
  void start(const base::Uuid& sessionID, std::optional<core::PermissionMode> mode) override;

 private:
  std::weak_ptr<SessionHub> hub_;
};

// What the session's screens show beyond its host, as the prompts and controls read it.
// Each default: nothing shown.
class RestartScreens {
 public:
  virtual ~RestartScreens() = default;
  // The agent's per-process session record (read only for a session found idle).
  virtual std::optional<core::ClaudeSessionRecord> record(SessionHost&, base::Date) { return std::nullopt; }
  // Whether the session's screen shows a prompt that wants an answer.
  virtual bool promptOnScreen(SessionHost&) { return false; }
  // Whether the session shows a switch dialog's card (the session controls').
  virtual bool switchCard(const base::Uuid&) const { return false; }
  // Whether the session shows a card of a prompt on its terminal (the prompts').
  virtual bool terminalCard(const base::Uuid&) const { return false; }
};

class UpdateRestarts {
 public:
  struct Services {
    platform::LogLines log;
    // The hosted sessions, and the agent's start.
    std::shared_ptr<RestartSessions> sessions;
    // What the screens show; none: no record, prompt or card anywhere.
    std::shared_ptr<RestartScreens> screens = {};
    // A restart was confirmed: the session's chat must reach its viewers.
    std::function<void(const base::Uuid&)> noted;
    // The note's id; tests fix it.
    std::function<std::string()> noteID = [] { return "update-" + base::Uuid::random().lowerText(); };
  };

  // What the node knows on this tick.
  struct NodeFacts {
    bool enabled = false;  // the setting autoApplyClaudeUpdates, with the agent set up
    std::optional<std::string> installed;  // the node's claudeVersion
    bool allowBypass = false;  // the owner's defaults allow bypassing permissions
  };

  // As the node makes them: over the hub (held weakly) and the screens; a confirmed
  // restart marks the session's chat in `marks` (which outlives them).
  static std::shared_ptr<UpdateRestarts> create(platform::LogLines log, std::weak_ptr<SessionHub> sessions,
                                                std::shared_ptr<RestartScreens> screens,
                                                PublishSchedule& marks);
  // A confirmed restart's chat note (`note`) as chat delivery asks for it; the restarts
  // outlive the delivery.
  std::function<std::vector<wire::WireSegment>(SessionHost&)> notes() {
    return [this](SessionHost& host) { return note(host); };
  }

  explicit UpdateRestarts(Services services, ClaudeUpdateTiming timing = {})
      : timing(timing), services_(std::move(services)) {
    if (!services_.screens) services_.screens = std::make_shared<RestartScreens>();
  }

  // One pass over the hosted sessions. True when some session shows the CLI's update
  // notice (the version probe then runs sooner).
  bool apply(const NodeFacts& node, base::Date now);
  // A status line came from the session: a restart under way is confirmed now rather
  // than on the next tick. Nothing else is judged here.
  void statusLine(const base::Uuid& sessionID, base::Date now);
  // The chat note after a confirmed restart: empty, or one segment. Drops the note for
  // good once the user wrote after the restart.
  std::vector<wire::WireSegment> note(SessionHost& host);

  // The first reason the session must not be restarted now (two passes: the screen, the
  // live reply and the session record are read only for a session otherwise idle).
  std::optional<core::ClaudeUpdate::Blocker> blocker(const base::Uuid& sessionID,
                                                     SessionHost& host, base::Date now) const;

  // What the pass keeps for the session (a fresh watch when it keeps nothing).
  UpdateRestartWatch watchOf(const base::Uuid& sessionID) const;
  ClaudeUpdateTiming timing;

 private:
  void restart(const base::Uuid& sessionID, SessionHost& host, const std::string& key,
               bool allowBypass, base::Date now);
  void confirm(const base::Uuid& sessionID, SessionHost& host, base::Date now);

  // The session's watch; a later host under the same id (another serial) starts afresh.
  UpdateRestartWatch& watch(const SessionHost& host);

  struct Watched {
    std::uint64_t serial = 0;
    UpdateRestartWatch watch;
  };
  Services services_;
  // Dropped at the start of a pass for sessions no longer listed.
  std::map<base::Uuid, Watched> watches_;
};

}  // namespace varnel::kit
