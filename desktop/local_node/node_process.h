#pragma once
// Starting this PC's node, telling whether a process is the node, and asking it to stop.
//
// - `spawnNode`: at most one start within 30 s (`LastNodeStart`, shared by the start flow
//   and whatever else starts the node); the program and arguments of the node's own login
//   entry (its XDG autostart entry) when that entry names the same program, else
//   `<node program> run`, the program looked for again (`locateNodeProgram`); started by
//   the platform layer's `startDetached` with the given environment (the app's own at its
//   start) in a session of its own, input from /dev/null, output
//   appended to node.log in the state folder; never waited for (a thread of its own reaps
//   it when it ends, so no zombie is left behind).
// - `isNodeProcess`: alive, of this user, and its program file is named exactly
//   `varnel-node`.
// - `ChildExit`: how a node the app started itself ended, read by waitid(P_PIDFD) on the
//   pidfd opened at its start (the child is not reaped before, so that pidfd cannot name
//   another process); `LastNodeStart` keeps the ends until the watchdog takes them.
// - `stopNode`: SIGTERM through a pidfd opened first and checked after opening, so a
//   process id reused meanwhile is never signalled. Does not wait for the end.
//
// Threading contract: LastNodeStart is thread-safe; the functions block on process and
// file I/O: worker threads only.

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/result.h"
#include "desktop/local_node/node_files.h"

namespace varnel::desktop {

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
  pid_t pid = 0;
  bool signalled = false;
  int number = 0;  // the exit code, or the signal's number
  bool operator==(const ChildExit&) const = default;
};
// "종료 코드 0 정상 종료", "종료 코드 1 오류로 끝남", "종료 코드 3", "시그널 9 SIGKILL".
std::string exitText(const ChildExit& exit);
// A code above 1 or a signal other than SIGTERM (a logout or a stop asked for ends the node
// with SIGTERM or code 0).
bool isFailedExit(const ChildExit& exit);

class LastNodeStart {
 public:
  explicit LastNodeStart(const base::Clock& clock) : clock_(clock) {}
  // True (and the time stored) when no start happened less than 30 s ago.
  bool tryBegin(base::Clock::SteadyTime* startedAt);
  // Forgets the start of `startedAt` when it is still the last one (a start that failed).
  void clearIf(base::Clock::SteadyTime startedAt);
  // Holds starts back from now on for 30 s without starting anything.
  void holdFromNow();
  // The time of the last start, when one is held.
  std::optional<base::Clock::SteadyTime> last();
  const base::Clock& clock() const { return clock_; }

  // The ends of the app's own node children: recorded by their reapers, taken by the
  // watchdog. At most 16 are kept (the oldest go first).
  std::vector<ChildExit> takeExits();
  // Blocks until an end is recorded, wake() is called or the clock reaches `deadline`.
  void waitForExit(base::Clock::SteadyTime deadline);
  void wake();

  // Shared with the reapers, which may outlive this object.
  struct Exits {
    void record(const ChildExit& exit);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ChildExit> ends;
    bool woken = false;
  };
  std::shared_ptr<Exits> exits() const { return exits_; }

 private:
  const base::Clock& clock_;
  std::mutex mutex_;
  std::optional<base::Clock::SteadyTime> last_;
  std::shared_ptr<Exits> exits_ = std::make_shared<Exits>();
};

enum class SpawnOutcome { Started, Skipped };

// The node's command: the login entry's when it names `nodeProgram` (same path after
// lexical normalisation) and its `--env VARNEL_NODE_DIR=` / `VARNEL_NODE_STATE_DIR=`, if
// any, name the app's data and state folders; else `nodeProgram run`.
std::vector<std::string> nodeCommand(const NodeLocations& locations,
                                     const std::optional<std::vector<std::string>>& loginEntry);

// Fails with "노드 실행 파일이 없어요: " and the places looked at, or the failing call ("execve:
// No such file or directory", "open" of node.log).
base::Result<SpawnOutcome> spawnNode(const NodeLocations& locations,
                                     const EnvironmentMap& environment, LastNodeStart& lastStart);

bool isNodeImage(std::string_view imageName);
bool isNodeProcess(pid_t pid);
// The process the node's files name is a running node.
bool checkNodeProcess(const NodeLocations& locations);
// True when SIGTERM reached the node the files name.
bool stopNode(const NodeLocations& locations);

}  // namespace varnel::desktop
