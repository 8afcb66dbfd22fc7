#pragma once
// Remote runs: one shell command that a session on one PC runs on another PC.
//
//   WireRunStart  the calling node's request ("run.start", under "start")
//   WireRunExit   how the run ended (server message "run.exit", under "exit")
//
// The output in between travels in "run.output" messages; a request to stop early as
// "run.stop" with the run's handle. Both records carry the caller's handle `run`.
//
//   WireRunStart start{.run = "r1", .command = "git status", .timeout =
//                      WireRunStart::defaultTimeout, .callerMachineName = "Desk"};
//   encodeWire(start)  // {"callerMachineName":"Desk","command":"git status","run":"r1",
//                      //  "timeout":600}
//
// Thread safety: plain values; the coding functions are pure and safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/json/coding.h"

namespace varnel::wire {

struct WireRunStart {
  // Seconds: what the tools use for a missing timeout, and the most they allow.
  static constexpr std::int64_t defaultTimeout = 600;
  static constexpr std::int64_t maxTimeout = 3600;

  std::string run{};                      // the run's handle, chosen by the caller
  std::string command{};                  // the command line for the receiving PC's shell
  std::optional<std::string> cwd{};       // the folder to run in; absent: the receiver's default
  std::int64_t timeout = defaultTimeout;  // seconds until the receiver stops the command
  std::string callerMachineName{};        // the calling PC's name, shown on the receiving PC

  bool operator==(const WireRunStart&) const = default;
};
// "run", "command", "timeout" and "callerMachineName" are required; "cwd" is optional.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireRunStart& out);
base::WireJSON wireEncode(const WireRunStart& value, const base::CodingOptions& options);

struct WireRunExit {
  enum class End {
    Exited,    // "exited": ended by itself; `code` holds its exit code
    TimedOut,  // "timedOut": stopped when the timeout ran out
    Stopped,   // "stopped": stopped on request or because the caller went away
    Refused,   // "refused": the receiver would not run it; `error` says why
    Failed,    // "failed": it failed to start; `error` says why
  };

  std::string run{};
  End end = End::Failed;
  std::optional<std::int64_t> code{};
  std::optional<std::string> error{};

  bool operator==(const WireRunExit&) const = default;
};
std::span<const base::EnumName<WireRunExit::End>> enumNames(WireRunExit::End);
// "run" and "end" are required strings; an "end" that names no case reads as Failed.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireRunExit& out);
base::WireJSON wireEncode(const WireRunExit& value, const base::CodingOptions& options);

}  // namespace varnel::wire
