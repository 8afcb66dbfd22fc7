#include "node/kit/outside/external_hub.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "base/async/blocking_pool.h"
#include "base/async/sleep.h"
#include "base/text/case_mapping.h"
#include "node/core/launch/claude_locator.h"
#include "node/core/outside/idle_watch.h"
#include "node/core/outside/takeover_rules.h"
#include "node/core/transcript/transcript_feed.h"
#include "node/kit/chat/chat_stream.h"
#include "node/kit/outside/system_claude_processes.h"
#include "node/wire/state/session_key.h"
#include "platform/instance/node_paths.h"
#include "platform/instance/state_files.h"

namespace varnel::kit {

namespace {

using Takeover = wire::WireExternalSession::Takeover;

constexpr double kHour = 3600;
constexpr auto kRetiredFor = std::chrono::hours(24 * 7);

// The look-back window of a resume's fresh check: 1 to 168 hours, 24 when unset.
double resumeWindow(std::optional<std::int64_t> hours) {
  return static_cast<double>(std::clamp<std::int64_t>(hours.value_or(24), 1, 168)) * kHour;
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// "<size> <mtime seconds>", "0 0" when the file cannot be read: compared for equality only.
std::string settleSignature(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "0 0";
  return std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec);
}

// A tenth of a second between looks; false when the task was cancelled (the node stops:
// the waits end there rather than outlive the node's executor).
base::Task<bool> pause() {
  co_return co_await base::sleepFor(std::chrono::milliseconds(100)) == base::SleepEnd::Elapsed;
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::shared_ptr<ExternalHub> ExternalHub::create(Services services) {
  return std::shared_ptr<ExternalHub>(new ExternalHub(std::move(services)));
}

std::shared_ptr<ExternalHub> ExternalHub::create(base::Executor& executor, base::Clock& clock, platform::LogLines log,
                                                 const AgentFolders& agent, std::filesystem::path dataDirectory,
                                                 SessionHub& sessions, ClientHub& clients, PublishSchedule& marks,
                                                 std::weak_ptr<ExternalBooks> books) {
  return create(Services{
      .executor = executor,
      .clock = clock,
      .log = std::move(log),
      .scanner = std::make_shared<core::ExternalScanner>(
          core::ExternalScanner::Paths{
              agent.claudeProjects.string(), (agent.claudeProjects.parent_path() / "sessions").string(),
              agent.settingsDirectory.empty() ? std::nullopt
                                              : std::optional<std::string>(agent.settingsDirectory.string())},
          std::make_shared<SystemClaudeProcesses>()),
      .dataDirectory = std::move(dataDirectory),
      .sessions = sessions,
      .clients = clients,
      .marks = marks,
      .books = std::move(books)});
}

// ---- start and stop ----

namespace {

// A file of ours: its marks, none when missing; a file that does not decode is moved
// aside so that the next save cannot overwrite it with an empty one. A file that is there
// but cannot be read gives no marks and leaves `unread` saying why: it must not be saved
// over.
template <class Value>
Value loadMarks(const std::filesystem::path& path, const platform::LogLines& log,
                base::Clock::WallTime now, std::optional<std::string>& unread) {
  unread.reset();
  auto bytes = platform::readStateFile(path);
  if (bytes.isError()) {
    unread = bytes.error().text();
    log.error(path.filename().string() + "을 읽지 못해 그대로 두고 쓰지 않아요: " + *unread);
    return {};
  }
  if (!bytes.value()) return {};
  if (auto value = Value::decode(*bytes.value())) return std::move(*value);
  auto moved = platform::renameBroken(path, now);
  log.error(path.filename().string() + "을 읽지 못해 " +
            (moved.isOk() ? moved.value().filename().string() : std::string("(옮기지 못함)")) +
            "로 옮겼어요: JSON이 아니에요");
  if (moved.isError()) unread = moved.error().text();
  return {};
}

}  // namespace

void ExternalHub::start() {
  const auto now = services_.clock.wallNow();
  names_ = loadMarks<core::SessionNames>(services_.dataDirectory / core::SessionNames::kFileName,
                                         services_.log, now, namesUnread_);
  visibility_ = loadMarks<core::SessionVisibility>(
      services_.dataDirectory / core::SessionVisibility::kFileName, services_.log, now,
      visibilityUnread_);
  scanTask_ = base::spawn(services_.executor, "outside-scan",
                          [weak = weak_from_this()] { return loop(weak); });
}

void ExternalHub::stop() {
  stopped_ = true;
  if (scanTask_) scanTask_->cancel();
  scanTask_.reset();
  for (auto& [id, job] : takeovers_) {
    job->cancelled = true;
    if (job->task) job->task->cancel();
  }
  takeovers_.clear();
}

base::Task<void> ExternalHub::loop(std::weak_ptr<ExternalHub> weak) {
  base::Clock::Duration interval = std::chrono::seconds(5);
  for (;;) {
    if (auto self = weak.lock()) {
      interval = self->services_.scanInterval;
      co_await self->scan(false);
    }
    if (co_await base::sleepFor(interval) == base::SleepEnd::Cancelled) co_return;
  }
}

// ---- the list ----

std::optional<std::int64_t> ExternalHub::lookBackHours() const {
  auto books = services_.books.lock();
  return books ? books->externalLookBackHours() : std::nullopt;
}

std::optional<double> ExternalHub::window() const {
  const auto hours = lookBackHours();
  if (!hours) return 24 * kHour;
  if (*hours <= 0) return std::nullopt;
  return static_cast<double>(std::min<std::int64_t>(*hours, 168)) * kHour;
}

std::set<std::string> ExternalHub::knownSessions() const {
  std::set<std::string> known;
  for (const auto& [id, at] : retired_) known.insert(id);
  for (const core::Workspace& workspace : services_.sessions.list().workspaces)
    for (const core::WorkspaceSession& session : workspace.sessions)
      known.insert(session.claudeSessionID.lowerText());
  for (const auto& [id, host] : services_.sessions.hosts()) {
    const auto& path = host->core().transcriptPath();
    if (!path) continue;
    known.insert(base::text::asciiLowercased(std::filesystem::path(*path).stem().string()));
  }
  return known;
}

std::set<std::int32_t> ExternalHub::ownPIDs() const {
  std::set<std::int32_t> pids;
  for (const auto& [id, host] : services_.sessions.hosts())
    if (host->terminal() && host->terminal()->pid() > 0) pids.insert(host->terminal()->pid());
  return pids;
}

void ExternalHub::retire(const base::Uuid& claudeSessionID) {
  const auto now = services_.clock.wallNow();
  std::erase_if(retired_, [&](const auto& entry) { return now - entry.second >= kRetiredFor; });
  retired_[claudeSessionID.lowerText()] = now;
}

void ExternalHub::publishState() { services_.marks.markState(); }

base::Task<void> ExternalHub::scan(bool force) {
  const auto lookBack = window();
  if (!lookBack) {
    if (!found_.empty()) {
      found_.clear();
      publishState();
    }
    co_return;
  }
  if (scanning_ || stopped_) co_return;
  // Push notices, the other reason to scan with nobody watching, are not built: with no
  // owner connected only a forced scan runs.
  if (!force && services_.clients.owners().empty()) co_return;
  scanning_ = true;
  auto self = shared_from_this();  // a scan in progress keeps the hub
  std::vector<std::string> folders;
  for (const core::Workspace& workspace : services_.sessions.list().workspaces)
    folders.push_back(workspace.folderPath);
  struct Scanned {
    std::vector<core::ExternalSession> sessions;
    std::map<std::string, std::string> keys;  // workspace folder -> key
  };
  auto scanning = base::offThread([scanner = services_.scanner, window = *lookBack,
                                   known = knownSessions(), pids = ownPIDs(), folders,
                                   now = services_.clock.wallDate()]() {
    Scanned out{scanner->scan(window, known, pids, now), {}};
    for (const std::string& folder : folders)
      out.keys.emplace(folder, core::ExternalScanner::folderKey(folder));
    return out;
  });
  Scanned scanned = co_await scanning;
  scanning_ = false;
  // The sessions hub and the clients this reads are the node's, and go with it.
  if (stopped_) co_return;
  workspaceKeys_ = std::move(scanned.keys);
  const std::set<std::string> known = knownSessions();
  std::erase_if(scanned.sessions, [&](const core::ExternalSession& session) {
    return known.count(session.id.lowerText()) > 0;
  });
  if (scanned.sessions == found_) co_return;
  found_ = std::move(scanned.sessions);
  publishState();
}

std::optional<std::vector<wire::WireExternalSession>> ExternalHub::wireExternal() const {
  if (!window() || found_.empty()) return std::nullopt;
  std::vector<wire::WireExternalSession> out;
  for (const core::ExternalSession& session : found_) {
    wire::WireExternalSession record;
    record.id = session.id;
    record.folder = session.folder;
    if (auto name = names_.name(session.id)) {
      record.title = *name;
      record.customTitle = true;
    } else {
      record.title = session.title;
    }
    record.lastActivity = session.lastActivity.iso8601();
    record.running = session.running;
    if (session.running) {
      record.busy = session.busy;
      record.waiting = session.waiting;
    }
    for (const core::Workspace& workspace : services_.sessions.list().workspaces) {
      const auto key = workspaceKeys_.find(workspace.folderPath);
      if (key != workspaceKeys_.end() && key->second == session.folderKey) {
        record.workspaceID = workspace.id;
        break;
      }
    }
    record.takeover = takeoverStep(session.id);
    out.push_back(std::move(record));
  }
  return out;
}

std::optional<std::vector<std::string>> ExternalHub::hidden() const {
  if (visibility_.hidden.empty()) return std::nullopt;
  return visibility_.hidden;
}

// ---- hiding and names ----

bool ExternalHub::saveVisibility(const core::SessionVisibility& visibility, std::string* error) {
  if (visibilityUnread_) {
    if (error) *error = kUnreadFile + *visibilityUnread_;
    return false;
  }
  auto saved = platform::replaceStateFile(services_.dataDirectory / core::SessionVisibility::kFileName,
                                          visibility.encoded(), platform::FileSecrecy::Shared);
  if (saved.isOk()) return true;
  if (error) *error = saved.error().text();
  return false;
}

void ExternalHub::setHidden(const std::string& key, bool hide, const ClientConnection& client) {
  const auto changed = visibility_.setting(key, hide);
  if (!changed) {
    client.send(wire::ServerMessage::Error{kBadKey + key});
    return;
  }
  if (*changed == visibility_) return;
  std::string error;
  if (!saveVisibility(*changed, &error)) {
    client.send(wire::ServerMessage::Error{kHiddenNotSaved + error});
    return;
  }
  visibility_ = *changed;
  publishState();
}

void ExternalHub::forgetHidden(const std::vector<std::string>& keys) {
  auto changed = visibility_.forgetting(keys);
  if (changed == visibility_) return;
  visibility_ = std::move(changed);
  (void)saveVisibility(visibility_, nullptr);
}

bool ExternalHub::saveNames(const core::SessionNames& names, std::string* error) {
  if (namesUnread_) {
    if (error) *error = kUnreadFile + *namesUnread_;
    return false;
  }
  auto saved = platform::replaceStateFile(services_.dataDirectory / core::SessionNames::kFileName,
                                          names.encoded(), platform::FileSecrecy::Shared);
  if (saved.isOk()) return true;
  if (error) *error = saved.error().text();
  return false;
}

void ExternalHub::rename(const base::Uuid& id, const std::string& title,
                         const ClientConnection& client) {
  for (const core::Workspace& workspace : services_.sessions.list().workspaces) {
    for (const core::WorkspaceSession& session : workspace.sessions) {
      if (session.claudeSessionID != id) continue;
      services_.sessions.renameSession(session.id, title);
      return;
    }
  }
  const auto normal = core::WorkspaceSession::normalizedTitle(title);
  if (normal && std::none_of(found_.begin(), found_.end(),
                             [&](const core::ExternalSession& s) { return s.id == id; })) {
    client.send(wire::ServerMessage::Error{kNotListed});
    return;
  }
  const core::SessionNames changed = names_.naming(id, normal);
  if (changed == names_) return;
  std::string error;
  if (!saveNames(changed, &error)) {
    client.send(wire::ServerMessage::Error{kNameNotSaved + error});
    return;
  }
  names_ = changed;
  publishState();
}

void ExternalHub::keepName(const core::WorkspaceSession& session) {
  if (!session.customTitle || !session.title) return;
  if (names_.name(session.claudeSessionID) == session.title) return;
  names_.external[session.claudeSessionID.lowerText()] = *session.title;
  (void)saveNames(names_, nullptr);
}

void ExternalHub::sawStatusLine(const base::Uuid& sessionID) {
  const core::WorkspaceList& list = services_.sessions.list();
  std::erase_if(statusNames_, [&](const auto& entry) { return !list.session(entry.first); });
  SessionHost* host = services_.sessions.host(sessionID);
  const auto entry = list.session(sessionID);
  if (!host || !host->core().status() || !entry) return;
  const std::optional<std::string>& name = host->core().status()->sessionName;
  const auto [seen, first] = statusNames_.try_emplace(sessionID, name);
  // The first status line of a session tells nothing new: a name the user gave from a
  // client since stays.
  if (first || seen->second == name) return;
  seen->second = name;
  if (!name || !entry->customTitle || entry->title == name) return;
  if (!host->core().transcriptPath()) return;
  base::spawn(services_.executor, adoptTypedRename, weak_from_this(), *name, sessionID,
              *host->core().transcriptPath());
}

base::Task<void> ExternalHub::adoptTypedRename(std::weak_ptr<ExternalHub> weak, std::string name,
                                               base::Uuid sessionID, std::string transcript) {
  auto reading = base::offThread([transcript] {
    return core::ExternalScanner::summarize(transcript, fileSize(transcript).value_or(0))
        .customTitle;
  });
  const std::optional<std::string> typed = co_await reading;
  auto self = weak.lock();
  if (!self || typed != name) co_return;
  // The session, its title and its status line may have changed while the transcript was
  // read: the rename holds only while all three still say so.
  const auto entry = self->services_.sessions.list().session(sessionID);
  if (!entry || !entry->customTitle || entry->title == name) co_return;
  SessionHost* host = self->services_.sessions.host(sessionID);
  if (!host || !host->core().status() || host->core().status()->sessionName != name) co_return;
  self->services_.sessions.renameSession(sessionID, name);
}

std::optional<std::string> ExternalHub::takeName(const base::Uuid& id) {
  auto name = names_.name(id);
  if (!name) return std::nullopt;
  names_.external.erase(id.lowerText());
  (void)saveNames(names_, nullptr);
  return name;
}

// ---- watching ----

void ExternalHub::open(std::optional<base::Uuid> id,
                       const std::shared_ptr<ClientConnection>& client) {
  ClientState* state = services_.clients.state(client->id());
  if (!state) return;
  if (state->externalWatch) state->externalWatch->cancel();
  state->externalWatch.reset();
  if (!id) return;
  state->externalWatch =
      base::spawn(services_.executor, "outside-watch",
                  [weak = weak_from_this(), id = *id, client = std::weak_ptr(client)] {
                    return watch(weak, id, client);
                  });
}

std::optional<std::string> ExternalHub::transcriptOf(const base::Uuid& id) const {
  for (const core::ExternalSession& session : found_)
    if (session.id == id) return session.transcript;
  return std::nullopt;
}

base::Task<void> ExternalHub::watch(std::weak_ptr<ExternalHub> weak, base::Uuid id,
                                    std::weak_ptr<ClientConnection> weakClient) {
  // The view's own state lives in this frame: a replaced or closed view is a cancelled task.
  auto feed = std::make_shared<core::TranscriptFeed>(core::ChatLog::Limit::node);
  ChatStream stream;
  std::optional<std::string> path;
  std::optional<std::string> cwd;
  bool sent = false;
  for (;;) {
    auto self = weak.lock();
    auto client = weakClient.lock();
    if (!client) co_return;
    if (self) {
      std::optional<std::string> found;
      std::optional<std::string> folder;
      for (const core::ExternalSession& session : self->found_) {
        if (session.id != id) continue;
        found = session.transcript;
        folder = session.folder;
      }
      if (!found) {
        auto locating = base::offThread([projects = self->services_.scanner->paths().projects, id] {
          return core::TranscriptLocator::find(id, projects, std::nullopt);
        });
        found = co_await locating;
      }
      if (!found) {
        if (!sent) {
          sent = true;
          client->send(wire::ServerMessage::Chat{id, wire::ChatDelta{0, {}, 0, std::nullopt}});
        }
      } else {
        std::optional<core::ChatLog> log;
        if (found != path) {
          path = found;
          sent = false;
          stream.restart();
          if (!folder) {
            auto summarizing = base::offThread([file = *found] {
              return core::ExternalScanner::summarize(file, fileSize(file).value_or(0)).cwd;
            });
            folder = co_await summarizing;
          }
          cwd = folder;
          auto following = base::offThread([feed, file = *found] {
            auto first = feed->follow(file);
            auto more = feed->poll();
            return more ? more : first;
          });
          log = co_await following;
        } else {
          auto polling = base::offThread([feed] { return feed->poll(); });
          log = co_await polling;
        }
        client = weakClient.lock();
        if (!client) co_return;
        if (log) {
          auto update = stream.rebuild(*log, cwd, {}, {});
          if (!sent) {
            sent = true;
            const auto& all = stream.segments();
            client->send(wire::ServerMessage::Chat{
                id, wire::ChatDelta{0, all, static_cast<std::int64_t>(all.size()), std::nullopt}});
          } else if (update) {
            client->send(wire::ServerMessage::Chat{id, stream.change(*update)});
          }
        }
      }
    }
    self.reset();
    client.reset();
    if (co_await base::sleepFor(std::chrono::milliseconds(500)) == base::SleepEnd::Cancelled) co_return;
  }
}

// ---- resuming ----

std::optional<ExternalHub::Resume> ExternalHub::resumedSession(const base::Uuid& id) const {
  for (const core::Workspace& workspace : services_.sessions.list().workspaces)
    for (const core::WorkspaceSession& session : workspace.sessions)
      if (session.claudeSessionID == id)
        return Resume{ResumeOutcome::Opened, session.id, workspace.id, {}};
  return std::nullopt;
}

base::Task<ExternalHub::Resume> ExternalHub::resume(base::Uuid id) {
  const std::string key = id.lowerText();
  if (auto done = resumedSession(id)) co_return *done;
  auto self = shared_from_this();
  struct Checked {
    bool running = false;
    std::optional<std::string> folder;
    bool folderExists = false;
    std::map<std::string, std::string> keys;  // workspace folder -> key
    std::string folderKey;
  };
  std::vector<std::string> folders;
  for (const core::Workspace& workspace : services_.sessions.list().workspaces)
    folders.push_back(workspace.folderPath);
  auto checking = base::offThread(
      [scanner = services_.scanner, window = resumeWindow(lookBackHours()),
       known = knownSessions(), pids = ownPIDs(), id, folders,
       now = services_.clock.wallDate()] {
        Checked out;
        const auto fresh = scanner->scan(window, known, pids, now);
        const auto entry = std::find_if(fresh.begin(), fresh.end(),
                                        [&](const core::ExternalSession& s) { return s.id == id; });
        if (entry != fresh.end()) {
          out.running = entry->running;
          out.folder = entry->folder;
        } else if (auto path = core::TranscriptLocator::find(id, scanner->paths().projects,
                                                             std::nullopt)) {
          out.folder = core::ExternalScanner::summarize(*path, fileSize(*path).value_or(0)).cwd;
        }
        if (out.folder && !out.running) {
          out.folderExists = isDirectory(*out.folder);
          out.folderKey = core::ExternalScanner::folderKey(*out.folder);
          for (const std::string& folder : folders)
            out.keys.emplace(folder, core::ExternalScanner::folderKey(folder));
        }
        return out;
      });
  Checked checked = co_await checking;
  if (checked.running) co_return Resume{ResumeOutcome::Running, {}, {}, {}};
  if (!checked.folder) co_return Resume{ResumeOutcome::Failed, {}, {}, kNoTranscript};
  if (!checked.folderExists)
    co_return Resume{ResumeOutcome::Failed, {}, {}, kNoFolder + *checked.folder};
  if (auto done = resumedSession(id)) co_return *done;

  // From here on nothing waits: two resumes of one session make one node session.
  std::erase_if(found_, [&](const core::ExternalSession& s) { return s.id == id; });
  const std::string externalKey = wire::SessionKey::external(id);
  std::optional<base::Uuid> workspaceID;
  for (const core::Workspace& workspace : services_.sessions.list().workspaces) {
    const auto known = checked.keys.find(workspace.folderPath);
    if (known != checked.keys.end() && known->second == checked.folderKey) {
      workspaceID = workspace.id;
      break;
    }
  }
  const auto title = names_.name(id);
  auto adopted = services_.sessions.adoptOutsideSession(*checked.folder, workspaceID, id, title);
  if (!adopted) co_return Resume{ResumeOutcome::Failed, {}, {}, kNoWorkspace + *checked.folder};
  // Only now that the session has its place do its marks move over: a failed resume keeps
  // the outside session's name, hidden mark and mute.
  forgetHidden({externalKey});
  if (auto books = services_.books.lock()) books->moveOwnerMute(externalKey, wire::SessionKey::session(adopted->first));
  (void)takeName(id);
  publishState();
  services_.log.info("다른 곳에서 연 세션을 이어서 열었어요: " + *checked.folder);
  co_return Resume{ResumeOutcome::Opened, adopted->first, adopted->second, {}};
}

wire::ServerMessage ExternalHub::answerOf(const base::Uuid& id, const Resume& resume,
                                          bool takeover) {
  switch (resume.outcome) {
    case ResumeOutcome::Opened:
      return wire::ServerMessage::ExternalResumed{id, resume.session, resume.workspace};
    case ResumeOutcome::Failed: return wire::ServerMessage::Error{resume.text};
    case ResumeOutcome::Running:
      return wire::ServerMessage::Error{
          takeover ? std::string(core::TakeoverRules::kUncertainMatch) : kStillRunning};
  }
  return wire::ServerMessage::Error{resume.text};
}

// ---- taking over ----

std::optional<wire::WireExternalSession::Takeover> ExternalHub::takeoverStep(
    const base::Uuid& id) const {
  const auto job = takeovers_.find(id);
  if (job == takeovers_.end()) return std::nullopt;
  return job->second->step;
}

void ExternalHub::sendTo(const base::Uuid& client, const wire::ServerMessage& message) const {
  if (auto connection = services_.clients.client(client)) connection->send(message);
}

void ExternalHub::takeover(const base::Uuid& id, bool whenIdle, const ClientConnection& client) {
  if (auto done = resumedSession(id)) {
    client.send(answerOf(id, *done, false));
    return;
  }
  if (auto job = takeovers_.find(id); job != takeovers_.end()) {
    job->second->requesters.insert(client.id());
    if (!whenIdle && job->second->step == Takeover::Waiting) job->second->now = true;
    return;
  }
  auto job = std::make_shared<Job>(
      Job{id, whenIdle ? Takeover::Waiting : Takeover::Stopping, {client.id()}, false, false, {}});
  takeovers_[id] = job;
  publishState();
  job->task = base::spawn(services_.executor, "outside-takeover",
                          [weak = weak_from_this(), id] { return runTakeover(weak, id); });
}

void ExternalHub::cancelTakeover(const base::Uuid& id, const ClientConnection& client) {
  const auto found = takeovers_.find(id);
  if (found == takeovers_.end()) return;
  if (found->second->step == Takeover::Stopping) {
    client.send(wire::ServerMessage::Error{kAlreadyStopping});
    return;
  }
  found->second->cancelled = true;
  if (found->second->task) found->second->task->cancel();
  takeovers_.erase(found);
  publishState();
}

base::Task<void> ExternalHub::runTakeover(std::weak_ptr<ExternalHub> weak, base::Uuid id) {
  auto self = weak.lock();
  if (!self) co_return;
  const auto found = self->takeovers_.find(id);
  if (found == self->takeovers_.end()) co_return;
  std::shared_ptr<Job> job = found->second;
  self.reset();
  // The steps hold the hub while they run (a stop sequence runs to its end).
  auto stepping = [](std::weak_ptr<ExternalHub> weak,
                     std::shared_ptr<Job> job) -> base::Task<std::optional<TakeoverEnd>> {
    auto hub = weak.lock();
    if (!hub) co_return std::nullopt;
    co_return co_await hub->takeoverSteps(job);
  };
  auto ending = stepping(weak, job);
  std::optional<TakeoverEnd> end = co_await ending;
  self = weak.lock();
  if (!self || !end) co_return;
  const auto current = self->takeovers_.find(id);
  if (current == self->takeovers_.end() || current->second != job || job->cancelled) co_return;
  if (std::holds_alternative<EndCancelled>(*end)) {
    self->takeovers_.erase(current);
    self->publishState();
    co_return;
  }
  wire::ServerMessage message = wire::ServerMessage::Error{};
  if (const auto* failed = std::get_if<EndFailed>(&*end)) {
    self->services_.log.info("다른 곳 세션을 이어받지 못했어요: " + failed->text);
    message = wire::ServerMessage::Error{failed->text};
  } else {
    auto resuming = self->resume(id);
    const Resume resumed = co_await resuming;
    message = answerOf(id, resumed, true);
  }
  self->takeovers_.erase(id);
  self->publishState();
  for (const base::Uuid& requester : job->requesters) self->sendTo(requester, message);
}

namespace {

core::TakeoverLookup lookupOff(const std::shared_ptr<core::ExternalScanner>& scanner,
                               const std::string& key) {
  return core::TakeoverRules::lookup(key, scanner->control(), scanner->paths().sessions,
                                     scanner->paths().ownMarker);
}

}  // namespace

base::Task<ExternalHub::TakeoverEnd> ExternalHub::takeoverSteps(std::shared_ptr<Job> job) {
  const std::string key = job->id.lowerText();
  auto looking = base::offThread([scanner = services_.scanner, key] { return lookupOff(scanner, key); });
  core::TakeoverLookup lookup = co_await looking;
  // A cancel or the node's stop may have come while the lookup was off the actor.
  if (job->cancelled) co_return EndCancelled{};
  if (const auto* refused = std::get_if<core::TakeoverRefused>(&lookup))
    co_return EndFailed{refused->text};
  if (std::holds_alternative<core::TakeoverNotRunning>(lookup)) co_return EndResume{};
  core::TakeoverTarget target = std::get<core::TakeoverTarget>(lookup);
  if (job->step == Takeover::Waiting) {
    auto waiting = waitUntilIdle(job, target.record.pid);
    std::optional<TakeoverEnd> waited = co_await waiting;
    if (waited) {
      if (std::holds_alternative<EndResume>(*waited)) {
        auto settling = settle(job->id);
        co_await settling;
      }
      co_return *waited;
    }
    job->step = Takeover::Stopping;
    publishState();
    auto again = base::offThread([scanner = services_.scanner, key] { return lookupOff(scanner, key); });
    lookup = co_await again;
    if (job->cancelled) co_return EndCancelled{};
    if (const auto* refused = std::get_if<core::TakeoverRefused>(&lookup))
      co_return EndFailed{refused->text};
    if (std::holds_alternative<core::TakeoverNotRunning>(lookup)) {
      auto settling = settle(job->id);
      co_await settling;
      co_return EndResume{};
    }
    target = std::get<core::TakeoverTarget>(lookup);
  }
  auto stopping = stopSequence(std::move(target), job);
  co_return co_await stopping;
}

base::Task<ExternalHub::TakeoverEnd> ExternalHub::stopSequence(core::TakeoverTarget target,
                                                               std::shared_ptr<Job> job) {
  const base::Uuid id = job->id;
  services_.log.info("다른 곳 세션을 이어받으려고 그 터미널의 claude(PID " +
                     std::to_string(target.record.pid) + ")를 끝내요");
  auto scanner = services_.scanner;
  const auto gone = [scanner, target] {
    return core::TakeoverRules::isGone(target, scanner->control());
  };
  const std::pair<core::ClaudeStopStep, base::Clock::Duration> steps[] = {
      {core::ClaudeStopStep::interrupt, services_.timing.interruptWait},
      {core::ClaudeStopStep::terminate, services_.timing.terminateWait},
      {core::ClaudeStopStep::kill, services_.timing.killWait}};
  for (const auto& [step, wait] : steps) {
    auto checking = base::offThread(gone);
    if (co_await checking) break;
    // The node stops: no step is sent once it said so, the first one included.
    if (job->cancelled) co_return EndCancelled{};
    auto sending = base::offThread([scanner, target, step = step] {
      return scanner->control().send(step, target.record, target.facts);
    });
    (void)co_await sending;
    auto waiting = waitFor(wait, gone);
    if (co_await waiting) break;
  }
  auto last = base::offThread(gone);
  if (!co_await last) co_return EndFailed{kCouldNotEnd};
  auto settling = settle(id);
  co_await settling;
  co_return EndResume{};
}

base::Task<std::optional<ExternalHub::TakeoverEnd>> ExternalHub::waitUntilIdle(
    std::shared_ptr<Job> job, std::int32_t pid) {
  core::IdleWatch watch(job->id.lowerText(), services_.timing.idleChecks);
  const auto deadline = services_.clock.steadyNow() + services_.timing.idleLimit;
  auto scanner = services_.scanner;
  const base::Uuid id = job->id;
  for (;;) {
    if (job->now) co_return std::nullopt;
    if (job->cancelled) co_return EndCancelled{};
    if (services_.clock.steadyNow() > deadline) co_return EndFailed{kIdleTooLong};
    const auto paused = co_await base::sleepFor(services_.timing.poll);
    if (job->cancelled || paused == base::SleepEnd::Cancelled) co_return EndCancelled{};
    if (job->now) co_return std::nullopt;
    auto observing = base::offThread([scanner, pid, id, listed = transcriptOf(id)] {
      core::IdleObservation observation;
      const auto& control = scanner->control();
      for (auto& record : control.records(scanner->paths().sessions)) {
        if (record.pid != pid) continue;
        observation.record = std::move(record);
        break;
      }
      if (observation.record && !observation.record->busy) {
        auto path = listed ? listed
                           : core::TranscriptLocator::find(id, scanner->paths().projects,
                                                           std::nullopt);
        struct stat info {};
        if (path && ::stat(path->c_str(), &info) == 0) {
          const auto size = static_cast<std::uint64_t>(info.st_size);
          const auto summary = core::ExternalScanner::summarize(*path, size);
          observation.transcript = core::IdleObservation::Transcript{
              summary.midTurn ? std::optional<bool>(!*summary.midTurn) : std::nullopt, size,
              base::Date::fromSecondsSince1970(static_cast<double>(info.st_mtim.tv_sec) +
                                               static_cast<double>(info.st_mtim.tv_nsec) / 1e9)};
        }
      }
      observation.alive = control.isAlive(pid);
      return observation;
    });
    const core::IdleObservation observation = co_await observing;
    if (job->cancelled) co_return EndCancelled{};
    switch (watch.observe(observation)) {
      case core::IdleVerdict::leftSession: co_return EndResume{};
      case core::IdleVerdict::idle: co_return std::nullopt;
      case core::IdleVerdict::stillBusy: break;
    }
  }
}

base::Task<void> ExternalHub::settle(base::Uuid id) {
  std::optional<std::string> path = transcriptOf(id);
  if (!path) {
    auto locating = base::offThread([projects = services_.scanner->paths().projects, id] {
      return core::TranscriptLocator::find(id, projects, std::nullopt);
    });
    path = co_await locating;
  }
  if (!path) co_return;
  base::Clock& clock = services_.clock;
  const auto deadline = clock.steadyNow() + services_.timing.settleLimit;
  auto reading = base::offThread([file = *path] { return settleSignature(file); });
  std::string last = co_await reading;
  auto lastChange = clock.steadyNow();
  while (clock.steadyNow() < deadline) {
    if (!co_await pause()) co_return;
    auto again = base::offThread([file = *path] { return settleSignature(file); });
    std::string now = co_await again;
    if (now != last) {
      last = std::move(now);
      lastChange = clock.steadyNow();
    } else if (clock.steadyNow() - lastChange >= services_.timing.settle) {
      co_return;
    }
  }
}

base::Task<bool> ExternalHub::waitFor(base::Clock::Duration within, std::function<bool()> condition) {
  const auto deadline = services_.clock.steadyNow() + within;
  while (services_.clock.steadyNow() < deadline) {
    auto checking = base::offThread(condition);
    if (co_await checking) co_return true;
    if (!co_await pause()) break;
  }
  auto last = base::offThread(condition);
  co_return co_await last;
}

}  // namespace varnel::kit
