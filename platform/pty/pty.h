#pragma once
// Pty: one child program on a pseudo terminal of its own, as descriptors for an event loop.
//
// The child runs in a new session (its own process group, the pty as its controlling
// terminal). The ProcessSpawner starts it, so it gets the spawner's PR_SET_PDEATHSIG, is
// in the spawner's book before any orphan pass can reap it (its exit status always reaches
// its owner), and is reaped by the spawner thread when the Pty is dropped before it ended. Every descriptor is created close-on-exec; the child
// keeps only the terminal as its three standard streams.
//
// A Pty owns no thread. The owner watches `master()` (non-blocking) for output and input
// space and `pidfd()` for the child's end, and calls read / write / reap when they are
// ready. EIO on the master is the normal end of output: every holder of the terminal has
// gone. Ending the child is the owner's sequence: SIGHUP to the group (what closing a
// terminal means), SIGKILL to the group after a grace, then reap. With a container
// (PtySpec::container) the signals reach every descendant, and destroying the Pty kills
// what is left of them even after the child itself has ended.
//
//   auto pty = TRY(Pty::start(spawner, {.program = "/bin/sh", ...}));
//   reactor.watch(pty->master(), EPOLLIN, ...);   // then pty->read(buffer)
//   reactor.watch(pty->pidfd(), EPOLLIN, ...);    // then pty->reap()
//
// Threading contract: read, write and reap are used by one thread at a time (the owner's
// event loop). pid, signalGroup, resize and size are thread-safe.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/unique_fd.h"
#include "base/result.h"
#include "platform/process/process_spawner.h"

namespace varnel::platform {

struct PtySpec {
  // A path, or a name searched on the PATH of `environment`.
  std::string program;
  std::vector<std::string> arguments{};  // after argv[0]
  // The child's whole environment, KEY=VALUE (see PtyEnvironment).
  std::vector<std::string> environment{};
  std::string directory = "/";
  int columns = 120;
  int rows = 40;
  // Where the child and everything it starts are kept (ProcessContainment), so that
  // ending the terminal ends descendants that left its process group; none: the group
  // only. The caller puts the container's mark into `environment`.
  std::shared_ptr<Container> container{};
};

struct PtyExit {
  int code = 0;    // valid when signal == 0; -1 when the status was lost (a bug)
  int signal = 0;  // the signal that ended the child, or 0
  bool operator==(const PtyExit&) const = default;
};

class Pty {
 public:
  struct Size {
    int columns = 0;
    int rows = 0;
    bool operator==(const Size&) const = default;
  };
  static constexpr int minColumns = 20, maxColumns = 500, minRows = 5, maxRows = 200;
  // 20-500 columns, 5-200 rows.
  static Size clamp(int columns, int rows);

  // What one read gave.
  struct Read {
    std::size_t bytes = 0;  // 0 with `ended` false: nothing waiting now (EAGAIN)
    bool ended = false;     // EIO or end of file: no more output will come
  };

  // Opens the terminal (size clamped) and starts the child through the spawner. Fails
  // when the terminal cannot be made ("posix_openpt", ...), the start fails, the folder
  // cannot be entered ("chdir") or the program cannot be executed (the errno of "execve").
  // Blocks the caller until the exec: call it off actors and event loops.
  static base::Result<std::unique_ptr<Pty>> start(ProcessSpawner& spawner, const PtySpec& spec);
  // A child not reaped yet gets SIGKILL to its group and is handed to the spawner thread,
  // which reaps it. Closes the descriptors.
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The terminal's master side: non-blocking, close-on-exec.
  int master() const { return master_.get(); }
  // Readable once the child has ended.
  int pidfd() const { return child_.pidfd(); }
  pid_t pid() const { return child_.pid(); }

  // Reads what is waiting into `buffer`. Never blocks.
  Read read(std::span<char> buffer);
  // Reads on into `buffer` until nothing is waiting, the output ends, `budget` bytes were
  // read or `take` (handed each read's bytes) answers false; the bytes in all and whether
  // the output ended. A pty hands over a few KiB per read, so a read that stopped short does
  // not mean it is drained; a read that finds it empty first passes on what the child wrote
  // meanwhile, so reading on until EAGAIN saves the wake-up per read that going back to
  // epoll after each short read costs. Never blocks.
  Read readAvailable(std::span<char> buffer, std::size_t budget,
                     const std::function<bool(std::string_view)>& take);
  // Writes what the terminal takes now; the count written (0 when it takes nothing now).
  // Fails when the terminal is gone (EIO).
  base::Result<std::size_t> write(std::string_view bytes);
  // Sets the terminal's size (clamped) and returns it.
  Size resize(int columns, int rows);
  Size size() const;
  // `signal` to the child's whole process group, and to everything in its container (also
  // what left the group). After the reap, to what is left of its group only, never to a
  // group that was given its number since (see ChildGroup).
  void signalGroup(int signal) const;
  // The child's end when it has ended (reaped now, once), nothing while it runs.
  std::optional<PtyExit> reap();
  bool reaped() const { return exit_.has_value(); }

 private:
  Pty(Child child, base::UniqueFd master, Size size, std::shared_ptr<Container> container);

  Child child_;  // the spawner reaps it if it is dropped unreaped (a Pty may outlive it)
  base::UniqueFd master_;
  std::optional<PtyExit> exit_;
  const std::shared_ptr<Container> container_;
  mutable std::mutex sizeLock_;
  Size size_;  // guarded by sizeLock_
};

}  // namespace varnel::platform
