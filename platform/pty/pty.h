#pragma once
// Pty: one child program on a pseudo terminal of its own. The child runs in a
// new session (its own process group, the pty as its controlling terminal);
// a reader thread delivers its output chunk by chunk (EIO on the master is the
// normal end: every holder of the terminal has gone); a writer thread writes
// queued input in order, with a bounded queue; the end comes in two steps:
// SIGHUP to the group (what closing a terminal means), then SIGKILL to the
// group after a grace time.
//
// Children are forked from one long-lived launcher thread that set
// PR_SET_PDEATHSIG, so they are killed when the node's launcher goes.
//
//   PtyLauncher launcher;
//   auto pty = TRY(Pty::start(launcher, {.program = "/bin/sh", ...},
//                             {.onOutput = ..., .onExit = ...}));
//   pty->send("ls\r");
//
// Thread safety: thread-safe. onOutput runs on the reader thread, onExit once
// on the waiter thread, after the last output was delivered; neither may
// destroy the Pty.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace varnel::platform {

class PtyLauncher;

struct PtySpec {
  // A path, or a name searched on the PATH of `environment`.
  std::string program;
  std::vector<std::string> arguments{};  // after argv[0]
  // The child's whole environment, KEY=VALUE (see PtyEnvironment).
  std::vector<std::string> environment{};
  std::string directory = "/";
  int columns = 120;
  int rows = 40;
};

struct PtyExit {
  int code = 0;    // valid when signal == 0
  int signal = 0;  // the signal that ended the child, or 0
  bool operator==(const PtyExit&) const = default;
};

class Pty {
 public:
  struct Callbacks {
    std::function<void(std::string_view)> onOutput{};
    std::function<void(PtyExit)> onExit{};
  };
  struct Size {
    int columns = 0;
    int rows = 0;
    bool operator==(const Size&) const = default;
  };

  // Most bytes waiting to be written; send() refuses more.
  static constexpr std::size_t maxQueuedInput = 4 << 20;
  static constexpr int minColumns = 20, maxColumns = 500, minRows = 5, maxRows = 200;

  // Starts the child. Fails when the terminal cannot be made, the fork fails,
  // or the program cannot be executed (the errno of execve).
  static base::Result<std::unique_ptr<Pty>> start(PtyLauncher& launcher, const PtySpec& spec,
                                                  Callbacks callbacks);
  // Ends the child (SIGHUP, then SIGKILL) and waits for the threads.
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Queues the bytes; false when the queue is full or the child has ended.
  bool send(std::string_view bytes);
  // Clamped to 20-500 columns and 5-200 rows; returns the size set.
  Size resize(int columns, int rows);
  Size size() const;
  pid_t pid() const;
  bool running() const;
  // SIGHUP to the child's group now, SIGKILL after `grace` while it runs.
  void terminate(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit Pty(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The long-lived thread that forks pty children (see Pty). Destroying it kills
// the children it started.
class PtyLauncher {
 public:
  PtyLauncher();
  ~PtyLauncher();
  PtyLauncher(const PtyLauncher&) = delete;
  PtyLauncher& operator=(const PtyLauncher&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::platform
