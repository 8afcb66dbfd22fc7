#include "platform/power/helper_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <ctime>

namespace varnel::platform {
namespace {

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000'000));
}

// Writes all of `bytes` to the non-blocking `fd` before `deadline`; the errno of the
// failure otherwise (ETIMEDOUT when the reader did not take them in time).
int writeAllBefore(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno != EAGAIN) return errno;
    pollfd waiting{fd, POLLOUT, 0};
    int waited = ::poll(&waiting, 1, millisecondsUntil(deadline));
    if (waited == 0) return ETIMEDOUT;
    if (waited < 0 && errno != EINTR) return errno;
    if (waiting.revents & (POLLERR | POLLHUP)) return EPIPE;
  }
  return 0;
}

int writeFrame(int fd, std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) {
  // The count is a signed 32-bit number on the wire.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return EMSGSIZE;
  auto header = HelperChannel::frameHeader(static_cast<std::uint32_t>(bytes.size()));
  auto deadline = Clock::now() + limit;
  if (int failed = writeAllBefore(fd, std::span(reinterpret_cast<const std::uint8_t*>(header.data()),
                                           header.size()),
                            deadline))
    return failed;
  return writeAllBefore(fd, bytes, deadline);
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// While it lives, a write to a pipe whose reader has gone fails with EPIPE instead of
// raising SIGPIPE for the process; a SIGPIPE this thread raised meanwhile is consumed.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous_);
  }
  ~PipeSignalBlock() {
    if (!wasPending_) {
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      timespec none{0, 0};
      while (sigtimedwait(&pipeOnly, nullptr, &none) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

 private:
  sigset_t previous_{};
  bool wasPending_ = false;
};

}  // namespace

std::string HelperChannel::frameHeader(std::uint32_t size) {
  std::string header(4, '\0');
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return header;
}

HelperRun HelperChannel::run(ProcessSpawner& spawner, const HelperCommand& command,
                             std::span<const std::string> frames,
                             const std::shared_ptr<SecretBytes>& secret) {
  struct WipeOnExit {
    const std::shared_ptr<SecretBytes>& secret;
    ~WipeOnExit() {
      if (secret) secret->wipe();
    }
  } wipeOnExit{secret};

  HelperRun run;
  auto launched = spawner.launch({.program = command.program,
                                  .arguments = command.arguments,
                                  .input = StreamMode::Pipe,
                                  .output = StreamMode::Pipe,
                                  .error = StreamMode::Null});
  if (launched.isError()) {
    run.end = HelperEnd::StartFailed;
    run.error = launched.error().code();
    return run;
  }
  Child child = launched.releaseValue();
  UniqueFd input = child.takeInput();
  UniqueFd output = child.takeOutput();
  ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);

  auto endChild = [&] {
    auto ended = child.waitFor(command.exitWait);
    if (ended.isOk() && ended.value()) {
      run.status = ended.value()->shellCode();
    } else {
      child.signalGroup(SIGTERM);
    }
  };

  int failed = 0;
  PipeSignalBlock pipeSignals;
  for (const auto& frame : frames) {
    if ((failed = writeFrame(input.get(), bytesOf(frame), command.writeLimit)) != 0) break;
  }
  if (failed == 0) {
    if (secret) {
      secret->read([&](std::span<const std::uint8_t> bytes) {
        failed = writeFrame(input.get(), bytes, command.writeLimit);
      });
      secret->wipe();
    } else {
      failed = writeFrame(input.get(), {}, command.writeLimit);
    }
  }
  input = UniqueFd();
  if (failed != 0) {
    run.end = HelperEnd::WriteFailed;
    run.error = failed;
    // The helper reads nothing more: what it wrote is of no use.
    endChild();
    return run;
  }

  auto deadline = Clock::now() + command.readLimit;
  char buffer[4096];
  while (true) {
    pollfd waiting{output.get(), POLLIN, 0};
    int waited = ::poll(&waiting, 1, millisecondsUntil(deadline));
    if (waited == 0) break;
    if (waited < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ssize_t got = ::read(output.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  output = UniqueFd();
  run.end = HelperEnd::Finished;
  endChild();
  return run;
}

}  // namespace varnel::platform
