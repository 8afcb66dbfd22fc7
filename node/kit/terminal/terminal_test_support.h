#pragma once
// TerminalRig: what terminals run on, for tests and benchmarks: a reactor, a process
// spawner, a blocking pool and an owner actor, with the ERROR lines collected. Terminals
// made with it must be dropped before it; its destruction lets the reactor tear down what
// they handed it.
//
//   TerminalRig rig;
//   auto terminal = Terminal::create(rig.services(), {}, {});
//
// Thread safety: errors() is thread-safe; the rest is set up once.

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/result.h"
#include "http/io_reactor.h"
#include "node/kit/terminal/terminal.h"
#include "platform/process/process_spawner.h"
#include "platform/pty/pty_environment.h"

namespace varnel::kit {

struct TerminalRig {
  TerminalRig() : TerminalRig(nullptr) {}
  // Shares `reactor` (an HTTP server's) instead of making one.
  explicit TerminalRig(http::IoReactor* shared)
      : ownReactor(shared ? nullptr : http::IoReactor::create().releaseValue()),
        reactor(shared ? *shared : *ownReactor) {}

  // Lets the reactor run what dropped terminals handed it (their teardown) before the
  // spawner and the pool go.
  ~TerminalRig() {
    std::promise<void> drained;
    if (reactor.post([&drained] { drained.set_value(); })) drained.get_future().wait();
  }
  TerminalRig(const TerminalRig&) = delete;
  TerminalRig& operator=(const TerminalRig&) = delete;

  Terminal::Services services() {
    return Terminal::Services{.reactor = reactor,
                              .spawner = *spawner,
                              .pool = pool,
                              .owner = owner,
                              .logError = [this](std::string_view line) {
                                std::lock_guard guard(lock);
                                errorLines.emplace_back(line);
                              }};
  }
  std::vector<std::string> errors() {
    std::lock_guard guard(lock);
    return errorLines;
  }
  static platform::PtySpec shell(std::string script) {
    return platform::PtySpec{
        .program = "/bin/sh",
        .arguments = {"-c", std::move(script)},
        .environment = platform::PtyEnvironment::merged({}, {"PATH=/usr/bin:/bin"},
                                                        platform::PtyEnvironment::utf8Locale())};
  }

  // Declared first, destroyed last: teardown jobs of terminals run on it.
  std::unique_ptr<http::IoReactor> ownReactor;
  http::IoReactor& reactor;
  base::SystemClock clock;
  std::unique_ptr<platform::ProcessSpawner> spawner = platform::ProcessSpawner::create().releaseValue();
  base::BlockingPool pool{clock};
  base::SerialExecutor owner{"owner", clock};
  std::mutex lock;
  std::vector<std::string> errorLines;
};

}  // namespace varnel::kit
