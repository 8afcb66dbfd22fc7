#pragma once
// ChildLaunch: runs a started child to its end while collecting its output.
//
// One thread does it all with poll(): it reads the output pipe, feeds the input (when
// given), and watches the child's pidfd. With a timeout, a child still running at the
// deadline has its whole process group ended (SIGTERM, then SIGKILL after the grace).
// After the child has ended, the output is read until end of file for at most the grace
// period, so a grandchild that keeps the pipe open cannot hold the caller; the output is
// then cut where it stood.
//
//   auto child = TRY(spawner.launch({.program = "git", .arguments = {"status"},
//                                    .output = StreamMode::Pipe}));
//   auto done = TRY(ChildLaunch::finish(child, {.reading = child.takeOutput(),
//                                               .timeout = std::chrono::seconds(10)}));
//
// Threading contract: finish() blocks the calling thread (a blocking-pool thread or a
// thread of its own, never an actor). Stateless otherwise.

#include <chrono>
#include <optional>
#include <string>

#include "platform/process/process_spawner.h"

namespace varnel::platform {

struct FinishOptions {
  UniqueFd reading;        // the parent's end of the child's output (may be invalid)
  UniqueFd writing;        // the parent's end of the child's input (may be invalid)
  std::string input;       // written to `writing`, which is then closed
  std::optional<std::chrono::milliseconds> timeout;  // absent: wait however long it runs
  std::chrono::milliseconds grace{2000};
};

struct Collected {
  ExitStatus exit;
  std::string output;
  bool timedOut = false;
  // The Part-style status: the exit code, or 128 + the signal that ended the child.
  int status() const { return exit.shellCode(); }
};

class ChildLaunch {
 public:
  // Fails only when waiting for the child fails (an unexpected errno of poll or waitid).
  static Result<Collected> finish(Child& child, FinishOptions options);
};

}  // namespace varnel::platform
