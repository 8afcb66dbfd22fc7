#pragma once
// ClaudeCommand: runs one short command to its end for a task that awaits the result:
// exit status, standard output and process id. The node runs the agent CLI's
// sub-commands this way (sign-in check, usage probe, version query, prompt polish).
//
//   auto done = co_await ClaudeCommand::run(spawner, pool, claudePath, {"--version"},
//                                           std::nullopt, 10.0);
//   if (!done) ...   // the program could not be started
//
// Standard error is discarded; standard input is the given bytes followed by end of input
// (or empty). A given environment replaces the node's completely. The timeout is always
// armed: a child still running then has its process group ended (SIGTERM, 2 s, SIGKILL).
//
// Threading contract: run() may be awaited from any executor; the child is started and
// waited for on a blocking-pool thread, and `started` is called there.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/task.h"
#include "platform/process/process_spawner.h"

namespace varnel::platform {

class ClaudeCommand {
 public:
  struct Result {
    int status = 0;  // the exit code, or 128 + the signal that ended the child
    std::string output;
    int pid = 0;
    bool operator==(const Result&) const = default;
  };

  // Absent when the program cannot be started (then `started` is never called).
  static base::Task<std::optional<Result>> run(
      ProcessSpawner& spawner, base::BlockingPool& pool, std::string program,
      std::vector<std::string> arguments, std::optional<std::string> directory,
      double timeoutSeconds, std::optional<std::map<std::string, std::string>> environment = {},
      std::optional<std::string> input = {}, std::function<void(int)> started = {});

  // The same, blocking the calling thread (for blocking-pool threads and tests).
  static std::optional<Result> runNow(ProcessSpawner& spawner, const std::string& program,
                                      const std::vector<std::string>& arguments,
                                      const std::optional<std::string>& directory,
                                      double timeoutSeconds,
                                      const std::optional<std::map<std::string, std::string>>& environment,
                                      const std::optional<std::string>& input,
                                      const std::function<void(int)>& started);
};

}  // namespace varnel::platform
