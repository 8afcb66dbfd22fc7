#pragma once
// SessionHub: the node's hosted agent sessions. It keeps the workspace list
// (`workspaces.json`), one SessionHost per listed session, the branch and real-folder
// caches, and the agent's setup state; it launches the agent CLI for a session in a
// pseudo terminal, follows each session's transcript into its model, and runs the
// node tick's session rows. The node owns one and drives it from its actor.
//
//   auto hub = SessionHub::create(services);
//   co_await hub->start();                  // loads the list, starts it, checks setup
//   hub->addSession(workspaceID, "리뷰");    // a new session, launched when ready
//   SessionHost* host = hub->host(sessionID);
//   co_await hub->stop();                   // every process ended as a group
//
// Launches wait for a ready setup (the agent found, signed in or of unknown sign-in);
// `checkSetup` releases them. Every file read, git read, fork and child run happens on
// the blocking pool, never on the actor; after each such wait the hub looks its session
// up again, since the session may have been stopped or replaced meanwhile.
//
// Thread safety: affine to the executor in its services (the node actor): use only
// there. Tasks it starts hold it weakly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/async/blocking_pool.h"
#include "base/async/executor.h"
#include "base/async/spawn.h"
#include "base/async/task.h"
#include "base/async/waiters.h"
#include "base/date.h"
#include "base/uuid.h"
#include "node/core/launch/claude_setup.h"
#include "node/core/terminal/session_defaults.h"
#include "node/core/workspace/workspace_list.h"
#include "platform/instance/log_lines.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/session/session_host.h"
#include "node/kit/terminal/terminal_registry.h"
#include "platform/process/process_spawner.h"
#include "platform/pty/pty.h"

namespace varnel::kit {

// Whether `path` names a regular file this process may execute. Reads the file system.
bool isExecutableFile(const std::string& path);
// The "NAME=value" entries of an environment, for a child process.
std::vector<std::string> environmentEntries(const std::map<std::string, std::string>& variables);

// Whether the signed-in account changed over a setup check (an account that appeared or
// went counts; none before and after does not).
enum class SetupAccount { Same, Changed };

// Sessions whose agent process runs, and the working ones among them.
struct SessionCounts {
  int running = 0;
  int busy = 0;
  bool operator==(const SessionCounts&) const = default;
};

// What the hub asks of the node's other areas while it launches and watches its sessions.
// Each answer given here is the one when no area answers, so a test overrides only what
// it looks at. An implementation that reaches an area the node may drop first holds it
// weakly and answers the default once it is gone.
class SessionHubAsks {
 public:
  virtual ~SessionHubAsks() = default;
  // The agent's path the owner chose in the node's settings: tried when none is
  // configured, before the usual places.
  virtual std::optional<std::string> chosenClaudePath() const { return std::nullopt; }
  // The node's port, where the agent's hooks and tools reach it.
  virtual std::uint16_t port() const { return 0; }
  // The owner's defaults for a launch (model, permission mode, effort, bypass); a
  // session's own model and effort win over them. None: the agent's own defaults.
  virtual core::SessionDefaults sessionDefaults() const { return {}; }
  // The text appended to a launching agent's system prompt; none: nothing is appended.
  virtual std::optional<std::string> systemPrompt(const core::WorkspaceSession&) const {
    return std::nullopt;
  }
  // The permission mode a session launches in when none was kept for it (a session
  // another PC opened); none: the owner's default.
  virtual std::optional<core::PermissionMode> launchMode(const base::Uuid&) const {
    return std::nullopt;
  }
  // Whether someone looks at the session (an owner client or a share guest): its
  // transcript is then read at the fastest interval, so the chat stays live.
  virtual bool isViewed(const base::Uuid&) const { return false; }
};

// What the hub tells the node's other areas, on its executor. Each default does nothing.
class SessionHubEvents {
 public:
  virtual ~SessionHubEvents() = default;
  // A session host was added (the node's tick loop wakes for it).
  virtual void sessionsChanged() {}
  // A transcript read changed a session's model (task lists follow it).
  virtual void transcriptShown(const base::Uuid&) {}
  // Asked first when a session's current agent process ended (code -1 when it gave none):
  // true when it launched the agent again, and the exit is then not recorded.
  virtual bool agentExited(const base::Uuid&, SessionHost&, int /*code*/) { return false; }
  // A session's agent process ended and was not launched again (the session stays hosted).
  virtual void agentEnded(const base::Uuid&) {}
  // The agent session id a session left for a new one (it stays the node's).
  virtual void claudeSessionRetired(const base::Uuid&) {}
  // A setup check wrote its answers.
  virtual void setupChecked(SetupAccount) {}
  // Before a session leaves the list (closed, or its workspace removed).
  virtual void sessionClosing(const core::WorkspaceSession&) {}
};

class SessionHub : public std::enable_shared_from_this<SessionHub> {
 public:
  struct Services {
    base::Executor& executor;
    base::BlockingPool& pool;
    platform::LogLines log;
    PublishSchedule& marks;
    TerminalRegistry& terminals;  // the fast path's list, rebuilt by syncTerminals
    // Terminals are watched on it (see kit::Terminal); it outlives the hub and its
    // terminals.
    http::IoReactor& reactor;
    platform::ProcessSpawner& spawner;
    std::filesystem::path dataDirectory;
    std::filesystem::path settingsDirectory;  // this run's per-launch settings files
    std::filesystem::path claudeProjects;     // the agent's transcripts
    std::optional<std::string> claudePath;    // configured: the only place tried
    std::map<std::string, std::string> environment;
    std::pair<int, int> terminalSize{120, 40};
    std::string runSecret;  // hook tokens are derived from it per session
    // What a launch asks of the node's other areas; none: every answer is the default.
    std::shared_ptr<SessionHubAsks> asks = {};
    // What the hub tells the node's other areas; none: nobody hears it.
    std::shared_ptr<SessionHubEvents> events = {};
    using Account = SetupAccount;
  };

  // Poll intervals of the transcript watch and how long a change keeps it busy.
  static constexpr std::chrono::milliseconds kPollViewed{150};
  static constexpr std::chrono::milliseconds kPollBusy{500};
  static constexpr std::chrono::milliseconds kPollIdle{3000};
  // After a turn's end whose reply the transcript did not hold yet (the agent may write its
  // last lines just after the Stop hook): read this often, for at most kReplyWatch.
  static constexpr std::chrono::milliseconds kPollReply{10};
  static constexpr std::chrono::milliseconds kReplyWatch{1000};
  // How long after a read found no transcript a hook may look for it again.
  static constexpr std::chrono::milliseconds kMissingTranscriptRetry{500};
  // The most a hook reads of its transcript on its own thread, and only from the page
  // cache: as much as a hook body parsed there. More is read on the pool.
  static constexpr std::uint64_t kHookReadBytes = 65536;
  static constexpr double kBusyWindow = 10;
  static constexpr double kSetupTimeout = 20;
  static constexpr double kVersionTimeout = 10;
  static constexpr std::chrono::milliseconds kStopWait{3000};

  static inline const std::string kNoClaude =
      "claude를 찾지 못했어요. 이 기기에 Claude Code를 설치해 주세요.";
  static inline const std::string kNotAFolder = "폴더가 아니에요: ";

  static std::shared_ptr<SessionHub> create(Services services);
  // As the node has it: while a change of the list that clients see waits for its write,
  // the marks hold the published state (`holdsState`), so that what they are shown is on disk.
  static std::shared_ptr<SessionHub> createHoldingState(Services services);
  ~SessionHub();

  // ---- node start and stop ----
  // Loads workspaces.json (a damaged file is moved aside with an ERROR line), starts
  // every workspace, then awaits the setup check, which launches the sessions.
  base::Task<void> start();
  // Ends every session's process group (2 s grace) and waits at most 3 s for them.
  base::Task<void> stop();

  // ---- lookups (the client and hook routes use these) ----
  SessionHost* host(const base::Uuid& sessionID);
  // Hook, status-line and tool calls name the session's route, which is its id.
  SessionHost* hostForRoute(const base::Uuid& routeID) { return host(routeID); }
  // The host whose entry has that agent session id (hook payloads carry it).
  SessionHost* hostForAgentSession(const base::Uuid& claudeSessionID);
  const std::map<base::Uuid, std::unique_ptr<SessionHost>>& hosts() const { return hosts_; }
  // The hosted sessions' ids, in order: a copy, for passes whose steps may end a host.
  std::vector<base::Uuid> hostedIDs() const;
  // The node tick's pass over the hosts: every hosted terminal's screen (stand-ins aside) is
  // drawn once on the pool, and between beginPass and endPass each host answers from that one
  // drawing (SessionHost::PassScreen). Rendering a streaming agent's screen and reading its
  // prompts on the actor, as often as the rows looked, held it for about 15 ms a second with
  // twenty agents streaming. The hub is not held across the draw.
  static base::Task<std::vector<SessionHost::PassScreen>> drawPass(std::weak_ptr<SessionHub> hub);
  void beginPass(std::vector<SessionHost::PassScreen> screens);
  void endPass();
  // The last keystroke into the session's terminal (the registry's).
  std::optional<base::Date> lastKeystroke(const base::Uuid& sessionID) const {
    return services_.terminals.lastInput(sessionID);
  }
  const core::WorkspaceList& list() const { return list_; }
  // Whether a change of the list that clients see waits for its write of workspaces.json:
  // the published state is held meanwhile, so what a client is shown is on disk (the state
  // goes out when the write ends).
  bool holdsState() const { return shownGeneration_ > writtenGeneration_; }
  const std::map<base::Uuid, std::string>& branches() const { return branches_; }
  // The working folder of the workspace holding the session, with links resolved once known;
  // nothing when no workspace holds it.
  std::optional<std::string> sessionFolder(const base::Uuid& sessionID) const;

  // ---- workspaces and sessions ----
  // The error text for the client ("폴더가 아니에요: " + path), or nothing on success
  // (also when the folder is a workspace already).
  base::Task<std::optional<std::string>> addWorkspace(std::string folder,
                                                      std::optional<std::string> title);
  void removeWorkspace(const base::Uuid& workspaceID);
  void addSession(const base::Uuid& workspaceID, const std::optional<std::string>& title);
  void closeSession(const base::Uuid& sessionID);
  void renameSession(const base::Uuid& sessionID, const std::optional<std::string>& title);
  void startWorkspace(const core::Workspace& workspace);
  void startSession(const core::WorkspaceSession& session, const core::Workspace& workspace);
  // An agent conversation that ran outside the node becomes a node session carrying its
  // session id, in `workspaceID` or else in a new workspace of `folder`, and starts (the
  // launch resumes it, its transcript existing). The new session's and its workspace's ids;
  // nothing when no workspace could take it (the list then unchanged).
  std::optional<std::pair<base::Uuid, base::Uuid>> adoptOutsideSession(
      const std::string& folder, const std::optional<base::Uuid>& workspaceID,
      const base::Uuid& claudeSessionID, const std::optional<std::string>& title);
  // A session another PC opened: in the workspace of exactly that folder, else in a new
  // workspace of the folder, marked with who opened it and its model; saved and started.
  // Nothing when no entry could be made (the list then unchanged and nothing saved).
  std::optional<core::WorkspaceSession> addDelegated(const std::string& folder,
                                                     const std::optional<std::string>& title,
                                                     const std::optional<std::string>& model,
                                                     const core::SessionOrigin& origin);
  void stopSession(const base::Uuid& sessionID);
  // Told when a session's host ends: the session stopped, a new start replaced it, or the
  // hub went. An area that keeps a part of its own for the session drops it here (and
  // answers what it still owes). Listeners run in the order they were added, after the
  // host's process was told to end and before the host itself goes.
  using SessionEnded = std::function<void(const base::Uuid& sessionID)>;
  void onSessionEnded(SessionEnded listener) { endedListeners_.push_back(std::move(listener)); }
  // Told when a session's host took a new agent process (each launch, right after the host
  // reset its own per-process state): an area resets what it keeps per process. Listeners
  // run in the order they were added.
  using ProcessStarted = std::function<void(const base::Uuid& sessionID)>;
  void onProcessStarted(ProcessStarted listener) {
    startedListeners_.push_back(std::move(listener));
  }
  // Merges an imported list into the node's, starts the workspaces and sessions it did not
  // have (a session is launched when the agent is ready) and saves when anything is new.
  // Returns how many workspaces and sessions are new.
  std::pair<std::int64_t, std::int64_t> importWorkspaces(const core::WorkspaceList& imported);
  void refreshBranch(const core::Workspace& workspace);
  // Stores the model and effort given for the session (absent ones stay) and saves the
  // list; `saved` gets the write's error text, or nothing once it is on disk.
  using Saved = std::function<void(std::optional<std::string> error)>;
  void choose(const base::Uuid& sessionID, const std::optional<std::string>& model,
              const std::optional<std::string>& effort, Saved saved);
  // Hooks: the agent moved on to another session id of its own (the list is saved).
  void adoptClaudeSession(const base::Uuid& sessionID, const base::Uuid& claudeSessionID);
  // Hooks: the agent's own name for the session, as a title that is not the user's.
  void retitleFromAgent(const base::Uuid& sessionID, const std::string& name);

  // ---- the agent ----
  // Launches the agent for the session (the previous process is ended). Returns at once;
  // the launch runs as a task. Failures show as the session's launch error or exit.
  void startClaude(const base::Uuid& sessionID);
  // The same for a restart that keeps the session's permission mode: `mode` replaces the
  // owner's default one (none: the agent's own default).
  struct KeptMode {
    std::optional<core::PermissionMode> mode;
  };
  void startClaude(const base::Uuid& sessionID, KeptMode kept);
  // Stores the session's pending switches in its entry (the launch passes them) and
  // forgets them. Called by the launch.
  void settlePendingSwitches(const base::Uuid& sessionID);
  // The configured path when it is executable (then nothing else is tried), else the path
  // chosen in the settings by the same rule, else the first executable candidate. Reads the
  // file system.
  std::optional<std::string> locateClaude() const;
  // The path the owner chose in the settings; nothing when none is chosen.
  std::optional<std::string> chosenClaudePath() const;
  base::Task<void> checkSetup();
  core::ClaudeSetup setup() const { return setup_; }
  const std::optional<std::string>& claudePath() const { return claudePath_; }
  const std::optional<core::ClaudeAuthStatus>& auth() const { return auth_; }
  const std::optional<std::string>& claudeVersion() const { return claudeVersion_; }
  // The node read the installed version again and found another one.
  void noteClaudeVersion(std::string version) {
    claudeVersion_ = std::move(version);
    services_.marks.markState();
  }

  // ---- transcripts ----
  void follow(const base::Uuid& sessionID, const std::string& path);
  void quickenTranscriptWatch(const base::Uuid& sessionID);
  // A hook's read: nothing when the followed file has not changed since the last read;
  // what it gained read at once when the page cache holds it, else read on the pool.
  void readTranscriptNow(const base::Uuid& sessionID);
  // The main agent's turn ended naming its reply (the hook's `lastMessage`): while the chat
  // does not hold that reply, the transcript is read every kPollReply (for at most
  // kReplyWatch), and a reply read after the turn's end was published goes out at once.
  void awaitTurnReply(const base::Uuid& sessionID);
  std::chrono::milliseconds transcriptPollInterval(const base::Uuid& sessionID, base::Date now);

  // ---- the tick's session rows ----
  // Nudges each session whose status line has not come 2-60 s after its launch (at most
  // every 3 s; never while the folder-trust dialog is on its screen).
  void nudgeQuietSessions(base::Date now);

  // ---- terminals: shells and the setup terminal ----
  enum class SetupAction { Install, Login, LoginConsole, Logout, Recheck };
  static inline const std::string kNoWorkspace = "그 워크스페이스가 없어요";
  static inline const std::string kSetupNoClaude = "claude를 찾지 못했어요. 먼저 설치해 주세요.";
  // Rebuilds the registry from the sessions, the shells and the setup terminal.
  void syncTerminals();
  // A login shell in the workspace's folder; the client's error text, or nothing.
  std::optional<std::string> openShell(const base::Uuid& workspaceID);
  // A login shell in the user's home folder, in no workspace.
  void openMachineShell();
  void closeShell(const base::Uuid& shellID);
  void closeShells(const base::Uuid& workspaceID);
  void closeAllShells();
  const std::vector<TerminalHost>& shells() const { return shells_; }
  // Opens the setup terminal for the action (a re-check opens none); the client's error
  // text, or nothing. When its process ends the setup is checked again, and a ready
  // agent closes it.
  std::optional<std::string> runSetup(SetupAction action);
  const std::optional<TerminalHost>& setupTerminal() const { return setupHost_; }

  // Running sessions (an agent process, not exited) and the busy ones among them: working,
  // waiting on a permission or a card on the agent's screen, sent a text less than kBusyAfterSend seconds before `now`, or
  // with background tasks running.
  static constexpr double kBusyAfterSend = 3;
  // `cardShown`: whether the session shows a card of a prompt on its terminal (the prompts').
  SessionCounts sessionCounts(base::Date now, const std::function<bool(const base::Uuid&)>& cardShown) const;

 private:
  explicit SessionHub(Services services);
  base::Date now() const;
  // `shown`: the change is one clients see in the state (not only the agent's own id).
  void saveList(Saved saved = nullptr, bool shown = true);
  void spawnLaunch(const base::Uuid& sessionID, std::optional<KeptMode> kept);
  base::Task<void> launch(base::Uuid sessionID, std::optional<KeptMode> kept);
  void claudeExited(const base::Uuid& sessionID, const std::weak_ptr<SessionTerminal>& which,
                    std::optional<int> code);
  static base::Task<void> watchTranscript(std::weak_ptr<SessionHub> weak, base::Uuid sessionID);
  static base::Task<void> readTranscript(std::weak_ptr<SessionHub> weak, base::Uuid sessionID,
                                         std::optional<std::string> path);
  void show(core::TranscriptBatch batch, const base::Uuid& sessionID, SessionHost& host);
  // What the transcript's held file gained, read here with no wait on the disk; false when
  // only a read on the pool can tell.
  bool readCachedHere(const base::Uuid& sessionID, SessionHost& host);
  void launchWaiting();
  void startShell(std::optional<base::Uuid> workspaceID, std::string directory);
  void shellExited(const base::Uuid& shellID, const std::weak_ptr<SessionTerminal>& which);
  void setupExited(const base::Uuid& setupID);
  // Starts a created terminal on the pool; a failure is logged and reported as its exit.
  static base::Task<void> checkSetup(std::weak_ptr<SessionHub> weak);
  void startInBackground(std::shared_ptr<SessionTerminal> terminal, base::Uuid id,
                         platform::PtySpec spec);
  // What the hub's terminals run on: its reactor, spawner and pool; exits come to its
  // executor; a failed start's ERROR line goes to its log.
  Terminal::Services terminalServices() const;
  // The exit handler of a terminal: `then` runs on the hub's executor if the hub lives.
  SessionTerminal::ExitHandler onHubExecutor(
      std::function<void(SessionHub&, std::optional<int>)> then);
  void retire(const std::shared_ptr<SessionTerminal>& terminal);

  Services services_;
  core::WorkspaceList list_ = core::WorkspaceList::empty();
  std::map<base::Uuid, std::unique_ptr<SessionHost>> hosts_;
  std::vector<SessionEnded> endedListeners_;
  std::vector<ProcessStarted> startedListeners_;
  void sessionEnded(const base::Uuid& sessionID);
  std::uint64_t hostSerial_ = 0;
  // Numbers each launch; a host names the one under way (`SessionHost::launching_`).
  std::uint64_t launchTickets_ = 0;
  // Terminals of stopped or replaced launches, kept until their process has ended so
  // that no exit ever waits for the actor (nor the actor for an exit).
  std::vector<std::shared_ptr<SessionTerminal>> retired_;
  std::vector<TerminalHost> shells_;
  // Every terminal's child in a container of its own: a session's, shell's or the setup
  // terminal's processes end with it, also those that left its process group.
  std::shared_ptr<platform::ProcessContainment> containment_ =
      platform::ProcessContainment::create();
  std::optional<TerminalHost> setupHost_;
  std::map<base::Uuid, std::string> branches_;
  std::map<std::string, std::string> realFolders_;
  std::set<std::string> resolvingFolders_;
  core::ClaudeSetup setup_ = core::ClaudeSetup::Checking;
  std::optional<std::string> claudePath_;
  std::optional<core::ClaudeAuthStatus> auth_;
  std::optional<std::string> claudeVersion_;
  std::optional<base::Date> claudeVersionCheckedAt_;
  // Overlapping checks: only the newest writes its answers.
  std::uint64_t setupGeneration_ = 0;
  // Saves go out one at a time, always with the newest list.
  bool saving_ = false;
  bool saveAgain_ = false;
  // Told after the write that holds their change: waiting for the next write, in it.
  std::vector<Saved> saveWaiters_;
  std::vector<Saved> writingWaiters_;
  base::Waiters<int> saveEnded_;  // a write of the list ended (a stop waits for the last)
  // Each change of the list is a generation; the state is held while the last one clients
  // see is ahead of the last one written (or failed).
  std::uint64_t listGeneration_ = 0;
  std::uint64_t shownGeneration_ = 0;
  std::uint64_t writingGeneration_ = 0;
  std::uint64_t writtenGeneration_ = 0;
  bool stopped_ = false;
};

}  // namespace varnel::kit
