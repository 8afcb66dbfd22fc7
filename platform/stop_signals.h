#pragma once
// StopSignals: how a running node is asked to stop on Linux. SIGTERM, SIGINT and SIGHUP
// are blocked in every thread and taken by one thread that waits for them with
// sigwaitinfo, so the stop runs on an ordinary thread (not in a signal handler) and may
// lock, log and wait. The stopper's side (`stopNode`) signals a process through a pidfd,
// so a process id that was reused meanwhile is never hit.
//
//   StopSignals::block();                         // first thing in main, before threads
//   StopSignals::listen([] { stopAndExit(); });   // after the stop action is set
//
// Thread safety: `block` must run on the main thread before any other thread starts (the
// mask is inherited). `listen` starts one detached thread that calls the handler once per
// signal; the handler must be safe on that thread. `stopNode` blocks up to 15 s.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace varnel::platform {

// How stopping one process ended.
enum class StopOutcome {
  Stopped,     // it exited within 10 s of SIGTERM
  Killed,      // it did not; it got SIGKILL
  Denied,      // it belongs to someone we may not signal
  NotRunning,  // no such process, already gone, or not a node
};

struct Stopped {
  StopOutcome outcome = StopOutcome::NotRunning;
  pid_t pid = 0;  // 0 for NotRunning
  bool operator==(const Stopped&) const = default;
};

struct StopSignals {
  // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and every thread it starts)
  // and gives them back their default disposition when the parent left them ignored.
  static void block();
  // Starts the waiting thread; `handler` runs on it for each signal that arrives.
  static void listen(std::function<void()> handler);
};

// The file name of a process's program (the last part of /proc/<pid>/exe, without a
// " (deleted)" mark), or nothing when it cannot be read.
std::optional<std::string> processImageName(pid_t pid);

// Opens the process as a pidfd, checks that `isNode` accepts its image name, sends
// SIGTERM, waits up to `grace` seconds for it to exit, then SIGKILL and up to 5 s more.
Stopped stopNode(pid_t pid, const std::function<bool(const std::string&)>& isNode,
                 double grace = 10.0);

}  // namespace varnel::platform
