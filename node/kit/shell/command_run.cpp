#include "node/kit/shell/command_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "node/core/workspace/run_output_buffer.h"

namespace varnel::kit {

struct CommandRun::State {
  platform::Child child;
  base::UniqueFd output;
  Options options;
  std::function<void(Event)> send;

  std::mutex mutex;  // guards the fields below
  std::optional<End> stopReason;
  std::optional<platform::ExitStatus> status;  // set once the child is reaped

  explicit State(platform::Child c) : child(std::move(c)) {}

  // Under `mutex`: a reaped child's group is never signalled (its id may be reused).
  void killGroupLocked() {
    if (!status) child.signalGroup(SIGKILL);
  }

  void pump() {
    using Clock = std::chrono::steady_clock;
    core::UTF8Chunks decoder;
    core::RunOutputBuffer buffer(kBatchLimit);
    const auto deadline = Clock::now() + options.timeout;
    auto nextFlush = Clock::now() + options.flushInterval;
    std::optional<Clock::time_point> exitedAt;
    bool pipeOpen = true;
    char chunk[65536];
    while (true) {
      const auto now = Clock::now();
      const auto wait = std::max(std::chrono::milliseconds(0),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::min(nextFlush, exitedAt ? *exitedAt + options.grace
                                                                  : nextFlush) -
                                     now));
      pollfd fds[2];
      nfds_t count = 0;
      if (pipeOpen) fds[count++] = {output.get(), POLLIN, 0};
      if (!exitedAt && child.pidfd() >= 0) fds[count++] = {child.pidfd(), POLLIN, 0};
      ::poll(fds, count, static_cast<int>(wait.count()));
      if (pipeOpen) {
        while (true) {
          const ssize_t n = ::read(output.get(), chunk, sizeof chunk);
          if (n > 0) {
            buffer.append(decoder.feed(std::string_view(chunk, static_cast<std::size_t>(n))));
            continue;
          }
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            buffer.append(decoder.finish());
            pipeOpen = false;
          }
          break;
        }
      }
      if (!exitedAt) {
        std::lock_guard lock(mutex);
        auto ended = child.waitFor(std::chrono::milliseconds(0));
        if (ended.isOk() && ended.value()) {
          status = *ended.value();
          exitedAt = Clock::now();
        }
      }
      const bool finished =
          exitedAt && (!pipeOpen || Clock::now() >= *exitedAt + options.grace);
      if (Clock::now() >= nextFlush || finished) {
        auto [text, dropped] = buffer.take();
        if (!text.empty() || dropped > 0) send(Output{std::move(text), dropped});
        nextFlush = Clock::now() + options.flushInterval;
      }
      if (finished) break;
      if (Clock::now() >= deadline) {
        std::lock_guard lock(mutex);
        if (!stopReason && !status) {
          stopReason = End::TimedOut;
          killGroupLocked();
        }
      }
    }
    Exit exit;
    {
      std::lock_guard lock(mutex);
      // Whatever the command left in its group or container (a background job holding the
      // pipe, a process that left the group): gone before the end is reported.
      child.signalGroup(SIGKILL);
      exit.end = stopReason.value_or(End::Exited);
      if (exit.end == End::Exited && status) exit.code = status->shellCode();
    }
    send(exit);
    // Nothing signals the container again (the child is reaped, so a stop after the end
    // does nothing): its folder is removed here, on the pump's thread, never on the actor
    // that drops the run, and after the end went out, which it does not hold up.
    std::lock_guard lock(mutex);
    child.releaseContainer();
    options.container.reset();
  }
};

base::Result<std::shared_ptr<CommandRun>> CommandRun::start(
    platform::ProcessSpawner& spawner, std::string id, const ShellLaunch& launch,
    std::string directory, const std::map<std::string, std::string>& environment,
    Options options, std::function<void(Event)> send) {
  std::vector<std::string> variables;
  for (const auto& [name, value] : ShellCommand::environment(environment))
    variables.push_back(name + "=" + value);
  // The mark finds the container's processes where it is not a cgroup.
  if (options.container) variables.push_back(options.container->mark());
  auto child = spawner.launch({.program = launch.executable,
                               .arguments = launch.arguments,
                               .environment = std::move(variables),
                               .directory = std::move(directory),
                               .input = platform::StreamMode::Null,
                               .output = platform::StreamMode::Pipe,
                               .error = platform::StreamMode::Pipe,
                               .errorToOutput = true,
                               .container = options.container});
  if (child.isError()) return child.error();
  const int pid = child.value().pid();
  auto state = std::make_shared<State>(child.releaseValue());
  state->output = state->child.takeOutput();
  state->options = options;
  state->send = std::move(send);
  // Never blocking reads: the pump also watches the exit and the clock.
  ::fcntl(state->output.get(), F_SETFL, ::fcntl(state->output.get(), F_GETFL) | O_NONBLOCK);
  // The thread owns the state with the run: a run dropped by its caller still reports.
  std::thread([state] { state->pump(); }).detach();
  return std::shared_ptr<CommandRun>(new CommandRun(std::move(id), pid, std::move(state)));
}

void CommandRun::stop(End reason) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopReason || state_->status) return;
  state_->stopReason = reason;
  state_->killGroupLocked();
}

}  // namespace varnel::kit
