#pragma once
// CommandRun: one non-interactive shell command run on this PC for a caller elsewhere,
// its output streamed back in batches and one exit report at the end.
//
// The command runs in `/bin/sh -c` (ShellCommand::oneShot) in a process group of its
// own, standard input the null device, standard output and error on one pipe. The
// output is decoded as UTF-8 across chunk borders and kept bounded (the newest 64 KiB
// between two flushes; older bytes are dropped and counted); a batch leaves every
// `flushInterval`. The run finishes when the command has ended and its pipe is closed,
// or `grace` after the end when something it started still holds the pipe; then its
// whole process group is killed, so nothing it left running in the group survives.
// A timeout or a stop kills the group at once. Given a container (ProcessContainment), the
// command starts in it and every kill reaches the whole container: what left the group
// (a `setsid` grandchild, a daemon) ends with the run too.
//
//   auto run = TRY(CommandRun::start(spawner, "run-1", ShellCommand::oneShot("make"),
//                                    "/home/ann/app", environment, {.timeout = 60s},
//                                    [](CommandRun::Event event) { ... }));
//   run->stop(CommandRun::End::Stopped);
//
// Without a container, processes that leave the group (setsid) are out of its reach.
//
// Thread safety: thread-safe. One pump thread per run (it owns the child); `send` is
// called on it, never concurrently with itself; the last event is the exit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "node/kit/shell/shell_command.h"
#include "platform/process/process_spawner.h"

namespace varnel::kit {

class CommandRun {
 public:
  enum class End { Exited, TimedOut, Stopped };
  struct Output {
    std::string text;
    std::int64_t dropped = 0;  // bytes lost before this text
    bool operator==(const Output&) const = default;
  };
  struct Exit {
    End end = End::Exited;
    std::optional<int> code;  // only when it exited by itself
    bool operator==(const Exit&) const = default;
  };
  using Event = std::variant<Output, Exit>;
  struct Options {
    std::chrono::milliseconds timeout{60000};
    std::chrono::milliseconds flushInterval{150};
    std::chrono::milliseconds grace{2000};
    // Where the command and everything it starts are kept; none: its process group only.
    std::shared_ptr<platform::Container> container{};
  };
  static constexpr std::int64_t kBatchLimit = 65536;

  // Starts the command (blocks for the fork and exec: call off an actor). Fails when it
  // cannot be started; then no event is ever sent.
  static base::Result<std::shared_ptr<CommandRun>> start(
      platform::ProcessSpawner& spawner, std::string id, const ShellLaunch& launch,
      std::string directory, const std::map<std::string, std::string>& environment,
      Options options, std::function<void(Event)> send);

  // Ends the run early with that reason; nothing when it is already stopping or ended.
  void stop(End reason);
  const std::string& id() const { return id_; }
  // The command's pid and process group.
  int pid() const { return pid_; }

  struct State;

 private:
  CommandRun(std::string id, int pid, std::shared_ptr<State> state)
      : id_(std::move(id)), pid_(pid), state_(std::move(state)) {}
  std::string id_;
  int pid_;
  std::shared_ptr<State> state_;
};

}  // namespace varnel::kit
