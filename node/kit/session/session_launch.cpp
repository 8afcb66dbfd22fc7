// The agent's launch in a session and the setup check.
#include "node/kit/session/session_hub.h"


#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/async/sleep.h"
#include "node/core/launch/claude_locator.h"
#include "node/core/launch/hook_token.h"
#include "node/core/launch/launch_config.h"
#include "node/core/terminal/folder_trust.h"
#include "node/core/terminal/session_defaults.h"
#include "node/core/workspace/git_head.h"
#include "platform/instance/state_files.h"
#include "node/kit/shell/shell_command.h"
#include "platform/instance/node_paths.h"
#include "platform/process/claude_command.h"
#include "platform/pty/pty_environment.h"

namespace varnel::kit {

namespace {

// An absent key gives nullopt, while a variable set to an empty string comes back as that empty
// string, so callers can tell the two apart.
std::optional<std::string> environmentValue(const std::map<std::string, std::string>& environment,
                                            const std::string& key) {
  const auto found = environment.find(key);
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

// The first path that is set decides alone, configured before chosen: if that file cannot be
// executed the result is nullopt, with no fall back to the search. With configured unset and
// chosen naming a deleted file, the answer is nullopt even when PATH holds a working one. It reads
// only its arguments, so pool threads can run it without the hub.
std::optional<std::string> locateClaudeIn(const std::optional<std::string>& configured,
                                          const std::optional<std::string>& chosen,
                                          const std::map<std::string, std::string>& environment) {
  for (const std::optional<std::string>& fixed : {configured, chosen}) {
    if (!fixed) continue;
    if (isExecutableFile(*fixed)) return fixed;
    return std::nullopt;
  }
  // Reached only when neither path is set. A missing HOME becomes an empty string here, while a
  // missing PATH stays nullopt.
  return core::ClaudeLocator::locate(environmentValue(environment, "HOME").value_or(""),
                                     environmentValue(environment, "PATH"), isExecutableFile);
}

// "2.1.348 (Claude Code)\n" -> "2.1.348 (Claude Code)".
std::optional<std::string> firstLineOf(const std::string& output) {
  // Without a newline find gives npos, and substr then takes the whole output.
  std::string line = output.substr(0, output.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  // Output whose first line is blank counts as no answer: "\r\n" is cut to "\r", trimmed to "" and
  // returned as nullopt.
  if (line.empty()) return std::nullopt;
  return line;
}

// Texts held for an agent that ended are not typed into the next one; the chat the
// caller marks shows them gone.
void logDroppedHeld(const platform::LogLines& log, const base::Uuid& sessionID, std::size_t dropped) {
  if (dropped == 0) return;
  log.info("에이전트가 끝나 붙잡아 둔 글 " + std::to_string(dropped) + "개를 치지 않고 뺐어요 (세션 " +
           sessionID.text().substr(0, 8) + ")");
}

// What the pool job hands back to launch. Without an executable the other fields stay empty; with
// one, either settingsError or settingsPath is set, never both. launch therefore has to test
// executable and settingsError before it dereferences settingsPath.
struct LaunchPreparation {
  std::optional<std::string> executable;
  std::optional<std::string> settingsPath;
  std::optional<std::string> settingsError;
  std::optional<std::string> transcript;
};

}  // namespace

// ---- the agent ----

std::optional<std::string> SessionHub::chosenClaudePath() const {
  return services_.asks->chosenClaudePath();
}

// Searches on the calling thread and leaves claudePath_ as it is; launch and checkSetup do the
// same search on the pool.
std::optional<std::string> SessionHub::locateClaude() const {
  return locateClaudeIn(services_.claudePath, chosenClaudePath(), services_.environment);
}

void SessionHub::startClaude(const base::Uuid& sessionID) {
  if (stopped_) return;
  spawnLaunch(sessionID, std::nullopt);
}

// A kept mode outranks both the session defaults and launchMode, which is then not asked at all.
void SessionHub::startClaude(const base::Uuid& sessionID, KeptMode kept) {
  if (stopped_) return;
  spawnLaunch(sessionID, kept);
}

// The launch starts only while the hub lives: its first steps read the hub before it holds
// it weakly.
void SessionHub::spawnLaunch(const base::Uuid& sessionID, std::optional<KeptMode> kept) {
  base::spawn(services_.executor, "launch",
              [weak = weak_from_this(), sessionID, kept]() -> base::Task<void> {
                auto hub = weak.lock();
                if (!hub) co_return;
                base::Task<void> launching = hub->launch(sessionID, kept);
                // The strong reference goes before the wait, so this frame does not keep the hub
                // alive for as long as the launch takes.
                hub.reset();
                co_await std::move(launching);
              });
}

// Works in stretches split by two waits on the pool: the first finds the executable, settings and
// transcript, the second starts the process. The hub is locked anew after each wait, since it may
// have gone meanwhile, and the host is looked up again before anything is written to it.
base::Task<void> SessionHub::launch(base::Uuid sessionID, std::optional<KeptMode> kept) {
  // Runs as a root: from here on the hub is reached through `weak` only.
  std::weak_ptr<SessionHub> weak = weak_from_this();
  // Comes before the list is read, so that the entry already carries a model or effort asked for
  // while the last process ran.
  settlePendingSwitches(sessionID);
  std::optional<core::WorkspaceSession> entry = list_.session(sessionID);
  std::optional<core::Workspace> workspace = list_.workspace(sessionID);
  SessionHost* launching = host(sessionID);
  if (!launching || !entry || !workspace) co_return;
  // A session started again meanwhile gets a new host with its own launch, and a launch asked
  // for meanwhile takes over this one: this one must not start a second agent there only to
  // have it replaced.
  const std::uint64_t hostSerial = launching->serial();
  // The newest ticket wins. If launch A holds 7 and launch B is asked for while A waits, B writes
  // 8 into launching_; A comes back, sees 8 instead of 7 and leaves, and B goes on. Zero means
  // that no launch is under way, which launchWaiting relies on.
  const std::uint64_t ticket = ++launchTickets_;
  launching->launching_ = ticket;

  const std::uint16_t port = services_.asks->port();
  auto settings = core::LaunchConfig::settingsJSON(port, sessionID, true, std::nullopt,
                                                   std::nullopt);
  // The mapped path serves the transcript search only; the process itself still starts in the
  // workspace's own folderPath. A folder without an entry in the map is searched under its own
  // path.
  const auto real = realFolders_.find(workspace->folderPath);
  const std::string folder = real == realFolders_.end() ? workspace->folderPath : real->second;
  // The job gets its own copies and never touches the hub, which may change or be destroyed while
  // the job runs.
  auto prepare = base::offThread(
      services_.pool,
      [cached = claudePath_, configured = services_.claudePath, chosen = chosenClaudePath(),
       environment = services_.environment, settings = std::move(settings),
       paths = platform::NodePaths{services_.dataDirectory, {}, services_.settingsDirectory,
                                   services_.claudeProjects},
       sessionID, agentSession = entry->claudeSessionID, folder] {
        LaunchPreparation out;
        out.executable = cached ? cached : locateClaudeIn(configured, chosen, environment);
        if (!out.executable) return out;
        if (settings.isError()) {
          out.settingsError = settings.error().message;
          return out;
        }
        auto written = paths.writeSettings(settings.value(), sessionID);
        if (written.isError())
          out.settingsError = written.error().text();
        else
          out.settingsPath = written.value().string();
        out.transcript = core::TranscriptLocator::find(
            agentSession, paths.claudeProjects.string(), folder);
        return out;
      });
  LaunchPreparation prepared = co_await prepare;
  auto hub = weak.lock();
  // A hub that is still alive may have been stopped during the wait, and then no agent may start.
  if (!hub || hub->stopped_) co_return;
  SessionHost* h = hub->host(sessionID);
  // Read again because the session may have been removed or given other choices during the wait.
  // The workspace is still the copy taken before it.
  entry = hub->list_.session(sessionID);
  // launching_ is left alone on this way out, as it may belong to a newer launch.
  if (!h || h->serial() != hostSerial || h->launching_ != ticket) co_return;
  // Cleared before the failure branches, so that a failed launch does not leave the host looking
  // busy and launchWaiting can try it again.
  h->launching_ = 0;
  if (!entry) co_return;
  // A host left without a terminal here is picked up by launchWaiting once a setup check ends in
  // Ready.
  if (!prepared.executable) {
    h->failLaunch(kNoClaude);
    hub->services_.marks.markSession(sessionID);
    co_return;
  }
  if (prepared.settingsError) {
    hub->services_.log.error("claude 실행 준비 실패 (" + sessionID.text() +
                             "): " + *prepared.settingsError);
    h->failLaunch("claude 실행 준비에 실패했어요: " + *prepared.settingsError);
    hub->services_.marks.markSession(sessionID);
    co_return;
  }
  // The mode depends on what is on disk: whether a transcript was found for the entry's
  // claudeSessionID, not whether this hub ran the session before.
  const core::LaunchConfig::Mode mode =
      core::LaunchConfig::modeForSession(prepared.transcript.has_value());
  // Later sources override earlier ones: the defaults, then the session's own model and effort.
  // The permission mode comes from kept if given, else from launchMode, else from the defaults.
  core::SessionDefaults defaults = hub->services_.asks->sessionDefaults();
  if (entry->model) defaults.model = entry->model;
  if (entry->effort) defaults.effort = core::EffortLevels::fromRawValue(*entry->effort);
  if (kept) {
    defaults.permissionMode = kept->mode;
  } else if (auto asked = hub->services_.asks->launchMode(sessionID)) {
    // A session another PC opened asking to bypass permission prompts, while this PC allows it.
    defaults.permissionMode = asked;
    // This can only widen the allowance: true stays true, and false becomes true only when the
    // asked mode is BypassPermissions.
    defaults.allowBypassPermissions = defaults.allowBypassPermissions || *asked == core::PermissionMode::BypassPermissions;
  }
  std::optional<core::LaunchConfig::VarnelTools> tools;
  // A failure to build this JSON does not stop the launch; tools stays nullopt and the agent
  // starts without them.
  if (auto mcp = core::LaunchConfig::mcpConfigJSON(port, sessionID, std::nullopt); mcp.isOk())
    tools = core::LaunchConfig::VarnelTools{
        mcp.value(), hub->services_.asks->systemPrompt(*entry)};
  const core::LaunchConfig config = core::LaunchConfig::make(
      *prepared.executable, entry->claudeSessionID, mode, *prepared.settingsPath,
      core::HookToken::forRoute(hub->services_.runSecret, sessionID), hub->services_.environment,
      defaults.arguments(), tools, {});
  h->launchedWithBypass_ = defaults.allowBypassPermissions;

  auto terminal = SessionTerminal::create(hub->services_.terminalSize.first,
                                          hub->services_.terminalSize.second);
  // The terminal is named weakly so that the handler (which it holds) never keeps it alive.
  terminal->onExit(hub->onHubExecutor(
      [sessionID, which = std::weak_ptr<SessionTerminal>(terminal)](SessionHub& owner,
                                                                    std::optional<int> code) {
        owner.claudeExited(sessionID, which, code);
      }));
  // Has to come before attach, while the host still names the old terminal. If its process is
  // running, retired_ keeps the object until its exit arrives.
  hub->retire(h->terminal());
  logDroppedHeld(hub->services_.log, sessionID, h->attach(terminal, hub->now()));
  for (const auto& listener : hub->startedListeners_) listener(sessionID);
  hub->syncTerminals();  // the fast path knows the new process before it starts
  hub->services_.marks.markSession(sessionID);

  platform::PtySpec spec{.program = config.executable,
                         .arguments = config.arguments,
                         .environment = platform::PtyEnvironment::merged(
                             {}, environmentEntries(config.environment),
                             platform::PtyEnvironment::utf8Locale()),
                         .directory = workspace->folderPath};
  // Taken while the hub is held, because the start below runs after the hub has been let go.
  const Terminal::Services services = hub->terminalServices();
  base::BlockingPool& pool = hub->services_.pool;
  hub.reset();
  // A failed start logs its ERROR line and reports an exit, which claudeExited takes.
  auto starting = base::offThread(pool, [terminal, spec = std::move(spec), services, sessionID] {
    // The job owns a strong reference, so the terminal lasts through its start even if the host
    // drops it meanwhile.
    return terminal->start(services, sessionID, spec).isOk();
  });
  const bool started = co_await starting;
  hub = weak.lock();
  if (!hub) co_return;
  // A session without a transcript has nothing to follow yet; readTranscript looks for its file
  // once the terminal has started.
  if (started && prepared.transcript) hub->follow(sessionID, *prepared.transcript);
  hub->services_.marks.markSession(sessionID);
}

void SessionHub::settlePendingSwitches(const base::Uuid& sessionID) {
  SessionHost* h = host(sessionID);
  // The list is checked before takeSwitches, so that requests are not taken off the host when
  // there is no entry to write them to.
  if (!h || h->switches().pending().empty() || !list_.session(sessionID)) return;
  // The new process starts with the asked-for values on its command line.
  const core::SessionSwitches asked = h->takeSwitches();
  // Each round passes one value and nullopt for the other: a pending Model "x" calls choosing(id,
  // "x", nullopt), and any other kind goes in as the effort. choosing returns the changed list, so
  // its result must be assigned.
  for (const auto& [kind, pending] : asked.pending()) {
    const bool model = kind == core::SessionSwitches::Kind::Model;
    list_ = list_.choosing(sessionID, model ? std::optional(pending.value) : std::nullopt,
                           model ? std::nullopt : std::optional(pending.value));
  }
  saveList();
  services_.marks.markState();
}

// Arrives through onHubExecutor, possibly long after the host moved on. After a restart from
// terminal A to B, the exit of A removes A from retired_ and then stops, because the host's
// terminal is B; B's state stays untouched.
void SessionHub::claudeExited(const base::Uuid& sessionID,
                              const std::weak_ptr<SessionTerminal>& which,
                              std::optional<int> code) {
  const std::shared_ptr<SessionTerminal> ended = which.lock();
  std::erase_if(retired_, [&](const std::shared_ptr<SessionTerminal>& t) {
    return t == ended || (t->started() && !t->running());
  });
  SessionHost* h = host(sessionID);
  if (!h || !ended || h->terminal() != ended) return;  // a replaced process ended later
  // True means the exit was dealt with there: the ProcessExited signal, the dropping of held texts
  // and agentEnded are all skipped. A missing exit code is passed on as -1.
  if (services_.events->agentExited(sessionID, *h, code.value_or(-1))) {
    services_.marks.markSession(sessionID);
    return;
  }
  h->apply(core::SessionSignal::ProcessExited{code.value_or(-1)}, now());
  logDroppedHeld(services_.log, sessionID, h->input().dropAllHeld());
  services_.marks.markSession(sessionID);
  services_.events->agentEnded(sessionID);
}

base::Task<void> SessionHub::checkSetup() { return checkSetup(weak_from_this()); }

// Holds the hub only between its awaits, so a check still running (a stand-in CLI that
// hangs until its timeout) never keeps a dropped hub, or the schedule it marks, alive.
base::Task<void> SessionHub::checkSetup(std::weak_ptr<SessionHub> weak) {
  auto hub = weak.lock();
  if (!hub) co_return;
  // If check 4 is still waiting when check 5 begins, current() gives check 4 a null hub from then
  // on, and it leaves without writing.
  const std::uint64_t generation = ++hub->setupGeneration_;
  // Ready stays in place during a new check, so launchWaiting is not blocked by a mere recheck.
  if (hub->setup_ != core::ClaudeSetup::Ready) hub->setup_ = core::ClaudeSetup::Checking;
  // References to what outlives the hub, taken while it is held.
  base::BlockingPool& pool = hub->services_.pool;
  platform::ProcessSpawner& spawner = hub->services_.spawner;
  // Only the newest check writes: an older one finishing last must not undo its answers.
  const auto current = [&]() -> std::shared_ptr<SessionHub> {
    auto again = weak.lock();
    return again && generation == again->setupGeneration_ ? again : nullptr;
  };
  // Copied because the hub is released before the pool job and both commands use them.
  const std::optional<std::string> configured = hub->services_.claudePath;
  const std::optional<std::string> chosen = hub->chosenClaudePath();
  const std::map<std::string, std::string> environment = hub->services_.environment;
  hub.reset();
  auto locate = base::offThread(pool, [configured, chosen, environment] {
    return locateClaudeIn(configured, chosen, environment);
  });
  std::optional<std::string> located = co_await locate;
  hub = current();
  if (!hub) co_return;
  // Written even when nothing was found, so that launch does not go on using a path from an
  // earlier check.
  hub->claudePath_ = located;
  const std::optional<std::string> emailBefore = hub->auth_ ? hub->auth_->email : std::nullopt;
  hub->auth_.reset();
  hub->claudeVersion_.reset();
  if (located) {
    hub.reset();
    std::vector<std::string> arguments(core::ClaudeSetups::kAuthStatusArguments.begin(),
                                       core::ClaudeSetups::kAuthStatusArguments.end());
    auto status = co_await platform::ClaudeCommand::run(spawner, pool, *located, arguments,
                                                        std::nullopt, kSetupTimeout, environment);
    // Asked between the two commands as well, which spares an outdated check the second one.
    if (!current()) co_return;
    const std::vector<std::string> versionArguments{"--version"};
    auto version = co_await platform::ClaudeCommand::run(spawner, pool, *located, versionArguments,
                                                         std::nullopt, kVersionTimeout, environment);
    hub = current();
    if (!hub) co_return;
    // The login status is parsed whatever the exit status was, while the version counts only with
    // exit status 0.
    if (status) hub->auth_ = core::ClaudeAuthStatus::parse(status->output);
    if (version && version->status == 0) hub->claudeVersion_ = firstLineOf(version->output);
    hub->claudeVersionCheckedAt_ = hub->now();
  }
  // With no executable both commands were skipped, so this judges an empty path and an empty
  // auth_.
  hub->setup_ = core::ClaudeSetups::evaluate(hub->claudePath_, hub->auth_);
  hub->services_.marks.markState();
  const std::optional<std::string> emailAfter = hub->auth_ ? hub->auth_->email : std::nullopt;
  // Two missing emails compare equal, so staying logged out is Same, while going from no email to
  // one is Changed.
  hub->services_.events->setupChecked(emailBefore == emailAfter ? SetupAccount::Same : SetupAccount::Changed);
  hub->launchWaiting();
}

// Starts the sessions that could not start earlier. A host that holds a terminal, running or not,
// is left alone, and so is one whose launch is under way.
void SessionHub::launchWaiting() {
  if (setup_ != core::ClaudeSetup::Ready) return;
  for (const core::Workspace& workspace : list_.workspaces)
    for (const core::WorkspaceSession& session : workspace.sessions)
      if (SessionHost* h = host(session.id); h && !h->terminal() && h->launching_ == 0)
        startClaude(session.id);
}

}  // namespace varnel::kit
