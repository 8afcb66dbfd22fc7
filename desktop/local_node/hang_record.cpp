/*
 * Collects evidence about a node process that has stopped answering, then ends it. recordHungNode
 * finds the pid, pins the process with a pidfd and checks it before writeRecord prunes old records
 * and writes a new file. That file gets the thread states from /proc first and the output of gdb
 * after them. The stop signals follow once the record is closed, because a process that has ended
 * has no threads left to describe. A failure to write the record becomes part of the returned text
 * and does not prevent the stop.
 */
#include "desktop/local_node/hang_record.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/files/atomic_file.h"
#include "desktop/local_node/node_process.h"
#include "platform/instance/node_paths.h"
#include "platform/process/child_launch.h"
#include "platform/process/process_spawner.h"

namespace varnel::desktop {
namespace {

namespace fs = std::filesystem;

// Both the prefix and one of the two endings must match, so "varnel-node-notes.txt" and
// "other.hang" are never candidates for deletion.
bool isRecordName(const std::string& name) {
  return name.starts_with("varnel-node-") && (name.ends_with(".crash") || name.ends_with(".hang"));
}

// Waits until the process of `pidfd` has ended (its pidfd turns readable).
bool endsWithin(int pidfd, std::chrono::milliseconds limit) {
  pollfd entry{pidfd, POLLIN, 0};
  // A fixed deadline keeps the total wait bounded: each round after an interrupted poll gets just
  // the time that is left, not the full limit again.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Clamped to 0 because poll takes a negative timeout as "wait forever". With 0 it still checks
    // once whether the process has ended.
    const int got = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (got > 0) return true;
    if (got == 0 || errno != EINTR) return false;
  }
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string readSmall(const fs::path& path) {
  auto text = base::readWholeFile(path);
  // A "?" keeps the line's columns in place when a thread ends between the listing and this read.
  return text.isOk() ? trimmed(text.value()) : std::string("?");
}

// Each thread's id, name, state and wait channel, as /proc tells them now.
std::string threadStates(pid_t pid) {
  std::string out = "threads of " + std::to_string(pid) + " (/proc):\n";
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> ids;
  std::error_code error;
  // The error_code forms do not throw: if the process is already gone the loop ends and the record
  // simply lists no threads.
  for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error))
    ids.push_back(it->path().filename().string());
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    // Shorter ids first gives numeric order for decimal text without parsing it: "99" comes before
    // "100", which plain text order would reverse.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const std::string& id : ids) {
    std::string state = "?";
    auto status = base::readWholeFile(tasks / id / "status");
    if (status.isOk()) {
      const std::string& text = status.value();
      const std::size_t at = text.find("\nState:");
      if (at != std::string::npos) {
        // The 7 skips "\nState:" itself. From "\nState:\tT (stopped)\n" the result is "T
        // (stopped)". The leading newline in the search ties the match to the start of a line.
        const std::size_t begin = text.find_first_not_of(" \t", at + 7);
        state = text.substr(begin, text.find('\n', begin) - begin);
      }
    }
    out += id + " " + readSmall(tasks / id / "comm") + " state " + state + " wchan " +
           readSmall(tasks / id / "wchan") + "\n";
  }
  return out;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    // A write may take fewer bytes than offered, so the rest is offered again until nothing
    // remains.
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// gdb's backtraces of every thread, written to `fd`; ended after `limit`.
std::string runDebugger(pid_t pid, int fd, std::chrono::milliseconds limit) {
  auto spawner = platform::ProcessSpawner::create();
  if (spawner.isError()) return "gdb: " + spawner.error().text();
  // With errors sent to the same pipe, gdb's own complaints, such as a refused attach, land in the
  // record beside its output. The option -nx keeps start-up files of the user from changing what
  // gdb does.
  auto child = spawner.value()->launch(
      {.program = "gdb",
       .arguments = {"-nx", "-batch", "-p", std::to_string(pid), "-ex", "info threads", "-ex",
                     "thread apply all bt"},
       .output = platform::StreamMode::Pipe,
       .errorToOutput = true});
  if (child.isError()) return "gdb: " + child.error().text();
  auto done = platform::ChildLaunch::finish(
      child.value(), {.reading = child.value().takeOutput(),
                      .timeout = limit,
                      .grace = std::chrono::milliseconds(500)});
  if (done.isError()) return "gdb: " + done.error().text();
  // Written before the timeout is looked at, so the backtraces gdb printed before its time ran out
  // are kept. An empty return means that it finished in time; its exit status is not examined.
  writeAll(fd, done.value().output);
  if (done.value().timedOut)
    return "gdb: no answer within " + std::to_string(limit.count()) + " ms";
  return "";
}

std::string writeRecord(const NodeLocations& locations, pid_t pid, const HangWaits& waits) {
  const fs::path folder = locations.dataDir / "crash";
  if (auto made = platform::makePrivateDirectories(folder); made.isError())
    return "기록을 쓰지 못했어요 (" + made.error().text() + ")";
  // Pruning comes before the new file exists, so the folder can hold three records once this one
  // is written.
  pruneNodeRecords(folder, 2);
  const fs::path path = folder / hangRecordName(std::chrono::system_clock::now(), pid);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "기록을 쓰지 못했어요 (open: " + std::string(std::strerror(errno)) + ")";
  const std::string head = "varnel-node " + std::to_string(pid) +
                           " did not answer; recorded by varnel-desktop\n\n" + threadStates(pid) +
                           "\nbacktraces (gdb -batch):\n";
  // The /proc part goes to the file before gdb starts, so it survives whatever happens to the
  // debugger.
  if (!writeAll(fd, head)) {
    // Copied at once, since close and unlink may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return "기록을 쓰지 못했어요 (write: " + why + ")";
  }
  const std::string debugger = runDebugger(pid, fd, waits.debugger);
  if (!debugger.empty()) writeAll(fd, "\n" + debugger + "\n");
  ::close(fd);
  return "기록 " + path.string();
}

}  // namespace

std::string hangRecordName(base::Clock::WallTime at, int pid) {
  std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(at));
  // A clock set before 1970 gives the stamp 19700101-000000Z.
  if (seconds < 0) seconds = 0;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return std::string("varnel-node-") + stamp + "Z-" + std::to_string(pid) + ".hang";
}

void pruneNodeRecords(const fs::path& crashFolder, std::size_t keep) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(crashFolder, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (isRecordName(name)) names.push_back(std::move(name));
  }
  // The UTC stamp follows the common prefix with fixed-width fields, so order by name is order by
  // time, for both endings together.
  std::sort(names.begin(), names.end());
  // Adding keep on the left avoids an unsigned underflow when there are fewer names than that.
  // With 5 names and keep 2, indexes 0, 1 and 2 are deleted; with 1 name, none is.
  for (std::size_t i = 0; i + keep < names.size(); ++i) fs::remove(crashFolder / names[i], error);
}

std::string recordHungNode(const NodeLocations& locations, const HangWaits& waits) {
  const auto pid = readNodePid(locations);
  if (!pid) return "node.pid가 없어 끄지 못했어요";
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  const std::string pidText = std::to_string(*pid);
  if (pidfd < 0)
    return "노드(PID " + pidText + ")를 열지 못했어요: " + std::string(std::strerror(errno));
  // Checked after the pidfd is open: should the id be reused later, the signals still
  // reach only the process checked here.
  if (!isNodeProcess(*pid)) {
    ::close(pidfd);
    return "PID " + pidText + "가 노드가 아니라 건드리지 않았어요";
  }
  const std::string record = writeRecord(locations, *pid, waits);
  std::string stop;
  auto send = [&](int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
  };
  // A stopped process leaves SIGTERM pending, so SIGCONT follows to let it run and act on it. If
  // SIGTERM could not be sent, the wait is skipped and SIGKILL is tried directly.
  const bool termSent = send(SIGTERM);
  send(SIGCONT);
  if (termSent && endsWithin(pidfd, waits.afterTerm)) {
    stop = "멈추라고 알려 끝났어요";
  } else if (send(SIGKILL) && endsWithin(pidfd, waits.afterKill)) {
    stop = "강제로 끝냈어요";
  } else {
    stop = "끝내지 못했어요";
  }
  ::close(pidfd);
  return record + ", " + stop;
}

}  // namespace varnel::desktop
