#pragma once
// PtyProcess: one program on our pseudo terminal with its headless screen. The
// output goes to the owner (for the terminal fan-out) straight from the pty's
// reader, and to the screen through a feeder thread of its own, so clients
// never wait for the emulator; the screen's answers to the program's terminal
// queries are written back into the pty. The owner's onExit comes after the
// last output reached both.
//
//   auto process = TRY(PtyProcess::start(launcher, spec, {.onOutput = ..., .onExit = ...}));
//   process->screen().screen();     // TerminalScreen with styled lines
//
// Thread safety: thread-safe. onOutput runs on the pty's reader thread, onExit
// on its waiter thread; neither may destroy the process.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/result.h"
#include "node/kit/terminal/headless_screen.h"
#include "platform/pty/pty.h"

namespace varnel::kit {

class PtyProcess {
 public:
  struct Callbacks {
    std::function<void(std::string_view)> onOutput{};
    std::function<void(platform::PtyExit)> onExit{};
  };

  // `ringLimit` > 0 keeps that many recent output bytes (recentOutput).
  static base::Result<std::unique_ptr<PtyProcess>> start(platform::PtyLauncher& launcher,
                                                         const platform::PtySpec& spec,
                                                         Callbacks callbacks,
                                                         std::size_t ringLimit = 0);
  ~PtyProcess();

  bool send(std::string_view bytes);
  platform::Pty::Size resize(int columns, int rows);
  void terminate(std::chrono::milliseconds grace);
  bool running() const;
  // The child's process id (also its process group).
  pid_t pid() const;
  HeadlessScreen& screen();
  std::string recentOutput() const;
  // Blocks until every output byte read so far is on the screen.
  void settle();

  struct State;

 private:
  explicit PtyProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace varnel::kit
