/*
 * Starts a command, feeds and drains its pipes, and turns its end into a result. The blocking
 * version does all the work, and the coroutine only moves that same call onto a pool thread. An
 * empty optional means the launch failed, while a failure after the launch still yields a result,
 * with status -1 and the pid.
 */
#include "platform/process/claude_command.h"

#include <signal.h>

#include <algorithm>
#include <chrono>

#include "platform/process/child_launch.h"

namespace varnel::platform {

std::optional<ClaudeCommand::Result> ClaudeCommand::runNow(
    ProcessSpawner& spawner, const std::string& program, const std::vector<std::string>& arguments,
    const std::optional<std::string>& directory, double timeoutSeconds,
    const std::optional<std::map<std::string, std::string>>& environment,
    const std::optional<std::string>& input, const std::function<void(int)>& started) {
  LaunchSpec spec{.program = program, .arguments = arguments, .directory = directory};
  // An absent map leaves the spec's default untouched; an empty map still sets a list, one with no
  // entries.
  if (environment) {
    std::vector<std::string> texts;
    for (const auto& [key, value] : *environment) texts.push_back(key + "=" + value);
    spec.environment = std::move(texts);
  }
  // Input that is present but empty still gets a pipe.
  spec.input = input ? StreamMode::Pipe : StreamMode::Null;
  spec.output = StreamMode::Pipe;
  spec.error = StreamMode::Null;
  auto launched = spawner.launch(spec);
  if (launched.isError()) return std::nullopt;
  Child child = launched.releaseValue();
  if (started) started(child.pid());
  // Negative timeouts become 0 and fractions of a millisecond are cut off: 2.5 gives 2500 ms, -1
  // gives 0.
  const auto timeout = std::chrono::milliseconds(
      static_cast<long long>(std::max(0.0, timeoutSeconds) * 1000.0));
  auto collected = ChildLaunch::finish(child, FinishOptions{.reading = child.takeOutput(),
                                                            .writing = child.takeInput(),
                                                            .input = input.value_or(""),
                                                            .timeout = timeout});
  if (collected.isError()) {
    // Waiting failed: end the group so nothing is left behind, and report what we know.
    child.signalGroup(SIGKILL);
    return Result{.status = -1, .output = {}, .pid = child.pid()};
  }
  return Result{.status = collected.value().status(),
                .output = std::move(collected.value().output),
                .pid = child.pid()};
}

base::Task<std::optional<ClaudeCommand::Result>> ClaudeCommand::run(
    ProcessSpawner& spawner, base::BlockingPool& pool, std::string program,
    std::vector<std::string> arguments, std::optional<std::string> directory,
    double timeoutSeconds, std::optional<std::map<std::string, std::string>> environment,
    std::optional<std::string> input, std::function<void(int)> started) {
  // The by-value parameters live in the coroutine frame across this wait, so the lambda may
  // capture them by reference; the caller must keep the spawner and pool alive.
  auto result = co_await base::offThread(pool, [&] {
    return runNow(spawner, program, arguments, directory, timeoutSeconds, environment, input,
                  started);
  });
  co_return result;
}

}  // namespace varnel::platform
