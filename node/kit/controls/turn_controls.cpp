// The published suggestion, the task list filled from the agent's task files, the turn
// activity and the end of turns the agent never reported as finished.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/async/blocking_pool.h"
#include "base/async/spawn.h"
#include "base/files/unique_fd.h"
#include "base/text/case_mapping.h"
#include "node/core/terminal/live_reply.h"
#include "node/core/terminal/prompt_input.h"
#include "node/core/terminal/terminal_prompt.h"
#include "node/core/session/turn_activity.h"
#include "node/core/session/turn_safety_net.h"
#include "node/kit/controls/session_controls.h"

namespace varnel::kit {

namespace {

// Seconds after the user's last text, and after send-now, with no suggestion.
constexpr double kSuggestionAfterPrompt = 3;

// A pending permission counts as a turn whatever the phase, since the agent is waiting for its
// answer. A missing process or an exited phase rules a turn out first, so a leftover permission
// count cannot keep an ended session busy.
bool inTurn(const SessionHost& host) {
  const auto& state = host.core().state();
  return host.hasProcess() && !state.phase.is<core::SessionState::Phase::Exited>() &&
         (state.pendingPermissions > 0 || state.phase.is<core::SessionState::Phase::Working>());
}

// True for a live session between turns, with or without background work, so callers test the task
// count themselves. Null gives false, which lets them ask about a session that has no host.
bool idleWithBackground(const SessionHost* host) {
  return host && host->hasProcess() &&
         !host->core().state().phase.is<core::SessionState::Phase::Exited>() && !inTurn(*host);
}

wire::WireActivity::Phase wirePhase(core::TurnActivity::Phase phase) {
  // No default label, so a compiler that checks switches over enums can point here when a phase is
  // added. The return at the end covers a value outside the four cases.
  switch (phase) {
    case core::TurnActivity::Phase::Thinking: return wire::WireActivity::Phase::Thinking;
    case core::TurnActivity::Phase::Responding: return wire::WireActivity::Phase::Responding;
    case core::TurnActivity::Phase::Tool: return wire::WireActivity::Phase::Tool;
    case core::TurnActivity::Phase::Agents: return wire::WireActivity::Phase::Agents;
  }
  return wire::WireActivity::Phase::Thinking;
}

wire::WireTask::Status wireTaskStatus(core::TaskList::Item::Status status) {
  switch (status) {
    case core::TaskList::Item::Status::Pending: return wire::WireTask::Status::Pending;
    case core::TaskList::Item::Status::InProgress: return wire::WireTask::Status::InProgress;
    case core::TaskList::Item::Status::Completed: return wire::WireTask::Status::Completed;
  }
  // A status outside the three cases is sent as pending, so an unknown one never makes a task look
  // finished.
  return wire::WireTask::Status::Pending;
}

// A task file is a few hundred bytes of JSON; anything much bigger is not one.
constexpr std::size_t kMaxTaskFileBytes = 256 * 1024;

// The bytes of a regular file of at most kMaxTaskFileBytes; nothing for anything else. Opened
// without blocking, so a FIFO or a device at the path never stalls the reader. Blocking I/O.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  // O_NOCTTY keeps a terminal device at the path from becoming the controlling terminal, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.isValid()) return std::nullopt;
  struct stat info {};
  // The check is made on the open descriptor and not on the path, so it describes the very file
  // that is read below, even if the path is replaced in between.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // A file of exactly 262144 bytes still passes; one byte more is refused before anything is read.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxTaskFileBytes) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  // The size from fstat can be out of date by now, so the total is checked again after each read.
  // Memory thus stays within the cap plus one buffer of 16384 bytes.
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Gives up the bytes read so far, so a caller never gets half a file as if it were whole.
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > kMaxTaskFileBytes) return std::nullopt;  // grew while read
  }
  return bytes;
}

}  // namespace

std::optional<std::string> SessionControls::promptSuggestion(SessionHost& host,
                                                             base::Date at) const {
  // Each guard below can hide the suggestion by itself. The screen is read last, and even a
  // suggestion found there yields to an open prompt. Nothing is remembered between calls, so a
  // suggestion still on the screen comes back once the last obstacle is gone.
  const auto& state = host.core().state();
  const auto process =
      host.hasProcess() ? core::SessionCore::HasProcess::Yes : core::SessionCore::HasProcess::No;
  if (!host.core().isReady(process)) return std::nullopt;
  if (state.phase.is<core::SessionState::Phase::Working>() || state.pendingPermissions > 0)
    return std::nullopt;
  // The limit itself is allowed: 2.9 s after a prompt gives nothing, exactly 3 s lets the
  // suggestion through.
  if (host.input().lastPromptAt() &&
      at.secondsSince(*host.input().lastPromptAt()) < kSuggestionAfterPrompt)
    return std::nullopt;
  // Three separate places can hold a question to the person. The core's list of permissions is
  // asked in addition to the pendingPermissions count above, because a request can be in the list
  // alone.
  if (!host.core().permissions().empty() || switchCard(host.id) || terminalCardShown(host.id))
    return std::nullopt;
  if (host.switches().inFlight()) return std::nullopt;
  // Text can be under way in three places: queued in the chat, sent but still pending, or held
  // back before sending.
  if (!host.core().chat().queuedInputs().empty() || !host.input().sent().pending().empty() ||
      !host.input().held().empty())
    return std::nullopt;
  // A lockout of its own, longer than the wait after a prompt: a press 7 s ago still hides the
  // suggestion.
  if (host.input().sendNowAt() && at.secondsSince(*host.input().sendNowAt()) < kSendNowLockout)
    return std::nullopt;
  std::optional<std::string> suggestion = core::PromptInput::suggestion(host.terminalScreen());
  if (!suggestion || host.openPrompt()) return std::nullopt;
  return suggestion;
}

// ---- tasks ----

void SessionControls::fillTasks(const base::Uuid& sessionID) {
  // Starts one background read for tasks the chat refers to by an id it knows nothing about, as
  // when their creation lies before the part of the transcript that was read. The task list is
  // unchanged on return; readTaskFiles adds the results later.
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host) return;
  std::vector<std::string> fresh;
  // operator[] creates the session's part when there is none. The host check above keeps unknown
  // sessions from adding one.
  for (const std::string& id : host->core().chat().tasks().unknownIDs())
    if (!parts_[sessionID].taskFilesTried.contains(id)) fresh.push_back(id);
  if (fresh.empty()) return;
  const std::optional<core::WorkspaceSession> entry =
      services_.sessions->entry(sessionID);
  // Leaves before the ids are marked as tried, so a later call can try them again once the session
  // has an entry.
  if (!entry) return;
  Part& part = parts_[sessionID];
  // Marked before the read starts, so a call made while it runs does not read the same files
  // again. The mark also stays when a file turns out missing or unreadable.
  part.taskFilesTried.insert(fresh.begin(), fresh.end());
  std::vector<std::filesystem::path> paths;
  for (const std::string& id : fresh) {
    // An id that could climb out of the session's task folder is never a file name.
    if (auto path = core::TaskList::filePath(services_.claudeHome.string(),
                                             entry->claudeSessionID.lowerText(), id))
      paths.push_back(std::move(*path));
  }
  // Can be empty although there were fresh ids, when each of them was refused as a file name.
  if (paths.empty()) return;
  // The task gets a weak pointer, so a read under way does not keep the controls alive.
  base::spawn(services_.executor, readTaskFiles, weak_from_this(), sessionID, std::move(paths));
}

// The parameters are taken by value because the coroutine goes on after fillTasks has returned.
// Once the files are read, the controls and the host are looked up again, since either may have
// gone in the meantime.
base::Task<void> SessionControls::readTaskFiles(std::weak_ptr<SessionControls> weak,
                                                base::Uuid sessionID,
                                                std::vector<std::filesystem::path> paths) {
  // The lambda has its own copy of the paths and uses nothing of the controls, so the pool's
  // thread shares no state with them.
  auto reading = base::offThread([paths] {
    std::vector<core::TaskList::Item> found;
    for (const auto& path : paths) {
      const auto bytes = readSmallFile(path);
      if (!bytes) continue;
      if (auto item = core::TaskList::file(*bytes)) found.push_back(std::move(*item));
    }
    return found;
  });
  std::vector<core::TaskList::Item> found = co_await reading;
  auto self = weak.lock();
  if (!self || found.empty() || !self->services_.sessions->host(sessionID)) co_return;
  self->services_.log.info("할 일 " + std::to_string(found.size()) + "개를 할 일 파일에서 채웠어요 (" +
                           sessionID.text() + ")");
  Part& part = self->parts_[sessionID];
  // Appended, so that tasks found by an earlier read stay.
  part.filledTasks.insert(part.filledTasks.end(), found.begin(), found.end());
  self->services_.marks.markDetails(sessionID);
}

// Works on a copy: the chat's own list stays as the transcript gave it, and the filled tasks are
// laid over it anew on each call. The lookup uses find because a const method cannot let
// operator[] create a part.
core::TaskList SessionControls::effectiveTasks(const SessionHost& host) const {
  core::TaskList tasks = host.core().chat().tasks();
  if (auto part = parts_.find(host.id); part != parts_.end() && !part->second.filledTasks.empty())
    tasks.fill(part->second.filledTasks);
  return tasks;
}

// Reports the step to completion, not completion itself: only a change of the stored flag from
// false to true adds a note. A repeated 3 of 3 is silent, while 3 of 4 puts the flag back to
// false, so 4 of 4 is noted again.
bool SessionControls::noteTasksDone(const base::Uuid& sessionID) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host) return false;
  const core::TaskList tasks = effectiveTasks(*host);
  // all_of is true for an empty range, so without the isEmpty test a session with no tasks would
  // count as all done.
  const bool allDone =
      !tasks.isEmpty() && std::all_of(tasks.items().begin(), tasks.items().end(), [](const auto& t) {
        return t.status == core::TaskList::Item::Status::Completed;
      });
  Part& part = parts_[sessionID];
  const bool became = part.tasksAllDone == false && allDone;
  part.tasksAllDone = allDone;
  if (became) {
    host->chat().notes().add(wire::WireText::tasksDone(static_cast<std::int64_t>(tasks.items().size())),
                           host->core().chat(), std::nullopt);
    services_.marks.markChat(sessionID);
  }
  return became;
}

std::optional<std::vector<wire::WireTask>> SessionControls::wireTasks(const SessionHost& host) const {
  const core::TaskList tasks = effectiveTasks(host);
  if (tasks.isEmpty()) return std::nullopt;
  std::vector<wire::WireTask> out;
  for (const auto& item : tasks.items())
    out.push_back(wire::WireTask{item.id, item.subject, item.activeForm, wireTaskStatus(item.status)});
  return out;
}

// ---- activity ----

std::optional<wire::WireActivity> SessionControls::activity(
    SessionHost& host, const std::optional<std::string>& cwd) const {
  const auto& state = host.core().state();
  // Background work is shown only between turns; during a turn the turn itself is described, and
  // an idle session without such work has no activity.
  if (idleWithBackground(&host) && state.backgroundTasks() >= 1) {
    wire::WireActivity out;
    out.phase = wire::WireActivity::Phase::Background;
    out.backgroundTasks = static_cast<std::int64_t>(state.backgroundTasks());
    // A task without a type is sent with an empty one rather than left out.
    std::vector<wire::WireBackgroundTask> work;
    for (const auto& task : state.background)
      work.push_back(wire::WireBackgroundTask{task.type.value_or(""), task.summary()});
    out.backgroundWork = std::move(work);
    return out;
  }
  if (!inTurn(host)) return std::nullopt;
  const auto running = static_cast<std::int64_t>(host.core().agents().runningCount());
  const auto line = core::LiveReply::workingLine(host.terminalScreen());
  // A reply the agent is writing on its screen makes the turn "responding".
  const auto writing = host.liveReply() ? core::TurnActivity::Writing::Yes
                                        : core::TurnActivity::Writing::No;
  // Combines the transcript, the number of running agents, the working line on the screen and
  // whether a reply is being written. The view of cwd points into the caller's string, which
  // outlives this call.
  const core::TurnActivity turn = core::TurnActivity::evaluate(
      host.core().chat().items(), running, line, writing,
      cwd ? std::optional<std::string_view>(*cwd) : std::nullopt);
  wire::WireActivity out;
  out.phase = wirePhase(turn.phase);
  out.verb = turn.verb;
  out.tokens = turn.tokens;
  out.tool = turn.tool;
  out.agents = turn.agents;
  // The active form is preferred, and the subject stands in when the task has none.
  if (const auto active = effectiveTasks(host).active())
    out.task = active->activeForm ? *active->activeForm : active->subject;
  return out;
}

// The null test inside idleWithBackground comes first, so the second condition never touches a
// null host. A count of zero gives nothing, not 0.
std::optional<std::int64_t> SessionControls::backgroundTasks(const SessionHost* host) {
  if (!idleWithBackground(host) || host->core().state().backgroundTasks() < 1) return std::nullopt;
  return static_cast<std::int64_t>(host->core().state().backgroundTasks());
}

// Counts only the tasks whose end comes back as a notice: with one shell and two subagents
// running, backgroundTasks gives 3 and this gives 2.
std::optional<std::int64_t> SessionControls::backgroundAgents(const SessionHost* host) {
  if (!idleWithBackground(host)) return std::nullopt;
  const auto& background = host->core().state().background;
  const auto count = std::count_if(background.begin(), background.end(),
                                   [](const auto& task) { return task.holdsFinishedNotice(); });
  if (count == 0) return std::nullopt;
  return static_cast<std::int64_t>(count);
}

// ---- quiet turns ----

void SessionControls::settleQuietTurns(base::Date at) {
  for (const base::Uuid& sessionID : services_.sessions->sessionIDs()) {
    SessionHost* host = services_.sessions->host(sessionID);
    if (!host || !host->hasProcess()) continue;
    const auto& state = host->core().state();
    // A question can wait for the person for any length of time, so an open permission or switch
    // card keeps the turn open however quiet it is.
    if (!state.phase.is<core::SessionState::Phase::Working>() || state.pendingPermissions > 0 ||
        !host->core().permissions().empty() || switchCard(host->id))
      continue;
    const std::optional<base::Date> turnStartedAt =
        services_.turnStartedAt ? services_.turnStartedAt(sessionID) : std::nullopt;
    // Time alone does not end a turn. The terminal is read only for a session that has been quiet
    // long enough, and it has to be idle as well.
    if (!core::TurnSafetyNet::isQuiet(host->lastSignal(), turnStartedAt, at, quietTurnLimit))
      continue;
    // A retrying model request or any other working line keeps the turn open.
    if (!core::TurnSafetyNet::terminalIsIdle(host->terminalScreen())) continue;
    std::optional<base::Date> since = host->lastSignal();
    // For the log, the quiet time counts from the later of the last signal and the turn's start,
    // so a signal from before this turn does not lengthen it. With neither known it is 0.
    if (turnStartedAt && (!since || *turnStartedAt > *since)) since = turnStartedAt;
    const auto seconds = static_cast<long long>(since ? at.secondsSince(*since) : 0);
    // The end goes in as a signal of its own, so the session's state changes through apply and not
    // by writing the phase from here.
    host->apply(core::SessionSignal::QuietTurnEnded{}, now());
    services_.log.info("일하는 중으로 남은 세션을 끝으로 바꿨어요 (" + sessionID.text() +
                       ", 까닭: " + std::to_string(seconds) +
                       "초 동안 훅·대화 변화 없음, 터미널이 쉬는 중)");
    services_.marks.markState();
    services_.marks.markChat(sessionID);
    services_.marks.markDetails(sessionID);
  }
}

}  // namespace varnel::kit
