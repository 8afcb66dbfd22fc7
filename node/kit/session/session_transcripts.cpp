// The watch of each session's transcript.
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

struct TranscriptReadResult {
  std::optional<std::string> located;
  std::optional<core::TranscriptBatch> batch;
  bool missing = false;  // the followed transcript has not been there yet
};

// Whether the chat's last reply is the one the turn's end named.
bool replyShown(const SessionHost& h) {
  const std::optional<std::string>& named = h.core().lastMessage();
  return !named || h.core().chat().lastAssistantText() == named;
}

// A hook's read is skipped while the transcript it would read was missing a moment ago:
// hooks come many times a second, and the watch looks again on its own schedule.
bool waitsForTranscript(const std::optional<base::Clock::SteadyTime>& retryAt,
                        base::Clock::SteadyTime now) {
  return retryAt && now < *retryAt;
}

}  // namespace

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
  if (h->replyAwaited_) {
    if (!replyShown(*h) && services_.executor.clock().steadyNow() < h->replyAwaited_->until) return kPollReply;
    h->replyAwaited_.reset();
  }
  if (services_.asks->isViewed(sessionID)) return kPollViewed;
  const core::SessionState& state = h->core().state();
  const bool busy =
      std::holds_alternative<core::SessionState::Phase::Working>(state.phase.value) ||
      state.pendingPermissions > 0 || state.backgroundTasks() > 0 ||
      h->input().lastPromptAt().has_value() ||
      (h->lastSignal() && at.secondsSince(*h->lastSignal()) < kBusyWindow);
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
      if (SessionHost* h = hub->host(sessionID)) h->pollingSlowly_ = interval == kPollIdle;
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
  if (path) h->pendingFollow_ = path;
  h->readAgain_ = true;
  if (h->reading_) co_return;  // the running read picks the request up
  h->reading_ = true;
  const std::uint64_t serial = h->serial();
  base::BlockingPool& pool = hub->services_.pool;
  while (true) {
    h->readAgain_ = false;
    std::optional<std::string> follow = std::move(h->pendingFollow_);
    h->pendingFollow_.reset();
    // Until a hook names the transcript, the session's own file is looked for where the
    // agent writes it, once its process has started.
    std::optional<std::pair<base::Uuid, std::string>> locate;
    if (!follow && !h->core().transcriptPath() && h->terminal() && h->terminal()->started()) {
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
    auto job = base::offThread(pool, [reader = h->reader_, follow, locate, projects] {
      TranscriptReadResult out;
      if (locate)
        out.located = core::TranscriptLocator::find(locate->first, projects, locate->second);
      const std::optional<std::string> target = follow ? follow : out.located;
      if (follow || out.located || !locate) out.batch = reader->read(target);
      out.missing = reader->waitsForFile();
      return out;
    });
    TranscriptReadResult result = co_await job;
    hub = weak.lock();
    if (!hub) co_return;
    h = hub->host(sessionID);
    if (!h || h->serial() != serial) co_return;  // stopped or replaced: its flags went with it
    if (result.located) h->follow(*result.located);
    if (result.missing)
      h->transcriptRetryAt_ = hub->services_.executor.clock().steadyNow() + kMissingTranscriptRetry;
    else
      h->transcriptRetryAt_.reset();
    if (result.batch) hub->show(std::move(*result.batch), sessionID, *h);
    if (!h->readAgain_) {
      h->reading_ = false;
      co_return;
    }
  }
}

void SessionHub::show(core::TranscriptBatch batch, const base::Uuid& sessionID, SessionHost& h) {
  const base::Date at = now();
  const bool hadFirstText = h.core().chat().firstUserText().has_value();
  const auto agentsBefore = h.core().agents().runningCount();
  const auto read = h.core_.read(std::move(batch), core::ChatLog::Limit::node, at);
  if (!read) return;
  h.noteSignal(at);
  if (read->endedByInterrupt) {
    services_.log.info("일하는 중으로 남은 세션을 끝으로 바꿨어요 (" + sessionID.text() +
                       ", 까닭: transcript의 끊김 표시)");
    services_.marks.markState();
  }
  if (h.core().agents().runningCount() != agentsBefore) services_.marks.markState();
  h.input().settleSent(h.core().chat(), at);
  services_.marks.markChat(sessionID);
  services_.marks.markDetails(sessionID);
  if (!hadFirstText && h.core().chat().firstUserText()) services_.marks.markState();
  services_.events->transcriptShown(sessionID);
  if (h.replyAwaited_ && replyShown(h)) {
    const bool stateSent = services_.marks.statesPublished() > h.replyAwaited_->statesPublished;
    h.replyAwaited_.reset();
    // The turn's end reached the clients without its reply: the reply follows at once
    // rather than a publish delay later. Otherwise both leave in the publish due.
    if (stateSent) services_.marks.publishNow();
  }
}

void SessionHub::follow(const base::Uuid& sessionID, const std::string& path) {
  SessionHost* h = host(sessionID);
  if (!h) return;
  if (h->core().transcriptPath() == path) {
    if (!h->core().chat().items().empty() || waitsForTranscript(h->transcriptRetryAt_, services_.executor.clock().steadyNow()))
      return;
    // A file read before that gave no chat yet: only what it gained since is read.
    if (!h->reading_ && readCachedHere(sessionID, *h)) return;
  }
  if (h->core().transcriptPath() != path) h->transcriptRetryAt_.reset();
  h->follow(path);
  base::spawn(services_.executor, readTranscript, weak_from_this(), sessionID, path);
}

void SessionHub::quickenTranscriptWatch(const base::Uuid& sessionID) {
  SessionHost* h = host(sessionID);
  if (!h || !h->pollingSlowly_) return;
  h->pollingSlowly_ = false;
  h->watcher_.cancel();
  h->watcher_ = base::spawn(services_.executor, watchTranscript, weak_from_this(), sessionID);
}

void SessionHub::readTranscriptNow(const base::Uuid& sessionID) {
  SessionHost* h = host(sessionID);
  if (!h || waitsForTranscript(h->transcriptRetryAt_, services_.executor.clock().steadyNow())) return;
  // No file followed and no agent whose file could be looked for: a read would find nothing,
  // and would still cost the hook two hand-offs (to the pool and back to the node).
  if (!h->core().transcriptPath() && !(h->terminal() && h->terminal()->started())) return;
  if (h->reading_) {
    h->readAgain_ = true;
    return;
  }
  // The agent wrote its transcript before it posted the hook: a file that has not changed
  // since, or gained a little that the page cache holds, costs the hook no trip to the
  // pool and back to the node.
  if (readCachedHere(sessionID, *h)) return;
  base::spawn(services_.executor, readTranscript, weak_from_this(), sessionID, std::nullopt);
}

void SessionHub::awaitTurnReply(const base::Uuid& sessionID) {
  SessionHost* h = host(sessionID);
  if (!h || replyShown(*h) || !h->core().transcriptPath()) return;
  h->replyAwaited_ = SessionHost::ReplyAwaited{.until = services_.executor.clock().steadyNow() + kReplyWatch,
                                               .statesPublished = services_.marks.statesPublished()};
  // The watch starts over: it reads now (after a read under way, if one is) and then at
  // the quick interval.
  h->pollingSlowly_ = false;
  h->watcher_.cancel();
  h->watcher_ = base::spawn(services_.executor, watchTranscript, weak_from_this(), sessionID);
}

bool SessionHub::readCachedHere(const base::Uuid& sessionID, SessionHost& h) {
  core::TranscriptReader::CachedRead read = h.reader_->readCached(kHookReadBytes);
  if (!read.done) return false;
  if (read.batch) show(std::move(*read.batch), sessionID, h);
  return true;
}

}  // namespace varnel::kit
