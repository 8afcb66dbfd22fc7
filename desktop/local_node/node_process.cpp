/*
 * Starts the node as a process that outlives the app, records how it ended, and stops it by
 * signal. spawnNode first claims the start in LastNodeStart, then finds the program, picks the
 * command and launches it; a reaper thread later puts the exit into the shared Exits record, where
 * waitForExit notices it and takeExits collects it. Two locks are in use: mutex_ guards the time
 * of the last start, and the mutex inside Exits guards the exits and the wake flag. Stopping works
 * from the pid in the node's files, so it also reaches a node this app did not start.
 */
#include "desktop/local_node/node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/async/detached_thread.h"
#include "platform/autostart.h"
#include "platform/instance/node_paths.h"
#include "platform/process/process_spawner.h"
#include "platform/stop_signals.h"

namespace varnel::desktop {
namespace {

// A claimed start blocks further ones for this long unless it fails and is cleared.
constexpr auto kStartHold = std::chrono::seconds(30);

// Quotes only the program, for reading in the log and not for a shell. The command must not be
// empty, as front() is taken unchecked.
std::string quotedForLog(const std::vector<std::string>& command) {
  std::string out = "\"" + command.front() + "\"";
  for (std::size_t i = 1; i < command.size(); ++i) out += " " + command[i];
  return out;
}

}  // namespace

// The check and the claim happen under one lock, so of two callers at the same moment only one
// gets true. The time handed back identifies the claim for clearIf, and is left unset on false.
bool LastNodeStart::tryBegin(base::Clock::SteadyTime* startedAt) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.steadyNow();
  if (last_ && now - *last_ < kStartHold) return false;
  last_ = now;
  *startedAt = now;
  return true;
}

// Clears only the caller's own claim. If holdFromNow has moved the time on since, the values
// differ and the newer hold stays.
void LastNodeStart::clearIf(base::Clock::SteadyTime startedAt) {
  std::lock_guard lock(mutex_);
  if (last_ == startedAt) last_.reset();
}

// Restarts the hold whatever was there: a start at 0 s followed by this call at 20 s blocks new
// starts until 50 s.
void LastNodeStart::holdFromNow() {
  std::lock_guard lock(mutex_);
  last_ = clock_.steadyNow();
}

std::optional<base::Clock::SteadyTime> LastNodeStart::last() {
  std::lock_guard lock(mutex_);
  return last_;
}

void LastNodeStart::Exits::record(const ChildExit& exit) {
  {
    std::lock_guard lock(mutex);
    // Keeps the latest 16 exits; when nobody collects them, the oldest goes first.
    if (ends.size() >= 16) ends.erase(ends.begin());
    ends.push_back(exit);
  }
  changed.notify_all();
}

std::vector<ChildExit> LastNodeStart::takeExits() {
  std::lock_guard lock(exits_->mutex);
  // Takes the list and leaves an empty one, so each exit is handed out once.
  return std::exchange(exits_->ends, {});
}

// Returns on an exit, a wake or the deadline; the loop absorbs spurious wake-ups. The wake flag is
// used up here, but exits are not: until takeExits is called, the next wait returns at once.
void LastNodeStart::waitForExit(base::Clock::SteadyTime deadline) {
  std::unique_lock lock(exits_->mutex);
  while (exits_->ends.empty() && !exits_->woken && clock_.steadyNow() < deadline)
    clock_.waitUntil(exits_->changed, lock, deadline);
  exits_->woken = false;
}

void LastNodeStart::wake() {
  {
    std::lock_guard lock(exits_->mutex);
    // Kept as a flag so that a wake that comes before the wait begins is not lost.
    exits_->woken = true;
  }
  exits_->changed.notify_all();
}

std::string exitText(const ChildExit& exit) {
  if (exit.signalled) {
    // Gives the name without its prefix, or null for a number without a name: 9 becomes "시그널 9
    // SIGKILL".
    const char* name = ::sigabbrev_np(exit.number);
    return "시그널 " + std::to_string(exit.number) + (name ? " SIG" + std::string(name) : "");
  }
  std::string text = "종료 코드 " + std::to_string(exit.number);
  if (exit.number == 0) text += " 정상 종료";
  if (exit.number == 1) text += " 오류로 끝남";
  return text;
}

// SIGTERM is what stopNode sends, so it is no failure, and neither are codes 0 and 1. Code 2 and
// above, or any other signal, is.
bool isFailedExit(const ChildExit& exit) {
  return exit.signalled ? exit.number != SIGTERM : exit.number > 1;
}

std::vector<std::string> nodeCommand(const NodeLocations& locations,
                                     const std::optional<std::vector<std::string>>& loginEntry) {
  const auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    // Appending an empty part gives both sides a trailing slash, so "/d" and "/d/" compare equal.
    return a.lexically_normal() / "" == b.lexically_normal() / "";
  };
  const auto ours = [&](const std::vector<std::string>& entry) {
    if (entry.empty() || std::filesystem::path(entry.front()).lexically_normal() !=
                             locations.nodeProgram.lexically_normal())
      return false;
    // The folders the entry gives its node (the last pair of a name wins, as the node reads
    // them) must be the app's: another folder's node never writes the run.json waited on.
    std::optional<std::string> data, state;
    // The bound leaves room for a value after "--env", so a trailing "--env" without one is
    // ignored.
    for (std::size_t i = 1; i + 1 < entry.size(); ++i) {
      if (entry[i] != "--env") continue;
      const std::string& pair = entry[++i];
      if (pair.starts_with("VARNEL_NODE_DIR=")) data = pair.substr(pair.find('=') + 1);
      if (pair.starts_with("VARNEL_NODE_STATE_DIR=")) state = pair.substr(pair.find('=') + 1);
    }
    // A folder the entry does not mention is accepted as matching.
    return (!data || same(*data, locations.dataDir)) && (!state || same(*state, locations.stateDir));
  };
  // A login entry that fits is used whole, with its own arguments; otherwise the node is started
  // with plain "run".
  if (loginEntry && ours(*loginEntry)) return *loginEntry;
  return {locations.nodeProgram.string(), "run"};
}

base::Result<SpawnOutcome> spawnNode(const NodeLocations& locations,
                                     const EnvironmentMap& environment, LastNodeStart& lastStart) {
  base::Clock::SteadyTime startedAt;
  if (!lastStart.tryBegin(&startedAt)) return SpawnOutcome::Skipped;
  // Every failure below goes through here, which gives the claim back so that a retry need not
  // wait out the hold. After a successful start the claim stays.
  auto failed = [&](base::Error error) -> base::Result<SpawnOutcome> {
    lastStart.clearIf(startedAt);
    return error;
  };

  // Looked for again at each start: a node installed since the app started is found.
  const std::optional<std::filesystem::path> program = locateNodeProgram(locations);
  if (!program)
    return failed(base::Error::fromMessage("노드 실행 파일이 없어요: " +
                                           nodeProgramPlacesText(locations)));
  NodeLocations found = locations;
  // nodeCommand compares the login entry with this path, so it must be the program just found and
  // not the one remembered in locations.
  found.nodeProgram = *program;
  const std::vector<std::string> command =
      nodeCommand(found, platform::Autostart::registeredValue(environment));
  writeAppLog(locations, "노드를 켜요: " + quotedForLog(command));

  if (auto made = platform::makePrivateDirectories(locations.stateDir); made.isError())
    return failed(made.error());
  // A session of its own: the node outlives the app and its terminal, and gets none of the
  // app's signals; the environment is the one the app was started with (not what GTK may
  // have set since).
  platform::DetachedSpec spec{.program = command.front(),
                              .arguments = {command.begin() + 1, command.end()},
                              .output = nodeLogPath(locations).string()};
  for (const auto& [key, value] : environment) spec.environment.push_back(key + "=" + value);
  auto started = platform::startDetached(spec);
  if (started.isError()) return failed(started.error());
  const pid_t pid = started.value().pid;
  // From here on the descriptor belongs to the reaper thread, which closes it after the wait.
  const int pidfd = started.value().pidfd.release();
  // Nobody waits for the node; this thread reaps it when it ends and records how.
  auto reaper = base::DetachedThread::start("node-reaper", [pid, pidfd, exits = lastStart.exits()] {
    // The thread works on its own copies of the pid, the descriptor and the exits handle, as
    // spawnNode has usually returned long before the node ends.
    siginfo_t info{};
    int got = -1;
    if (pidfd >= 0) {
      while ((got = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                             WEXITED)) < 0 &&
             errno == EINTR) {
      }
      ::close(pidfd);
    } else {
      // Without a pidfd the wait goes by pid. An interrupted wait is repeated in both branches.
      while ((got = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED)) < 0 &&
             errno == EINTR) {
      }
    }
    // When the wait itself fails there is no status to report, so nothing is recorded.
    if (got != 0) return;
    // si_status holds the signal number in these two cases and the exit code otherwise; the flag
    // tells the reader which.
    const bool signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    exits->record(ChildExit{pid, signalled, info.si_status});
  });
  (void)reaper;
  // Says only that the process was launched, not that it answers yet.
  return SpawnOutcome::Started;
}

bool isNodeImage(std::string_view imageName) { return imageName == kNodeProgramName; }

// A pid read from a file may since belong to something else, so the process must exist, belong to
// this account and carry the node's program name.
bool isNodeProcess(pid_t pid) {
  if (pid <= 0) return false;
  struct stat info {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return false;
  if (info.st_uid != ::getuid()) return false;
  auto image = platform::processImageName(pid);
  return image && isNodeImage(*image);
}

bool checkNodeProcess(const NodeLocations& locations) {
  auto pid = readNodePid(locations);
  return pid && isNodeProcess(*pid);
}

bool stopNode(const NodeLocations& locations) {
  auto pid = readNodePid(locations);
  if (!pid) return false;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) return false;
  // Checked after the pidfd is open: the pidfd names that one process, so a reuse of the id
  // between the check and the signal cannot redirect it.
  bool sent = false;
  if (isNodeProcess(*pid)) sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0;
  ::close(pidfd);
  // True means the signal was sent; the node may still be shutting down.
  return sent;
}

}  // namespace varnel::desktop
