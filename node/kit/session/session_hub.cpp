/*
 * Keeps the saved list of workspaces and the hosts that run their sessions in step. start() loads
 * the list and gives each session in it a host; later operations derive a new list from the
 * current one, start or stop the hosts it concerns, hand the list to saveList and mark the state
 * for publishing. start() has to finish before the list is changed, because it replaces list_
 * whole. File and git reads run off the actor, and the spawned tasks come back through a weak
 * pointer, so a hub that has gone ends them. Saves go through one writer task at a time, which
 * folds changes made during a write into the next one.
 */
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

using std::chrono::milliseconds;

// What refreshBranch's background read brings back to the actor.
struct BranchAnswer {
  // None when no branch was found; refreshBranch then forgets the one it knew.
  std::optional<std::string> branch;
  // Filled only when the read was also asked to resolve the folder's links; it falls back to the
  // folder as given when that fails.
  std::optional<std::string> realFolder;
};

// The tasks below are roots that may outlive the hub: each holds it weakly and looks
// it (and its session) up again after every wait.

base::Task<void> saveWorkspaces(std::weak_ptr<SessionHub> weak, base::BlockingPool& pool,
                                std::filesystem::path file, platform::LogLines log,
                                std::function<std::optional<std::string>()> next,
                                std::function<void(std::optional<std::string>)> written) {
  // Each round takes the newest encoded list from next(), writes it on the pool and reports
  // through written(). next() returning none ends the task, and it has by then cleared saving_, so
  // a later change starts a new writer. The callbacks carry their own weak pointers; this task
  // touches no hub state itself.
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

// The regular-file test is needed because a directory with search permission also passes
// access(X_OK). stat follows links, so a link to an executable counts.
bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Gives the NAME=value form a process environment takes, in the map's sorted order: {"TERM",
// "xterm"} becomes "TERM=xterm".
std::vector<std::string> environmentEntries(const std::map<std::string, std::string>& variables) {
  std::vector<std::string> out;
  out.reserve(variables.size());
  for (const auto& [name, value] : variables) out.push_back(name + "=" + value);
  return out;
}

// The hub has to be owned by a shared_ptr from the start: saveList, startSession and refreshBranch
// call weak_from_this, which would otherwise give an empty pointer and end their tasks at once.
std::shared_ptr<SessionHub> SessionHub::create(Services services) {
  return std::shared_ptr<SessionHub>(new SessionHub(std::move(services)));
}

std::shared_ptr<SessionHub> SessionHub::createHoldingState(Services services) {
  // Taken before services is moved into the hub, since it is needed afterwards to register the
  // callback.
  PublishSchedule& marks = services.marks;
  auto hub = create(std::move(services));
  // The schedule asks the hub whether state must wait. The weak pointer avoids keeping the hub
  // alive through the schedule, and once the hub is gone the answer is false, so nothing is held
  // back for it.
  marks.holdStateWhile([weak = std::weak_ptr<SessionHub>(hub)] {
    auto sessions = weak.lock();
    return sessions && sessions->holdsState();
  });
  return hub;
}

// Fills in empty asks and events when the caller gave none, so the code below can call
// services_.events without a null check.
SessionHub::SessionHub(Services services) : services_(std::move(services)) {
  if (!services_.asks) services_.asks = std::make_shared<SessionHubAsks>();
  if (!services_.events) services_.events = std::make_shared<SessionHubEvents>();
}

SessionHub::~SessionHub() {
  // Every process is told to end before the first listener runs, so a listener finds no session
  // that was left out. Weak pointers to the hub no longer lock at this point, so background tasks
  // cannot reach it here.
  for (auto& [id, host] : hosts_) host->terminate();
  for (auto& [id, host] : hosts_) sessionEnded(id);
}

void SessionHub::sessionEnded(const base::Uuid& sessionID) {
  for (const SessionEnded& listener : endedListeners_) listener(sessionID);
}

base::Date SessionHub::now() const { return services_.executor.clock().wallDate(); }

// ---- start and stop ----

base::Task<void> SessionHub::start() {
  const std::filesystem::path file =
      services_.dataDirectory / std::string(core::WorkspaceList::kFileName);
  // Read on the actor and handed over by value, so the pool work needs no access to the hub's
  // clock. It goes into the renaming of a damaged file.
  const auto wallNow = services_.executor.clock().wallNow();
  auto load = base::offThread(services_.pool, [file, wallNow, log = services_.log] {
    auto read = platform::readStateFile(file);
    if (read.isError()) {
      log.error("workspaces.json을 읽지 못했어요: " + read.error().text());
      return core::WorkspaceList::empty();
    }
    // No file yet is an ordinary start with an empty list and logs nothing, unlike a failed read
    // above or a damaged file below.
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
  // The list must be in place before any session starts, because starting one leads to lookups by
  // session id. The setup check follows once every listed session has its host.
  list_ = co_await load;
  for (const core::Workspace& workspace : list_.workspaces) startWorkspace(workspace);
  co_await checkSetup();
}

base::Task<void> SessionHub::stop() {
  stopped_ = true;
  for (auto& [id, host] : hosts_) host->terminate();
  for (const TerminalHost& shell : shells_) shell.terminal->terminate(SessionHost::kTerminateGrace);
  if (setupHost_) setupHost_->terminal->terminate(SessionHost::kTerminateGrace);
  // One deadline covers both waits below: time spent waiting for processes is taken from the time
  // left for the list to be written.
  const auto deadline = services_.executor.clock().steadyNow() + kStopWait;
  while (services_.executor.clock().steadyNow() < deadline) {
    const bool anyRunning = std::any_of(hosts_.begin(), hosts_.end(), [](const auto& entry) {
      return entry.second->terminal() && entry.second->terminal()->running();
    });
    // Terminals of sessions closed or replaced earlier are no longer in hosts_, but their
    // processes may still be in their grace period, so they are waited for too.
    const bool anyRetired = std::any_of(retired_.begin(), retired_.end(),
                                        [](const auto& terminal) { return terminal->running(); });
    const bool anyShell = std::any_of(shells_.begin(), shells_.end(), [](const auto& shell) {
      return shell.terminal->running();
    });
    if (!anyRunning && !anyRetired && !anyShell) break;
    // Polls every 20 ms and looks at the containers afresh each time, since the actor can run
    // other work during the sleep and change them.
    co_await base::sleepFor(milliseconds(20));
  }
  // A list a client was shown is on disk already; one still being written is not given up.
  while (saving_ && services_.executor.clock().steadyNow() < deadline) {
    // The count is taken with no suspension since saving_ was tested, so a writer that finishes
    // after this point is seen by the wait rather than missed. The loop tests saving_ again
    // because a new writer may have started by the time this resumes.
    const base::WaitOptions options{.since = saveEnded_.notifiedCount()};
    co_await saveEnded_.wait(0, deadline, options);
  }
}

// ---- lookups ----

std::vector<base::Uuid> SessionHub::hostedIDs() const {
  std::vector<base::Uuid> ids;
  ids.reserve(hosts_.size());
  for (const auto& [id, host] : hosts_) ids.push_back(id);
  return ids;
}

SessionHost* SessionHub::host(const base::Uuid& sessionID) {
  const auto found = hosts_.find(sessionID);
  return found == hosts_.end() ? nullptr : found->second.get();
}

// Goes through the list, because hosts_ is keyed by the node's own session id and not by the
// agent's. The result is null for an unknown id and also for a listed session that has no host.
SessionHost* SessionHub::hostForAgentSession(const base::Uuid& claudeSessionID) {
  for (const core::Workspace& workspace : list_.workspaces)
    for (const core::WorkspaceSession& session : workspace.sessions)
      if (session.claudeSessionID == claudeSessionID) return host(session.id);
  return nullptr;
}

// Busy sessions are a subset of the running ones. With three live agents, one in a working turn,
// one idle with a background task and one idle with nothing pending, the result is {3, 2}. An
// exited session counts in neither, even if its terminal still runs.
SessionCounts SessionHub::sessionCounts(
    base::Date now, const std::function<bool(const base::Uuid&)>& cardShown) const {
  int running = 0, busy = 0;
  for (const auto& [id, host] : hosts_) {
    if (!host->terminal() || !host->terminal()->running()) continue;
    const core::SessionState& state = host->core().state();
    if (state.phase.is<core::SessionState::Phase::Exited>()) continue;
    ++running;
    // A prompt counts as work for kBusyAfterSend after it was sent, so a session does not look
    // idle before its phase has changed to Working.
    const bool sentJustNow =
        host->input().lastPromptAt() && now.secondsSince(*host->input().lastPromptAt()) < kBusyAfterSend;
    if (state.phase.is<core::SessionState::Phase::Working>() || state.pendingPermissions > 0 ||
        (cardShown && cardShown(id)) || sentJustNow || !state.background.empty())
      ++busy;
  }
  return SessionCounts{running, busy};
}

base::Task<std::vector<SessionHost::PassScreen>> SessionHub::drawPass(std::weak_ptr<SessionHub> hub) {
  std::vector<std::shared_ptr<SessionTerminal>> terminals;
  if (auto held = hub.lock())
    for (const auto& [id, host] : held->hosts_)
      if (host->terminal() && !host->hasStandIn()) terminals.push_back(host->terminal());
  if (terminals.empty()) co_return std::vector<SessionHost::PassScreen>{};
  auto draw = base::offThread([terminals = std::move(terminals)]() mutable {
    std::vector<SessionHost::PassScreen> drawn;
    for (auto& terminal : terminals) drawn.push_back(SessionHost::PassScreen::read(std::move(terminal)));
    return drawn;
  });
  co_return co_await draw;
}

void SessionHub::beginPass(std::vector<SessionHost::PassScreen> screens) {
  // Readings are matched by terminal and not by session id, as a launch during drawPass may have
  // given a session another terminal. Such a session gets no reading and answers from its live
  // screen. The vector keeps the terminals alive for the whole call, so an address here cannot
  // belong to a newer one.
  std::map<const SessionTerminal*, SessionHost::PassScreen*> byTerminal;
  for (auto& screen : screens) byTerminal.emplace(screen.terminal.get(), &screen);
  for (const auto& [id, host] : hosts_)
    if (auto found = byTerminal.find(host->terminal().get()); host->terminal() && found != byTerminal.end())
      host->beginPass(std::move(*found->second));
}

void SessionHub::endPass() {
  // Ends the pass on every host, including those that were given no reading or were added after
  // beginPass.
  for (const auto& [id, host] : hosts_) host->endPass();
}

// ---- workspaces and sessions ----

void SessionHub::saveList(Saved saved, bool shown) {
  // Safe to call repeatedly while a write runs: the waiter joins the queue, saveAgain_ asks for
  // one more round and no second writer starts. If generation 1 is being written when two more
  // changes arrive, the next round writes generation 3 and answers both of their waiters together.
  if (saved) saveWaiters_.push_back(std::move(saved));
  ++listGeneration_;
  // A change made with shown false, as adoptClaudeSession does, is still written but does not move
  // this mark.
  if (shown) shownGeneration_ = listGeneration_;
  if (saving_) {
    saveAgain_ = true;
    return;
  }
  saving_ = true;
  // Set before the spawn, because the writer's first call of next() would otherwise find nothing
  // to do and end.
  saveAgain_ = true;
  std::weak_ptr<SessionHub> weak = weak_from_this();
  base::spawn(services_.executor, saveWorkspaces, weak, std::ref(services_.pool),
                             services_.dataDirectory / std::string(core::WorkspaceList::kFileName),
                             services_.log, [weak]() -> std::optional<std::string> {
                               auto hub = weak.lock();
                               if (!hub) return std::nullopt;
                               // No change since the last encoding: the writer ends here. saving_
                               // is cleared before the notification, so stop() finds it false when
                               // it wakes.
                               if (!hub->saveAgain_) {
                                 hub->saving_ = false;
                                 hub->saveEnded_.notify(0);
                                 return std::nullopt;
                               }
                               // Flag, waiters, generation and bytes are taken in one step on the
                               // actor, so they describe the same list. A change that comes during
                               // the write sets the flag again and puts its waiter into the
                               // emptied saveWaiters_.
                               hub->saveAgain_ = false;
                               hub->writingWaiters_ = std::move(hub->saveWaiters_);
                               hub->saveWaiters_.clear();
                               hub->writingGeneration_ = hub->listGeneration_;
                               return hub->list_.encoded();
                             },
                             [weak](std::optional<std::string> error) {
                               auto hub = weak.lock();
                               if (!hub) return;
                               // The state held back while the list was written goes now
                               // (a failed write was told to the asking client).
                               hub->writtenGeneration_ = hub->writingGeneration_;
                               if (!hub->holdsState()) hub->services_.marks.publishNow();
                               // Moved to a local first, so a waiter that calls back into the hub
                               // cannot disturb the vector being walked. Each waiter gets the
                               // write's error, or none on success.
                               std::vector<Saved> told = std::move(hub->writingWaiters_);
                               hub->writingWaiters_.clear();
                               for (Saved& waiter : told) waiter(error);
                             });
}

void SessionHub::choose(const base::Uuid& sessionID, const std::optional<std::string>& model,
                        const std::optional<std::string>& effort, Saved saved) {
  // An unknown session is answered at once with an error text. Otherwise saved is called later,
  // when the write holding this choice has ended.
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
  // The system reads a path only up to a NUL: such a text names no folder.
  if (folder.find('\0') != std::string::npos) co_return kNotAFolder + folder;
  auto check = base::offThread(services_.pool, [folder] {
    std::error_code error;
    // With the error_code form, a missing or unreadable path gives false instead of an exception
    // on the pool.
    return std::filesystem::is_directory(folder, error);
  });
  const bool isFolder = co_await check;
  if (!isFolder) co_return kNotAFolder + folder;
  // A folder that is a workspace already keeps it. When every session of that workspace was
  // closed, adding the folder again opens one there: the person asked for a session in it, and
  // an unchanged list would answer nothing at all.
  const std::string normal = core::WorkspaceList::normalFolder(folder);
  // Searched after the wait and not before it, because the list may have changed while the folder
  // was checked.
  const auto known = std::find_if(list_.workspaces.begin(), list_.workspaces.end(),
                                  [&](const core::Workspace& w) { return w.folderPath == normal; });
  if (known != list_.workspaces.end()) {
    // Copied out because addSession replaces list_, which known points into.
    const base::Uuid workspaceID = known->id;
    if (known->sessions.empty()) addSession(workspaceID, title);
    co_return std::nullopt;
  }
  // The new workspace is found as the one whose id was not there before, so the workspaces already
  // running are not started again.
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
  // Listeners hear of every closing session while all the hosts still exist; only then does the
  // stopping begin. found points into list_, so the list is replaced after both loops.
  for (const core::WorkspaceSession& session : found->sessions) services_.events->sessionClosing(session);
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
  // Looked up by the session's id: this gives the workspace that holds the session.
  const auto workspace = list_.workspace(id);
  if (entry && workspace) startSession(*entry, *workspace);
  services_.marks.markState();
}

std::optional<std::pair<base::Uuid, base::Uuid>> SessionHub::adoptOutsideSession(
    const std::string& folder, const std::optional<base::Uuid>& workspaceID,
    const base::Uuid& claudeSessionID, const std::optional<std::string>& title) {
  const base::Uuid id = base::Uuid::random();
  const auto name = core::WorkspaceSession::normalizedTitle(title);
  // Kept so that a failed addition can be undone before anything is saved or started.
  const core::WorkspaceList before = list_;
  if (workspaceID) {
    // Unlike addSession, which draws a random agent session id, this enters the given one, so the
    // new entry stands for the conversation that already exists.
    list_ = list_.addingSession(*workspaceID, id, claudeSessionID, name, std::nullopt,
                                std::nullopt);
  } else {
    list_ = list_.adding(folder, base::Uuid::random(), id, claudeSessionID, name);
  }
  const auto entry = list_.session(id);
  const auto workspace = list_.workspace(id);
  if (!entry || !workspace) {
    list_ = before;
    return std::nullopt;
  }
  saveList();
  if (workspaceID) {
    startSession(*entry, *workspace);
  } else {
    startWorkspace(*workspace);
  }
  services_.marks.markState();
  // The session's id comes first, then its workspace's.
  return std::pair{id, workspace->id};
}

std::optional<core::WorkspaceSession> SessionHub::addDelegated(const std::string& folder,
                                                               const std::optional<std::string>& title,
                                                               const std::optional<std::string>& model,
                                                               const core::SessionOrigin& origin) {
  const core::WorkspaceList before = list_;
  const auto holder = std::find_if(list_.workspaces.begin(), list_.workspaces.end(),
                                   [&](const core::Workspace& w) { return w.folderPath == core::WorkspaceList::normalFolder(folder); });
  const bool added = holder == list_.workspaces.end();
  base::Uuid id = base::Uuid::random();
  // A folder that is already a workspace gets one more session there, with model and origin set in
  // the same step. A new workspace is made without them, so its first session is marked in a
  // second step below.
  if (!added) {
    list_ = list_.addingSession(holder->id, id, base::Uuid::random(), title, model, origin);
  } else {
    list_ = list_.adding(folder, base::Uuid::random(), id, base::Uuid::random(), title);
    // The new workspace is the one the list did not have: its first session is the new one.
    const auto fresh = std::find_if(list_.workspaces.begin(), list_.workspaces.end(), [&](const core::Workspace& w) {
      return std::none_of(before.workspaces.begin(), before.workspaces.end(),
                          [&](const core::Workspace& old) { return old.id == w.id; });
    });
    if (fresh == list_.workspaces.end() || fresh->sessions.empty()) {
      list_ = before;
      return std::nullopt;
    }
    // From here on id names the session the list really holds, which the lookups and the start
    // below depend on.
    id = fresh->sessions.front().id;
    list_ = list_.markingOpened(id, origin, model);
  }
  const auto entry = list_.session(id);
  const auto workspace = list_.workspace(id);
  if (!entry || !workspace || !entry->openedBy) {
    // Nothing half made stays: the list is as it was and was not written.
    list_ = before;
    return std::nullopt;
  }
  saveList();
  if (added) {
    startWorkspace(*workspace);
  } else {
    startSession(*entry, *workspace);
  }
  services_.marks.markState();
  return entry;
}

void SessionHub::closeSession(const base::Uuid& sessionID) {
  // Told before the stop, while the list entry and the host are both still there for listeners to
  // look at.
  if (const auto entry = list_.session(sessionID)) services_.events->sessionClosing(*entry);
  stopSession(sessionID);
  list_ = list_.removingSession(sessionID);
  saveList();
  services_.marks.markState();
}

void SessionHub::renameSession(const base::Uuid& sessionID,
                               const std::optional<std::string>& title) {
  if (!list_.session(sessionID)) return;
  // A title that normalizes to nothing takes the person's title away: the session goes back to the
  // name its agent last reported, or to none. The last argument keeps the two kinds apart, true
  // for a person's title and false for an automatic one.
  if (auto normalized = core::WorkspaceSession::normalizedTitle(title)) {
    list_ = list_.retitlingSession(sessionID, normalized, true);
  } else {
    std::optional<std::string> automatic;
    if (SessionHost* h = host(sessionID); h && h->core().status() && h->core().status()->sessionName &&
                                          !h->core().status()->sessionName->empty())
      automatic = h->core().status()->sessionName;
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
  // The ids gathered above are the only way to tell afterwards what the merge brought in, as the
  // merged list holds old and new entries together.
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
      // startWorkspace has already started the sessions of a new workspace. Starting them here as
      // well would replace each fresh host with another. They still count: one new workspace with
      // two sessions plus one session added to a known workspace returns {1, 3}.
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
  // An unchanged id stops here, so a repeated report neither retires the id in use nor causes a
  // write.
  if (!entry || entry->claudeSessionID == claudeSessionID) return;
  // Sent before the list changes, with the id that is being left behind.
  services_.events->claudeSessionRetired(entry->claudeSessionID);
  list_ = list_.updatingClaudeSession(sessionID, claudeSessionID);
  saveList(nullptr, false);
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
    // Its terminal is handed to retire() before the map entry is overwritten below, which destroys
    // the earlier host while its process may still be ending.
    earlier->terminate();
    retire(earlier->terminal());
    sessionEnded(session.id);
  }
  auto made = std::make_unique<SessionHost>(session.id, services_.executor);
  // Counts up for each host made, so work begun for an earlier host can tell that the one now
  // under the same id is another.
  made->serial_ = ++hostSerial_;
  hosts_[session.id] = std::move(made);
  // The host is put into the map before its watcher is spawned, because the watcher gets only the
  // id and has to find the host through the hub.
  hosts_[session.id]->watcher_ =
      base::spawn(services_.executor, watchTranscript, weak_from_this(), session.id);
  syncTerminals();
  services_.events->sessionsChanged();
  // Until setup is Ready the session has a host and a transcript watch, but no agent is launched
  // from here.
  if (setup_ == core::ClaudeSetup::Ready) startClaude(session.id);
}

void SessionHub::stopSession(const base::Uuid& sessionID) {
  const auto found = hosts_.find(sessionID);
  if (found == hosts_.end()) return;
  // Taken out of the map first, so the calls below already find no host under this id, while the
  // object itself lives until the function returns.
  std::unique_ptr<SessionHost> removed = std::move(found->second);
  hosts_.erase(found);
  removed->terminate();
  // The ending process is kept until it has ended, so its exit never waits on the actor.
  retire(removed->terminal());
  syncTerminals();
  sessionEnded(sessionID);
}

void SessionHub::refreshBranch(const core::Workspace& workspace) {
  const std::string folder = workspace.folderPath;
  // insert().second is true only for the first caller, so overlapping refreshes of one folder
  // resolve its path once. A folder already in realFolders_ is not resolved again.
  const bool resolve = !realFolders_.contains(folder) && resolvingFolders_.insert(folder).second;
  // The lambda captures nothing and takes everything as parameters: parameters are kept in the
  // coroutine's frame, whereas captures would be gone with the lambda object after the first
  // suspension.
  base::spawn(services_.executor, [](std::weak_ptr<SessionHub> weak, base::BlockingPool& pool,
                                     base::Uuid workspaceID, std::string folder,
                                     bool resolve) -> base::Task<void> {
    auto read = base::offThread(pool, [folder, resolve] {
      BranchAnswer answer{core::GitHead::branchInFolder(folder), std::nullopt};
      if (resolve) {
        std::error_code error;
        auto real = std::filesystem::canonical(folder, error);
        // A failed resolution is answered with the folder itself, so it too is remembered and not
        // tried on each refresh.
        answer.realFolder = error ? folder : real.string();
      }
      return answer;
    });
    BranchAnswer answer = co_await read;
    auto hub = weak.lock();
    if (!hub) co_return;
    // Stored before the workspace is looked up, as these maps go by folder and the folder must
    // leave resolvingFolders_ even if the workspace was removed meanwhile.
    if (resolve) {
      hub->resolvingFolders_.erase(folder);
      if (answer.realFolder) hub->realFolders_[folder] = *answer.realFolder;
    }
    // The workspace may have been removed during the read; writing its branch then would leave an
    // entry that removeWorkspace has already cleared.
    const bool listed = std::any_of(hub->list_.workspaces.begin(), hub->list_.workspaces.end(),
                                    [&](const core::Workspace& w) { return w.id == workspaceID; });
    if (!listed) co_return;
    const auto known = hub->branches_.find(workspaceID);
    const std::optional<std::string> current =
        known == hub->branches_.end() ? std::nullopt : std::optional(known->second);
    // An unchanged branch publishes nothing, so frequent refreshes cost only the read.
    if (current == answer.branch) co_return;
    if (answer.branch)
      hub->branches_[workspaceID] = *answer.branch;
    else
      hub->branches_.erase(workspaceID);
    hub->services_.marks.markState();
  }, weak_from_this(), std::ref(services_.pool), workspace.id, folder, resolve);
}

// ---- the tick ----

void SessionHub::nudgeQuietSessions(base::Date at) {
  // Asks agents that have launched but not yet sent a status line to redraw. With a tick each
  // second, a launch at 0 s is nudged at 2 s, then at 5 s and 8 s, until the status arrives, the
  // launch fails or 60 s have passed.
  for (auto& [id, h] : hosts_) {
    if (!h->terminal() || !h->terminal()->running()) continue;
    if (h->core().status() || h->core().launchError() || !h->core().launchedAt()) continue;
    const double sinceLaunch = at.secondsSince(*h->core().launchedAt());
    if (sinceLaunch < 2.0 || sinceLaunch > 60.0) continue;
    if (h->lastNudge_ && at.secondsSince(*h->lastNudge_) < 3.0) continue;
    // Tested last because it needs the screen, which the cheaper tests above avoid reading for
    // most sessions. While the folder question is showing, the agent is waiting for an answer and
    // is left alone.
    if (core::FolderTrustPrompt::detect(h->terminalScreen())) continue;
    h->nudge(at);
  }
}

}  // namespace varnel::kit
