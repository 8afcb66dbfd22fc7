#include "node/core/session/session_core.h"

#include <algorithm>
#include <utility>

namespace varnel::core {

namespace {

// The id of the last interrupt mark of the log; nothing when it has none.
std::optional<std::string> lastInterruptID(const ChatLog& log) {
  const ChatItem* mark = log.lastInterrupted();
  return mark ? std::optional<std::string>(mark->id()) : std::nullopt;
}

}  // namespace

bool SessionCore::isReady(HasProcess process) const {
  return process == HasProcess::Yes && !launchError_ && status_.has_value() &&
         !state_.phase.is<SessionState::Phase::Exited>();
}

bool SessionCore::isInterruptible(HasProcess process) const {
  return process == HasProcess::Yes && hasSomethingToInterrupt();
}

bool SessionCore::hasSomethingToInterrupt() const {
  // The display puts an exit before pending permissions, and those before
  // the phase.
  const SessionDisplay display = state_.display();
  return display.is<SessionDisplay::Working>() || display.is<SessionDisplay::AwaitingPermission>();
}

SessionCore::DisplayChange SessionCore::apply(const HookEnvelope& envelope, base::Date now) {
  const bool housekeeping = agents_.isHousekeepingStop(envelope.event);
  agents_ = agents_.applying(envelope, now);
  changes_ = changes_.applying(envelope);
  if (!envelope.agentID && envelope.permissionMode) {
    if (const auto mode = PermissionModes::fromHookValue(*envelope.permissionMode)) {
      permissionMode_ = mode;
    }
  }
  const SessionDisplay old = state_.display();
  auto [tracker, signals] = tracker_.signals(envelope);
  tracker_ = std::move(tracker);
  // Agents that run on in the background after the turn ended keep sending
  // tool and subagent hooks; they must not reopen the finished turn.
  const bool backgroundWork = envelope.agentID && !state_.background.empty() &&
                              SessionState::isBackgroundWork(envelope.event);
  if (!backgroundWork && !housekeeping) reduce(signals);
  settlePermissions(envelope);
  if (const auto* stop = envelope.event.as<HookEvent::Stop>(); stop && stop->lastMessage) {
    lastMessage_ = stop->lastMessage;
  }
  return DisplayChange{.old = old, .current = state_.display()};
}

void SessionCore::settlePermissions(const HookEnvelope& envelope) {
  // A request answered at the terminal leaves no hook answer behind; what the
  // agent does next shows it was settled, and its card must go.
  const HookEvent& event = envelope.event;
  const auto ofAgent = [&](const PendingPermission& permission) {
    return permission.agentID == envelope.agentID;
  };
  const ToolCall* call = nullptr;
  if (const auto* post = event.as<HookEvent::PostToolUse>()) call = &post->call;
  if (const auto* failed = event.as<HookEvent::PostToolUseFailure>()) call = &failed->call;
  if (call) {
    // The tool ran (or failed): the request for this call is settled; the
    // same tool's request with the same input, else its oldest one.
    const auto sameCall = [&](const PendingPermission& permission) {
      return ofAgent(permission) && permission.toolName == call->name &&
             permission.input == call->input;
    };
    auto found = std::find_if(permissions_.begin(), permissions_.end(), sameCall);
    if (found == permissions_.end()) {
      found = std::find_if(permissions_.begin(), permissions_.end(),
                           [&](const PendingPermission& permission) {
                             return ofAgent(permission) && permission.toolName == call->name;
                           });
    }
    if (found != permissions_.end()) permissions_.erase(found);
  } else if (event.is<HookEvent::UserPromptSubmit>() || event.is<HookEvent::Stop>() ||
             event.is<HookEvent::StopFailure>()) {
    // A new prompt or the end of the turn: whatever the agent asked before
    // was settled.
    std::erase_if(permissions_, ofAgent);
  } else if (event.is<HookEvent::SessionEnd>()) {
    permissions_.clear();
  }
}

void SessionCore::apply(const SessionSignal& signal, base::Date now) {
  if (signal.is<SessionSignal::ProcessExited>()) {
    // Nothing is left to answer the requests of a process that is gone.
    permissions_.clear();
    agents_ = agents_.ended(now);
  } else if (signal.is<SessionSignal::Interrupted>()) {
    tracker_ = TerminalPermissionTracker::empty();
    agents_ = agents_.interrupted(now);
  } else if (signal.is<SessionSignal::ProcessStarted>()) {
    tracker_ = TerminalPermissionTracker::empty();
    agents_ = AgentTree::empty();
  }
  state_ = SessionState::reduce(state_, signal);
}

void SessionCore::apply(StatusLineInfo status) { status_ = std::move(status); }

void SessionCore::follow(std::string transcriptPath) {
  // The changed files belong to the transcript that recorded them.
  if (transcriptPath_ && *transcriptPath_ != transcriptPath) changes_ = FileChanges::empty();
  transcriptPath_ = std::move(transcriptPath);
}

std::optional<TranscriptRead> SessionCore::read(std::optional<std::uint64_t> reset,
                                                std::vector<ChatLog::Line> lines,
                                                const std::optional<ChatLog::Limit>& limit,
                                                base::Date now) {
  const std::int64_t oldOrigin = chat_.origin();
  const std::int64_t oldRevision = chat_.revision();
  const std::optional<std::string> previousMarker = lastInterruptID(chat_);

  if (reset) {
    // Reading the file over: a fresh log that stands for the file from the
    // offset on, replacing the old chat. That is a change even without lines.
    ChatLog log;
    log.apply(TranscriptBatch{.reset = reset, .lines = std::move(lines)}, limit);
    const bool ended = endTurnIfInterrupted(log, previousMarker, now);
    install(std::move(log), oldOrigin, oldRevision, now);
    return TranscriptRead{.endedByInterrupt = ended};
  }

  // In place, so that a batch does not copy the whole chat. A batch that
  // changes nothing still adds its lines' bytes to the last item: those lines
  // were read, and the log's bytes must keep matching the file's offsets.
  if (!chat_.apply(TranscriptBatch{.reset = std::nullopt, .lines = std::move(lines)}, limit)) {
    return std::nullopt;
  }
  const bool ended = endTurnIfInterrupted(chat_, previousMarker, now);
  install(std::nullopt, oldOrigin, oldRevision, now);
  return TranscriptRead{.endedByInterrupt = ended};
}

std::optional<TranscriptRead> SessionCore::read(TranscriptBatch batch,
                                                const std::optional<ChatLog::Limit>& limit,
                                                base::Date now) {
  return read(batch.reset, std::move(batch.lines), limit, now);
}

void SessionCore::show(ChatLog log, base::Date now) {
  const std::int64_t oldOrigin = chat_.origin();
  const std::int64_t oldRevision = chat_.revision();
  install(std::move(log), oldOrigin, oldRevision, now);
}

void SessionCore::install(std::optional<ChatLog> replacement, std::int64_t oldOrigin,
                          std::int64_t oldRevision, base::Date now) {
  const ChatLog& log = replacement ? *replacement : chat_;
  // Items of the same log up to the old revision were merged before; a log
  // with another origin is merged whole.
  const std::int64_t after = log.origin() != 0 && log.origin() == oldOrigin ? oldRevision : 0;
  // Task notices already applied from the same log are not applied twice; a
  // rebuilt log has all of its notices applied again.
  const bool same = log.origin() != 0 && log.origin() == noticeOrigin_;
  for (const LoggedTaskNotice& entry : log.taskNotices()) {
    if (!same || entry.serial > noticeSerial_) agents_ = agents_.applying(entry.notice, now);
  }
  const auto& notices = log.taskNotices();
  noticeSerial_ = !notices.empty() ? notices.back().serial : (same ? noticeSerial_ : 0);
  noticeOrigin_ = log.origin();
  if (replacement) chat_ = std::move(*replacement);
  changes_ = changes_.merging(chat_, after);
}

bool SessionCore::endTurnIfInterrupted(const ChatLog& log,
                                       const std::optional<std::string>& previousMarker,
                                       base::Date now) {
  if (!hasSomethingToInterrupt()) return false;
  const ChatItem* mark = log.lastInterrupted();
  if (!mark) return false;
  // Seen before: the turn now running began after it.
  if (previousMarker && *previousMarker == mark->id()) return false;
  // The user has started a new turn since.
  if (const ChatItem* user = log.lastUser(); user && user > mark) return false;
  endTurn(now);
  return true;
}

bool SessionCore::endTurnIfInterrupted(const ChatLog& log, base::Date now) {
  return endTurnIfInterrupted(log, lastInterruptID(chat_), now);
}

void SessionCore::endTurn(base::Date now) {
  permissions_.clear();
  tracker_ = TerminalPermissionTracker::empty();
  agents_ = agents_.interrupted(now);
  state_ = SessionState::initial();
}

void SessionCore::processStarted(base::Date at) {
  launchedAt_ = at;
  launchError_.reset();
  status_.reset();
  permissions_.clear();
  inputMayHaveLeftover_ = false;
  tracker_ = TerminalPermissionTracker::empty();
  agents_ = AgentTree::empty();
  state_ = SessionState::initial();
}

void SessionCore::failLaunch(std::string reason) { launchError_ = std::move(reason); }

void SessionCore::addPermission(PendingPermission permission) {
  permissions_.push_back(std::move(permission));
}

std::optional<PendingPermission> SessionCore::removePermission(const base::Uuid& requestID) {
  const auto found =
      std::find_if(permissions_.begin(), permissions_.end(),
                   [&](const PendingPermission& permission) { return permission.id == requestID; });
  if (found == permissions_.end()) return std::nullopt;
  PendingPermission removed = *found;
  std::erase_if(permissions_,
                [&](const PendingPermission& permission) { return permission.id == requestID; });
  return removed;
}

std::optional<PendingPermission> SessionCore::closePermission(const base::Uuid& requestID) {
  std::optional<PendingPermission> removed = removePermission(requestID);
  if (removed) answeredPermission(removed->agentID);
  return removed;
}

void SessionCore::answeredPermission(const std::optional<std::string>& agentID) {
  auto [tracker, signals] = tracker_.answered(agentID);
  tracker_ = std::move(tracker);
  reduce(signals);
}

bool SessionCore::beginInterrupt(InterruptGate::Instant now, base::Date wallNow) {
  const std::optional<InterruptGate> gate = interruptGate_.interrupting(state_.display(), now);
  if (!gate) return false;
  interruptGate_ = *gate;
  inputMayHaveLeftover_ = true;
  endTurn(wallNow);
  return true;
}

bool SessionCore::takeLeftoverFlag() { return std::exchange(inputMayHaveLeftover_, false); }

void SessionCore::reduce(const std::vector<SessionSignal>& signals) {
  for (const SessionSignal& signal : signals) state_ = SessionState::reduce(state_, signal);
}

}  // namespace varnel::core
