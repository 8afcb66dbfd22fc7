#include "node/kit/session/session_hub.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/async/sleep.h"
#include "node/core/launch/claude_locator.h"
#include "node/core/launch/hook_token.h"
#include "node/core/launch/launch_config.h"
#include "node/core/screen/folder_trust.h"
#include "node/core/screen/session_defaults.h"
#include "node/core/workspace/git_head.h"
#include "platform/node/state_files.h"
#include "node/kit/shell/shell_command.h"
#include "platform/node/node_paths.h"
#include "platform/process/claude_command.h"
#include "platform/pty/pty_environment.h"

namespace varnel::kit {

namespace {

using std::chrono::milliseconds;

std::optional<std::string> environmentValue(const std::map<std::string, std::string>& environment,
                                            const std::string& key) {
  const auto found = environment.find(key);
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> locateClaudeIn(const std::optional<std::string>& configured,
                                          const std::map<std::string, std::string>& environment) {
  if (configured) {
    if (isExecutableFile(*configured)) return configured;
    return std::nullopt;
  }
  return core::ClaudeLocator::locate(environmentValue(environment, "HOME").value_or(""),
                                     environmentValue(environment, "PATH"), isExecutableFile);
}

// "2.1.348 (Claude Code)\n" -> "2.1.348 (Claude Code)".
std::optional<std::string> firstLineOf(const std::string& output) {
  std::string line = output.substr(0, output.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

std::vector<std::string> environmentEntries(const std::map<std::string, std::string>& variables) {
  std::vector<std::string> out;
  out.reserve(variables.size());
  for (const auto& [name, value] : variables) out.push_back(name + "=" + value);
  return out;
}

struct LaunchPreparation {
  std::optional<std::string> executable;
  std::optional<std::string> settingsPath;
  std::optional<std::string> settingsError;
  std::optional<std::string> transcript;
};

struct TranscriptReadResult {
  std::optional<std::string> located;
  std::optional<core::TranscriptBatch> batch;
};

struct BranchAnswer {
  std::optional<std::string> branch;
  std::optional<std::string> realFolder;
};

// The tasks below are roots that may outlive the hub: each holds it weakly and looks
// it (and its session) up again after every wait.

base::Task<void> saveWorkspaces(std::weak_ptr<SessionHub> weak, base::BlockingPool& pool,
                                std::filesystem::path file, platform::LogLines log,
                                std::function<std::optional<std::string>()> next,
                                std::function<void(std::optional<std::string>)> written) {
  while (true) {
    std::optional<std::string> bytes = next();
    if (!bytes) co_return;
    auto write = base::offThread(pool, [file, bytes = std::move(*bytes)] {
      return platform::replaceStateFile(file, bytes, platform::FileSecrecy::Shared);
    });
    auto result = co_await write;
    std::optional<std::string> error;
    if (result.isError()) {
      error = result.error().text();
      log.error("workspaces.json을 쓰지 못했어요: " + *error);
    }
    written(error);
    if (weak.expired()) co_return;
  }
}

}  // namespace

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::shared_ptr<SessionHub> SessionHub::create(Services services) {
  return std::shared_ptr<SessionHub>(new SessionHub(std::move(services)));
}

SessionHub::SessionHub(Services services) : services_(std::move(services)) {}

SessionHub::~SessionHub() {
  for (auto& [id, host] : hosts_) host->terminate();
}

base::Date SessionHub::now() const {
  const auto wall = services_.executor.clock().wallNow();
  return base::Date::fromSecondsSince1970(
      std::chrono::duration<double>(wall.time_since_epoch()).count());
}

// ---- start and stop ----

base::Task<void> SessionHub::start() {
  const std::filesystem::path file =
      services_.dataDirectory / std::string(core::WorkspaceList::kFileName);
  const auto wallNow = services_.executor.clock().wallNow();
  auto load = base::offThread(services_.pool, [file, wallNow, log = services_.log] {
    auto read = platform::readStateFile(file);
    if (read.isError()) {
      log.error("workspaces.json을 읽지 못했어요: " + read.error().text());
      return core::WorkspaceList::empty();
    }
    if (!read.value()) return core::WorkspaceList::empty();
    auto decoded = core::WorkspaceList::decode(*read.value());
    if (decoded.isOk()) return decoded.releaseValue();
    // The list is the user's sessions: keep the damaged file for a person to look at.
    auto moved = platform::renameBroken(file, wallNow);
    if (moved.isOk())
      log.error("workspaces.json을 읽지 못해 " + moved.value().filename().string() +
                "로 옮겼어요: " + decoded.error().description());
    else
      log.error("workspaces.json을 읽지 못했어요: " + moved.error().text());
    return core::WorkspaceList::empty();
  });
  list_ = co_await load;
  for (const core::Workspace& workspace : list_.workspaces) startWorkspace(workspace);
  co_await checkSetup();
}

base::Task<void> SessionHub::stop() {
  stopped_ = true;
  for (auto& [id, host] : hosts_) host->terminate();
  for (const TerminalHost& shell : shells_) shell.terminal->terminate(SessionHost::kTerminateGrace);
  if (setupHost_) setupHost_->terminal->terminate(SessionHost::kTerminateGrace);
  const auto deadline = services_.executor.clock().steadyNow() + kStopWait;
  while (services_.executor.clock().steadyNow() < deadline) {
    const bool anyRunning = std::any_of(hosts_.begin(), hosts_.end(), [](const auto& entry) {
      return entry.second->terminal && entry.second->terminal->running();
    });
    const bool anyRetired = std::any_of(retired_.begin(), retired_.end(),
                                        [](const auto& terminal) { return terminal->running(); });
    const bool anyShell = std::any_of(shells_.begin(), shells_.end(), [](const auto& shell) {
      return shell.terminal->running();
    });
    if (!anyRunning && !anyRetired && !anyShell) break;
    co_await base::sleepFor(milliseconds(20));
  }
}

// ---- lookups ----

SessionHost* SessionHub::host(const base::Uuid& sessionID) {
  const auto found = hosts_.find(sessionID);
  return found == hosts_.end() ? nullptr : found->second.get();
}

SessionHost* SessionHub::hostForAgentSession(const base::Uuid& claudeSessionID) {
  for (const core::Workspace& workspace : list_.workspaces)
    for (const core::WorkspaceSession& session : workspace.sessions)
      if (session.claudeSessionID == claudeSessionID) return host(session.id);
  return nullptr;
}

SessionHost* SessionHub::hostForProcess(pid_t pid) {
  if (pid <= 0) return nullptr;
  for (auto& [id, host] : hosts_)
    if (host->terminal && host->terminal->pid() == pid) return host.get();
  return nullptr;
}

std::pair<int, int> SessionHub::sessionCounts() const {
  int running = 0, busy = 0;
  for (const auto& [id, host] : hosts_) {
    if (!host->terminal || !host->terminal->running()) continue;
    ++running;
    if (std::holds_alternative<core::SessionState::Phase::Working>(
            host->core.state().phase.value))
      ++busy;
  }
  return {running, busy};
}

// ---- workspaces and sessions ----

void SessionHub::saveList(Saved saved) {
  if (saved) saveWaiters_.push_back(std::move(saved));
  if (saving_) {
    saveAgain_ = true;
    return;
  }
  saving_ = true;
  saveAgain_ = true;
  std::weak_ptr<SessionHub> weak = weak_from_this();
  base::spawn(services_.executor,
              saveWorkspaces(weak, services_.pool,
                             services_.dataDirectory / std::string(core::WorkspaceList::kFileName),
                             services_.log, [weak]() -> std::optional<std::string> {
                               auto hub = weak.lock();
                               if (!hub) return std::nullopt;
                               if (!hub->saveAgain_) {
                                 hub->saving_ = false;
                                 return std::nullopt;
                               }
                               hub->saveAgain_ = false;
                               hub->writingWaiters_ = std::move(hub->saveWaiters_);
                               hub->saveWaiters_.clear();
                               return hub->list_.encoded();
                             },
                             [weak](std::optional<std::string> error) {
                               auto hub = weak.lock();
                               if (!hub) return;
                               std::vector<Saved> told = std::move(hub->writingWaiters_);
                               hub->writingWaiters_.clear();
                               for (Saved& waiter : told) waiter(error);
                             }));
}

void SessionHub::choose(const base::Uuid& sessionID, const std::optional<std::string>& model,
                        const std::optional<std::string>& effort, Saved saved) {
  if (!list_.session(sessionID)) {
    if (saved) saved("세션을 찾지 못했어요");
    return;
  }
  list_ = list_.choosing(sessionID, model, effort);
  saveList(std::move(saved));
  services_.marks.markState();
}

base::Task<std::optional<std::string>> SessionHub::addWorkspace(std::string folder,
                                                                std::optional<std::string> title) {
  auto check = base::offThread(services_.pool, [folder] {
    std::error_code error;
    return std::filesystem::is_directory(folder, error);
  });
  const bool isFolder = co_await check;
  if (!isFolder) co_return kNotAFolder + folder;
  std::set<base::Uuid> before;
  for (const core::Workspace& workspace : list_.workspaces) before.insert(workspace.id);
  list_ = list_.adding(folder, base::Uuid::random(), base::Uuid::random(), base::Uuid::random(),
                       core::WorkspaceSession::normalizedTitle(title));
  saveList();
  for (const core::Workspace& workspace : list_.workspaces)
    if (!before.contains(workspace.id)) startWorkspace(workspace);
  services_.marks.markState();
  co_return std::nullopt;
}

void SessionHub::removeWorkspace(const base::Uuid& workspaceID) {
  const auto found = std::find_if(list_.workspaces.begin(), list_.workspaces.end(),
                                  [&](const core::Workspace& w) { return w.id == workspaceID; });
  if (found == list_.workspaces.end()) return;
  for (const core::WorkspaceSession& session : found->sessions) stopSession(session.id);
  closeShells(workspaceID);
  branches_.erase(workspaceID);
  list_ = list_.removing(workspaceID);
  saveList();
  services_.marks.markState();
}

void SessionHub::addSession(const base::Uuid& workspaceID,
                            const std::optional<std::string>& title) {
  const auto found = std::find_if(list_.workspaces.begin(), list_.workspaces.end(),
                                  [&](const core::Workspace& w) { return w.id == workspaceID; });
  if (found == list_.workspaces.end()) return;
  const base::Uuid id = base::Uuid::random();
  list_ = list_.addingSession(workspaceID, id, base::Uuid::random(),
                              core::WorkspaceSession::normalizedTitle(title), std::nullopt,
                              std::nullopt);
  saveList();
  const auto entry = list_.session(id);
  const auto workspace = list_.workspace(id);
  if (entry && workspace) startSession(*entry, *workspace);
  services_.marks.markState();
}

void SessionHub::closeSession(const base::Uuid& sessionID) {
  stopSession(sessionID);
  list_ = list_.removingSession(sessionID);
  saveList();
  services_.marks.markState();
}

void SessionHub::renameSession(const base::Uuid& sessionID,
                               const std::optional<std::string>& title) {
  if (!list_.session(sessionID)) return;
  if (auto normalized = core::WorkspaceSession::normalizedTitle(title)) {
    list_ = list_.retitlingSession(sessionID, normalized, true);
  } else {
    std::optional<std::string> automatic;
    if (SessionHost* h = host(sessionID); h && h->core.status() && h->core.status()->sessionName &&
                                          !h->core.status()->sessionName->empty())
      automatic = h->core.status()->sessionName;
    list_ = list_.retitlingSession(sessionID, automatic, false);
  }
  saveList();
  services_.marks.markState();
}

std::pair<std::int64_t, std::int64_t> SessionHub::importWorkspaces(
    const core::WorkspaceList& imported) {
  std::set<base::Uuid> workspacesBefore;
  std::set<base::Uuid> sessionsBefore;
  for (const core::Workspace& workspace : list_.workspaces) {
    workspacesBefore.insert(workspace.id);
    for (const core::WorkspaceSession& session : workspace.sessions) sessionsBefore.insert(session.id);
  }
  list_ = list_.merging(imported);
  std::int64_t newWorkspaces = 0;
  std::int64_t newSessions = 0;
  for (const core::Workspace& workspace : list_.workspaces) {
    const bool isNew = !workspacesBefore.contains(workspace.id);
    if (isNew) {
      ++newWorkspaces;
      startWorkspace(workspace);
    }
    for (const core::WorkspaceSession& session : workspace.sessions) {
      if (sessionsBefore.contains(session.id)) continue;
      ++newSessions;
      if (!isNew) startSession(session, workspace);
    }
  }
  if (newWorkspaces + newSessions > 0) {
    saveList();
    services_.marks.markState();
  }
  return {newWorkspaces, newSessions};
}

void SessionHub::adoptClaudeSession(const base::Uuid& sessionID,
                                    const base::Uuid& claudeSessionID) {
  const auto entry = list_.session(sessionID);
  if (!entry || entry->claudeSessionID == claudeSessionID) return;
  list_ = list_.updatingClaudeSession(sessionID, claudeSessionID);
  saveList();
  services_.marks.markState();
}

void SessionHub::retitleFromAgent(const base::Uuid& sessionID, const std::string& name) {
  if (!list_.session(sessionID)) return;
  list_ = list_.retitlingSession(sessionID, name, false);
  saveList();
  services_.marks.markState();
}

void SessionHub::startWorkspace(const core::Workspace& workspace) {
  refreshBranch(workspace);
  for (const core::WorkspaceSession& session : workspace.sessions) startSession(session, workspace);
}

void SessionHub::startSession(const core::WorkspaceSession& session,
                              const core::Workspace& /*workspace*/) {
  // A session started again must not leave its earlier agent running beside the new one.
  if (SessionHost* earlier = host(session.id)) {
    earlier->terminate();
    retire(earlier->terminal);
  }
  auto made = std::make_unique<SessionHost>(session.id, services_.executor);
  made->serial = ++hostSerial_;
  hosts_[session.id] = std::move(made);
  hosts_[session.id]->watcher =
      base::spawn(services_.executor, watchTranscript(weak_from_this(), session.id));
  syncTerminals();
  if (services_.sessionsChanged) services_.sessionsChanged();
  if (setup_ == core::ClaudeSetup::Ready) startClaude(session.id);
}

void SessionHub::stopSession(const base::Uuid& sessionID) {
  const auto found = hosts_.find(sessionID);
  if (found == hosts_.end()) return;
  std::unique_ptr<SessionHost> removed = std::move(found->second);
  hosts_.erase(found);
  removed->terminate();
  // The ending process is kept until it has ended, so its exit never waits on the actor.
  retire(removed->terminal);
  syncTerminals();
}

void SessionHub::refreshBranch(const core::Workspace& workspace) {
  const std::string folder = workspace.folderPath;
  const bool resolve = !realFolders_.contains(folder) && resolvingFolders_.insert(folder).second;
  base::spawn(services_.executor, [](std::weak_ptr<SessionHub> weak, base::BlockingPool& pool,
                                     base::Uuid workspaceID, std::string folder,
                                     bool resolve) -> base::Task<void> {
    auto read = base::offThread(pool, [folder, resolve] {
      BranchAnswer answer{core::GitHead::branchInFolder(folder), std::nullopt};
      if (resolve) {
        std::error_code error;
        auto real = std::filesystem::canonical(folder, error);
        answer.realFolder = error ? folder : real.string();
      }
      return answer;
    });
    BranchAnswer answer = co_await read;
    auto hub = weak.lock();
    if (!hub) co_return;
    if (resolve) {
      hub->resolvingFolders_.erase(folder);
      if (answer.realFolder) hub->realFolders_[folder] = *answer.realFolder;
    }
    const bool listed = std::any_of(hub->list_.workspaces.begin(), hub->list_.workspaces.end(),
                                    [&](const core::Workspace& w) { return w.id == workspaceID; });
    if (!listed) co_return;
    const auto known = hub->branches_.find(workspaceID);
    const std::optional<std::string> current =
        known == hub->branches_.end() ? std::nullopt : std::optional(known->second);
    if (current == answer.branch) co_return;
    if (answer.branch)
      hub->branches_[workspaceID] = *answer.branch;
    else
      hub->branches_.erase(workspaceID);
    hub->services_.marks.markState();
  }(weak_from_this(), services_.pool, workspace.id, folder, resolve));
}

// ---- the agent ----

std::optional<std::string> SessionHub::locateClaude() const {
  return locateClaudeIn(services_.claudePath, services_.environment);
}

void SessionHub::startClaude(const base::Uuid& sessionID) {
  if (stopped_) return;
  base::spawn(services_.executor, launch(sessionID, std::nullopt));
}

void SessionHub::startClaude(const base::Uuid& sessionID, KeptMode kept) {
  if (stopped_) return;
  base::spawn(services_.executor, launch(sessionID, kept));
}

base::Task<void> SessionHub::launch(base::Uuid sessionID, std::optional<KeptMode> kept) {
  // Runs as a root: from here on the hub is reached through `weak` only.
  std::weak_ptr<SessionHub> weak = weak_from_this();
  settlePendingSwitches(sessionID);
  std::optional<core::WorkspaceSession> entry = list_.session(sessionID);
  std::optional<core::Workspace> workspace = list_.workspace(sessionID);
  const SessionHost* launching = host(sessionID);
  if (!launching || !entry || !workspace) co_return;
  // A session started again meanwhile gets a new host with its own launch: this one must not
  // start a second agent there only to have it replaced.
  const std::uint64_t hostSerial = launching->serial;

  const std::uint16_t port = services_.port ? services_.port() : 0;
  auto settings = core::LaunchConfig::settingsJSON(port, sessionID, true, std::nullopt,
                                                   std::nullopt);
  const auto real = realFolders_.find(workspace->folderPath);
  const std::string folder = real == realFolders_.end() ? workspace->folderPath : real->second;
  auto prepare = base::offThread(
      services_.pool,
      [cached = claudePath_, configured = services_.claudePath,
       environment = services_.environment, settings = std::move(settings),
       paths = platform::NodePaths{services_.dataDirectory, {}, services_.settingsDirectory,
                                   services_.claudeProjects},
       sessionID, agentSession = entry->claudeSessionID, folder] {
        LaunchPreparation out;
        out.executable = cached ? cached : locateClaudeIn(configured, environment);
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
  if (!hub || hub->stopped_) co_return;
  SessionHost* h = hub->host(sessionID);
  entry = hub->list_.session(sessionID);
  if (!h || h->serial != hostSerial || !entry) co_return;
  if (!prepared.executable) {
    h->core.failLaunch(kNoClaude);
    hub->services_.marks.markSession(sessionID);
    co_return;
  }
  if (prepared.settingsError) {
    hub->services_.log.error("claude 실행 준비 실패 (" + sessionID.text() +
                             "): " + *prepared.settingsError);
    h->core.failLaunch("claude 실행 준비에 실패했어요: " + *prepared.settingsError);
    hub->services_.marks.markSession(sessionID);
    co_return;
  }
  const core::LaunchConfig::Mode mode =
      core::LaunchConfig::modeForSession(prepared.transcript.has_value());
  core::SessionDefaults defaults =
      hub->services_.sessionDefaults ? hub->services_.sessionDefaults() : core::SessionDefaults{};
  if (entry->model) defaults.model = entry->model;
  if (entry->effort) defaults.effort = core::EffortLevels::fromRawValue(*entry->effort);
  if (kept) defaults.permissionMode = kept->mode;
  std::optional<core::LaunchConfig::VarnelTools> tools;
  if (auto mcp = core::LaunchConfig::mcpConfigJSON(port, sessionID, std::nullopt); mcp.isOk())
    tools = core::LaunchConfig::VarnelTools{mcp.value(), std::nullopt};
  const core::LaunchConfig config = core::LaunchConfig::make(
      *prepared.executable, entry->claudeSessionID, mode, *prepared.settingsPath,
      core::HookToken::forRoute(hub->services_.runSecret, sessionID), hub->services_.environment,
      defaults.arguments(), tools, {});
  h->launchedWithBypass = defaults.allowBypassPermissions;

  auto terminal = SessionTerminal::create(hub->services_.terminalSize.first,
                                          hub->services_.terminalSize.second);
  // The terminal is named weakly so that the handler (which it holds) never keeps it alive.
  terminal->onExit(hub->onHubExecutor(
      [sessionID, which = std::weak_ptr<SessionTerminal>(terminal)](SessionHub& owner,
                                                                    std::optional<int> code) {
        owner.claudeExited(sessionID, which, code);
      }));
  hub->retire(h->terminal);
  h->attach(terminal, hub->now());
  hub->syncTerminals();  // the fast path knows the new process before it starts
  hub->services_.marks.markSession(sessionID);

  platform::PtySpec spec{.program = config.executable,
                         .arguments = config.arguments,
                         .environment = platform::PtyEnvironment::merged(
                             {}, environmentEntries(config.environment),
                             platform::PtyEnvironment::utf8Locale()),
                         .directory = workspace->folderPath};
  const Terminal::Services services = hub->terminalServices();
  base::BlockingPool& pool = hub->services_.pool;
  hub.reset();
  // A failed start logs its ERROR line and reports an exit, which claudeExited takes.
  auto starting = base::offThread(pool, [terminal, spec = std::move(spec), services, sessionID] {
    return terminal->start(services, sessionID, spec).isOk();
  });
  const bool started = co_await starting;
  hub = weak.lock();
  if (!hub) co_return;
  if (started && prepared.transcript) hub->follow(sessionID, *prepared.transcript);
  hub->services_.marks.markSession(sessionID);
}

void SessionHub::settlePendingSwitches(const base::Uuid& sessionID) {
  SessionHost* h = host(sessionID);
  if (!h || h->switches.pending().empty() || !list_.session(sessionID)) return;
  // The new process starts with the asked-for values on its command line.
  for (const auto& [kind, pending] : h->switches.pending()) {
    const bool model = kind == core::SessionSwitches::Kind::Model;
    list_ = list_.choosing(sessionID, model ? std::optional(pending.value) : std::nullopt,
                           model ? std::nullopt : std::optional(pending.value));
  }
  saveList();
  h->switches = core::SessionSwitches{};
  services_.marks.markState();
}

void SessionHub::claudeExited(const base::Uuid& sessionID,
                              const std::weak_ptr<SessionTerminal>& which,
                              std::optional<int> code) {
  const std::shared_ptr<SessionTerminal> ended = which.lock();
  std::erase_if(retired_, [&](const std::shared_ptr<SessionTerminal>& t) {
    return t == ended || (t->started() && !t->running());
  });
  SessionHost* h = host(sessionID);
  if (!h || !ended || h->terminal != ended) return;  // a replaced process ended later
  if (services_.agentExited && services_.agentExited(sessionID, *h, code.value_or(-1))) {
    services_.marks.markSession(sessionID);
    return;
  }
  if (h->trustAnswer) h->trustAnswer->cancel();
  h->trustAnswer.reset();
  h->core.apply(core::SessionSignal::ProcessExited{code.value_or(-1)}, now());
  services_.marks.markSession(sessionID);
}

base::Task<void> SessionHub::checkSetup() { return checkSetup(weak_from_this()); }

// Holds the hub only between its awaits, so a check still running (a stand-in CLI that
// hangs until its timeout) never keeps a dropped hub, or the schedule it marks, alive.
base::Task<void> SessionHub::checkSetup(std::weak_ptr<SessionHub> weak) {
  auto hub = weak.lock();
  if (!hub) co_return;
  const std::uint64_t generation = ++hub->setupGeneration_;
  if (hub->setup_ != core::ClaudeSetup::Ready) hub->setup_ = core::ClaudeSetup::Checking;
  // References to what outlives the hub, taken while it is held.
  base::BlockingPool& pool = hub->services_.pool;
  platform::ProcessSpawner& spawner = hub->services_.spawner;
  // Only the newest check writes: an older one finishing last must not undo its answers.
  const auto current = [&]() -> std::shared_ptr<SessionHub> {
    auto again = weak.lock();
    return again && generation == again->setupGeneration_ ? again : nullptr;
  };
  const std::optional<std::string> configured = hub->services_.claudePath;
  const std::map<std::string, std::string> environment = hub->services_.environment;
  hub.reset();
  auto locate = base::offThread(pool, [configured, environment] {
    return locateClaudeIn(configured, environment);
  });
  std::optional<std::string> located = co_await locate;
  hub = current();
  if (!hub) co_return;
  hub->claudePath_ = located;
  hub->auth_.reset();
  hub->claudeVersion_.reset();
  if (located) {
    hub.reset();
    std::vector<std::string> arguments(core::ClaudeSetups::kAuthStatusArguments.begin(),
                                       core::ClaudeSetups::kAuthStatusArguments.end());
    auto status = co_await platform::ClaudeCommand::run(spawner, pool, *located, arguments,
                                                        std::nullopt, kSetupTimeout, environment);
    if (!current()) co_return;
    const std::vector<std::string> versionArguments{"--version"};
    auto version = co_await platform::ClaudeCommand::run(spawner, pool, *located, versionArguments,
                                                         std::nullopt, kVersionTimeout, environment);
    hub = current();
    if (!hub) co_return;
    if (status) hub->auth_ = core::ClaudeAuthStatus::parse(status->output);
    if (version && version->status == 0) hub->claudeVersion_ = firstLineOf(version->output);
    hub->claudeVersionCheckedAt_ = hub->now();
  }
  hub->setup_ = core::ClaudeSetups::evaluate(hub->claudePath_, hub->auth_);
  hub->services_.marks.markState();
  hub->launchWaiting();
}

void SessionHub::launchWaiting() {
  if (setup_ != core::ClaudeSetup::Ready) return;
  for (const core::Workspace& workspace : list_.workspaces)
    for (const core::WorkspaceSession& session : workspace.sessions)
      if (SessionHost* h = host(session.id); h && !h->terminal) startClaude(session.id);
}

// ---- transcripts ----

std::optional<std::string> SessionHub::sessionFolder(const base::Uuid& sessionID) const {
  const auto workspace = list_.workspace(sessionID);
  if (!workspace) return std::nullopt;
  const auto real = realFolders_.find(workspace->folderPath);
  return real == realFolders_.end() ? workspace->folderPath : real->second;
}

std::chrono::milliseconds SessionHub::transcriptPollInterval(const base::Uuid& sessionID,
                                                             base::Date at) {
  SessionHost* h = host(sessionID);
  if (!h) return kPollIdle;
  if (services_.isViewed && services_.isViewed(sessionID)) return kPollViewed;
  const core::SessionState& state = h->core.state();
  const bool busy =
      std::holds_alternative<core::SessionState::Phase::Working>(state.phase.value) ||
      state.pendingPermissions > 0 || state.backgroundTasks() > 0 ||
      h->input.lastPromptAt.has_value() ||
      (h->lastSignalAt && at.secondsSince(*h->lastSignalAt) < kBusyWindow);
  return busy ? kPollBusy : kPollIdle;
}

base::Task<void> SessionHub::watchTranscript(std::weak_ptr<SessionHub> weak, base::Uuid sessionID) {
  while (true) {
    if (auto hub = weak.lock()) {
      base::Task<void> read = readTranscript(weak, sessionID, std::nullopt);
      hub.reset();
      co_await read;
    }
    milliseconds interval = kPollBusy;
    if (auto hub = weak.lock()) {
      interval = hub->transcriptPollInterval(sessionID, hub->now());
      if (SessionHost* h = hub->host(sessionID)) h->pollingSlowly = interval == kPollIdle;
    }
    if (co_await base::sleepFor(interval) == base::SleepEnd::Cancelled) co_return;
  }
}

base::Task<void> SessionHub::readTranscript(std::weak_ptr<SessionHub> weak, base::Uuid sessionID,
                                            std::optional<std::string> path) {
  auto hub = weak.lock();
  if (!hub) co_return;
  SessionHost* h = hub->host(sessionID);
  if (!h) co_return;
  if (path) h->pendingFollow = path;
  h->readAgain = true;
  if (h->reading) co_return;  // the running read picks the request up
  h->reading = true;
  const std::uint64_t serial = h->serial;
  base::BlockingPool& pool = hub->services_.pool;
  while (true) {
    h->readAgain = false;
    std::optional<std::string> follow = std::move(h->pendingFollow);
    h->pendingFollow.reset();
    // Until a hook names the transcript, the session's own file is looked for where the
    // agent writes it, once its process has started.
    std::optional<std::pair<base::Uuid, std::string>> locate;
    if (!follow && !h->core.transcriptPath() && h->terminal && h->terminal->started()) {
      if (auto entry = hub->list_.session(sessionID); entry)
        if (auto workspace = hub->list_.workspace(sessionID); workspace) {
          const auto real = hub->realFolders_.find(workspace->folderPath);
          locate = std::pair{entry->claudeSessionID, real == hub->realFolders_.end()
                                                         ? workspace->folderPath
                                                         : real->second};
        }
    }
    const std::string projects = hub->services_.claudeProjects.string();
    hub.reset();
    auto job = base::offThread(pool, [reader = h->reader, follow, locate, projects] {
      TranscriptReadResult out;
      if (locate)
        out.located = core::TranscriptLocator::find(locate->first, projects, locate->second);
      const std::optional<std::string> target = follow ? follow : out.located;
      if (follow || out.located || !locate) out.batch = reader->read(target);
      return out;
    });
    TranscriptReadResult result = co_await job;
    hub = weak.lock();
    if (!hub) co_return;
    h = hub->host(sessionID);
    if (!h || h->serial != serial) co_return;  // stopped or replaced: its flags went with it
    if (result.located) h->core.follow(*result.located);
    if (result.batch) hub->show(std::move(*result.batch), sessionID, *h);
    if (!h->readAgain) {
      h->reading = false;
      co_return;
    }
  }
}

void SessionHub::show(core::TranscriptBatch batch, const base::Uuid& sessionID, SessionHost& h) {
  const base::Date at = now();
  const bool hadFirstText = h.core.chat().firstUserText().has_value();
  const auto agentsBefore = h.core.agents().runningCount();
  const auto read = h.core.read(std::move(batch), core::ChatLog::Limit::node, at);
  if (!read) return;
  h.lastSignalAt = at;
  if (read->endedByInterrupt) {
    services_.log.info("일하는 중으로 남은 세션을 끝으로 바꿨어요 (" + sessionID.text() +
                       ", 까닭: transcript의 끊김 표시)");
    services_.marks.markState();
  }
  if (h.core.agents().runningCount() != agentsBefore) services_.marks.markState();
  h.input.sent.settle(h.core.chat(), at);
  services_.marks.markChat(sessionID);
  services_.marks.markDetails(sessionID);
  if (!hadFirstText && h.core.chat().firstUserText()) services_.marks.markState();
  if (services_.transcriptShown) services_.transcriptShown(sessionID);
}

void SessionHub::follow(const base::Uuid& sessionID, const std::string& path) {
  SessionHost* h = host(sessionID);
  if (!h) return;
  if (h->core.transcriptPath() == path && !h->core.chat().items().empty()) return;
  h->core.follow(path);
  base::spawn(services_.executor, readTranscript(weak_from_this(), sessionID, path));
}

void SessionHub::quickenTranscriptWatch(const base::Uuid& sessionID) {
  SessionHost* h = host(sessionID);
  if (!h || !h->pollingSlowly) return;
  h->pollingSlowly = false;
  h->watcher.cancel();
  h->watcher = base::spawn(services_.executor, watchTranscript(weak_from_this(), sessionID));
}

void SessionHub::readTranscriptNow(const base::Uuid& sessionID) {
  SessionHost* h = host(sessionID);
  if (!h) return;
  if (h->reading) {
    h->readAgain = true;
    return;
  }
  base::spawn(services_.executor, readTranscript(weak_from_this(), sessionID, std::nullopt));
}

// ---- terminals ----

void SessionHub::syncTerminals() {
  std::map<base::Uuid, TerminalRegistry::Entry> entries;
  for (const auto& [id, h] : hosts_) entries[id] = {h->terminal};
  for (const TerminalHost& shell : shells_) entries[shell.id] = {shell.terminal};
  if (setupHost_) entries[setupHost_->id] = {setupHost_->terminal};
  services_.terminals.replace(std::move(entries));
}

void SessionHub::retire(const std::shared_ptr<SessionTerminal>& terminal) {
  if (terminal && terminal->started() && terminal->running()) retired_.push_back(terminal);
}

SessionTerminal::ExitHandler SessionHub::onHubExecutor(
    std::function<void(SessionHub&, std::optional<int>)> then) {
  return [weak = weak_from_this(), executor = &services_.executor,
          then = std::move(then)](std::optional<int> code) {
    executor->post([weak, then, code] {
      if (auto hub = weak.lock()) then(*hub, code);
    });
  };
}

Terminal::Services SessionHub::terminalServices() const {
  return Terminal::Services{.reactor = services_.reactor,
                            .spawner = services_.spawner,
                            .pool = services_.pool,
                            .owner = services_.executor,
                            .logError = [log = services_.log](std::string_view line) {
                              log.error(std::string(line));
                            },
                            .containment = containment_};
}

void SessionHub::startInBackground(std::shared_ptr<SessionTerminal> terminal, base::Uuid id,
                                   platform::PtySpec spec) {
  base::spawn(services_.executor,
              [](base::BlockingPool& pool, Terminal::Services services,
                 std::shared_ptr<SessionTerminal> terminal, base::Uuid id,
                 platform::PtySpec spec) -> base::Task<void> {
                auto start = base::offThread(pool, [services, terminal, id, spec] {
                  return terminal->start(services, id, spec).isOk();
                });
                co_await start;
              }(services_.pool, terminalServices(), std::move(terminal), id, std::move(spec)));
}

std::optional<std::string> SessionHub::openShell(const base::Uuid& workspaceID) {
  const auto found = std::find_if(list_.workspaces.begin(), list_.workspaces.end(),
                                  [&](const core::Workspace& w) { return w.id == workspaceID; });
  if (found == list_.workspaces.end()) return kNoWorkspace;
  startShell(workspaceID, found->folderPath);
  return std::nullopt;
}

void SessionHub::openMachineShell() {
  startShell(std::nullopt, ShellCommand::home(services_.environment));
}

void SessionHub::startShell(std::optional<base::Uuid> workspaceID, std::string directory) {
  const ShellLaunch launch = ShellCommand::interactive(services_.environment);
  const base::Uuid id = base::Uuid::random();
  auto terminal =
      SessionTerminal::create(services_.terminalSize.first, services_.terminalSize.second);
  terminal->onExit(onHubExecutor(
      [id, which = std::weak_ptr<SessionTerminal>(terminal)](SessionHub& hub, std::optional<int>) {
        hub.shellExited(id, which);
      }));
  shells_.push_back(TerminalHost{id, launch.title, workspaceID, terminal});
  syncTerminals();  // listed before its process starts
  startInBackground(terminal, id,
                    platform::PtySpec{.program = launch.executable,
                                      .arguments = launch.arguments,
                                      .environment = platform::PtyEnvironment::merged(
                                          {}, environmentEntries(ShellCommand::environment(
                                                  services_.environment)),
                                          platform::PtyEnvironment::utf8Locale()),
                                      .directory = std::move(directory)});
  services_.marks.markState();
}

void SessionHub::shellExited(const base::Uuid& shellID,
                             const std::weak_ptr<SessionTerminal>& which) {
  const auto ended = which.lock();
  std::erase_if(retired_, [&](const auto& t) { return t == ended; });
  const auto before = shells_.size();
  std::erase_if(shells_, [&](const TerminalHost& shell) {
    return shell.id == shellID && shell.terminal == ended;
  });
  if (shells_.size() == before) return;
  syncTerminals();
  services_.marks.markState();
}

void SessionHub::closeShell(const base::Uuid& shellID) {
  const auto before = shells_.size();
  std::erase_if(shells_, [&](const TerminalHost& shell) {
    if (shell.id != shellID) return false;
    shell.terminal->terminate(SessionHost::kTerminateGrace);
    retire(shell.terminal);
    return true;
  });
  if (shells_.size() == before) return;
  syncTerminals();
  services_.marks.markState();
}

void SessionHub::closeShells(const base::Uuid& workspaceID) {
  std::vector<base::Uuid> ids;
  for (const TerminalHost& shell : shells_)
    if (shell.workspaceID == workspaceID) ids.push_back(shell.id);
  for (const base::Uuid& id : ids) closeShell(id);
}

void SessionHub::closeAllShells() {
  std::vector<base::Uuid> ids;
  for (const TerminalHost& shell : shells_) ids.push_back(shell.id);
  for (const base::Uuid& id : ids) closeShell(id);
}

std::optional<std::string> SessionHub::runSetup(SetupAction action) {
  if (action == SetupAction::Recheck) {
    base::spawn(services_.executor, checkSetup(weak_from_this()));
    return std::nullopt;
  }
  ShellLaunch launch;
  if (action == SetupAction::Install) {
    launch = ShellCommand::install();
  } else {
    const std::optional<std::string> claude = claudePath_ ? claudePath_ : locateClaude();
    if (!claude) return kSetupNoClaude;
    std::vector<std::string> arguments;
    if (action == SetupAction::Logout)
      arguments.assign(core::ClaudeSetups::kLogoutArguments.begin(),
                       core::ClaudeSetups::kLogoutArguments.end());
    else
      arguments = core::ClaudeSetups::loginArguments(action == SetupAction::LoginConsole);
    launch = ShellLaunch{*claude, std::move(arguments),
                         action == SetupAction::Logout ? "Claude Code 로그아웃"
                                                       : "Claude Code 로그인"};
  }
  if (setupHost_) {
    setupHost_->terminal->terminate(SessionHost::kTerminateGrace);
    retire(setupHost_->terminal);
  }
  const base::Uuid id = base::Uuid::random();
  auto terminal =
      SessionTerminal::create(services_.terminalSize.first, services_.terminalSize.second);
  terminal->onExit(onHubExecutor([id](SessionHub& hub, std::optional<int>) {
    hub.setupExited(id);
  }));
  setupHost_ = TerminalHost{id, launch.title, std::nullopt, terminal};
  syncTerminals();
  services_.log.info("설치·로그인 터미널을 열었어요: " + launch.title);
  startInBackground(terminal, id,
                    platform::PtySpec{.program = launch.executable,
                                      .arguments = launch.arguments,
                                      .environment = platform::PtyEnvironment::merged(
                                          {}, environmentEntries(ShellCommand::environment(
                                                  services_.environment)),
                                          platform::PtyEnvironment::utf8Locale()),
                                      .directory = ShellCommand::home(services_.environment)});
  services_.marks.markState();
  return std::nullopt;
}

void SessionHub::setupExited(const base::Uuid& setupID) {
  std::erase_if(retired_, [](const auto& t) { return t->started() && !t->running(); });
  if (!setupHost_ || setupHost_->id != setupID) return;
  base::spawn(services_.executor,
              [](std::weak_ptr<SessionHub> weak, base::Uuid setupID) -> base::Task<void> {
                co_await checkSetup(weak);
                auto hub = weak.lock();
                if (!hub) co_return;
                // A ready agent closes the terminal; otherwise it stays with its last screen.
                if (hub->setup_ != core::ClaudeSetup::Ready || !hub->setupHost_ ||
                    hub->setupHost_->id != setupID)
                  co_return;
                hub->setupHost_.reset();
                hub->syncTerminals();
                hub->services_.marks.markState();
              }(weak_from_this(), setupID));
}

// ---- the tick ----

void SessionHub::nudgeQuietSessions(base::Date at) {
  for (auto& [id, h] : hosts_) {
    if (!h->terminal || !h->terminal->running()) continue;
    if (h->core.status() || h->core.launchError() || !h->core.launchedAt()) continue;
    const double sinceLaunch = at.secondsSince(*h->core.launchedAt());
    if (sinceLaunch < 2.0 || sinceLaunch > 60.0) continue;
    if (h->lastNudge && at.secondsSince(*h->lastNudge) < 3.0) continue;
    if (core::FolderTrustPrompt::detect(h->terminalScreen())) continue;
    h->nudge(at);
  }
}

}  // namespace varnel::kit
