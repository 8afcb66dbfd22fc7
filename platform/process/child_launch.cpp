/*
 * Drives a child's pipes and its exit from a single poll loop. Each round first checks the end
 * conditions and deadlines, then waits, then moves whatever data is ready. The loop ends when the
 * child has ended and its output is closed, or when the grace period after the end it observed
 * runs out.
 */
#include "platform/process/child_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace varnel::platform {

namespace {

using Steady = std::chrono::steady_clock;

int millisUntil(Steady::time_point deadline) {
  // Rounds up, so 0.4 ms left becomes 1 and poll does not spin with a zero timeout just before the
  // deadline. Past deadlines give 0, and huge waits are capped to fit an int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
  if (left.count() <= 0) return 0;
  return left.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(left.count());
}

// Writes to a pipe whose reader may be gone without the process-wide SIGPIPE: the signal
// is blocked for this thread during the write and a pending one is consumed.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  ssize_t wrote = ::write(fd, data, size);
  // Kept because the signal calls below may change errno, which the caller inspects.
  const int code = errno;
  if (wrote < 0 && code == EPIPE) {
    // A zero timeout takes the pending SIGPIPE without waiting. It must be gone before the old
    // mask returns, or it would be delivered then.
    timespec zero{0, 0};
    sigtimedwait(&pipeOnly, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = code;
  return wrote;
}

}  // namespace

Result<Collected> ChildLaunch::finish(Child& child, FinishOptions options) {
  Collected collected;
  // Moved into locals, so both pipe ends are closed on every return, errors included.
  UniqueFd reading = std::move(options.reading);
  UniqueFd writing = std::move(options.writing);
  std::size_t written = 0;
  // Non-blocking, because a child that fills its output pipe stops reading input: a blocking write
  // would then wait on the child while the child waits on this loop. With no input the pipe is
  // closed at once, so the child sees end of file.
  if (writing.isValid()) {
    ::fcntl(writing.get(), F_SETFL, ::fcntl(writing.get(), F_GETFL) | O_NONBLOCK);
    if (options.input.empty()) writing.reset();
  }
  std::optional<Steady::time_point> deadline;
  // Counts from this call, not from the child's launch.
  if (options.timeout) deadline = Steady::now() + *options.timeout;
  std::optional<Steady::time_point> endedAt;

  for (;;) {
    if (child.hasEnded() && !reading.isValid()) break;
    if (endedAt && Steady::now() >= *endedAt + options.grace) break;  // output cut here
    if (!child.hasEnded() && deadline && Steady::now() >= *deadline) {
      collected.timedOut = true;
      collected.exit = TRY(child.terminateGroup(options.grace));
      // Starts the grace period for output still in the pipe; the next round decides whether to go
      // on reading.
      endedAt = Steady::now();
      writing.reset();
      continue;
    }
    if (!child.hasEnded()) {
      // Without a pidfd (kernels before 5.3) the child is polled every 50 ms.
      auto ended = TRY(child.waitFor(std::chrono::milliseconds(0)));
      if (ended) {
        collected.exit = *ended;
        endedAt = Steady::now();
        continue;
      }
    }

    pollfd fds[3];
    int count = 0;
    int readIndex = -1, writeIndex = -1;
    if (!child.hasEnded() && child.pidfd() >= 0)
      fds[count++] = {.fd = child.pidfd(), .events = POLLIN, .revents = 0};
    if (reading.isValid()) {
      fds[count] = {.fd = reading.get(), .events = POLLIN, .revents = 0};
      readIndex = count++;
    }
    if (writing.isValid()) {
      fds[count] = {.fd = writing.get(), .events = POLLOUT, .revents = 0};
      writeIndex = count++;
    }
    // With a pidfd the exit itself wakes poll, so it may wait without limit.
    int timeout = child.pidfd() >= 0 ? -1 : 50;
    if (endedAt) timeout = millisUntil(*endedAt + options.grace);
    if (!child.hasEnded() && deadline) {
      const int untilDeadline = millisUntil(*deadline);
      // -1 means no limit but would win std::min, so it is replaced outright. Without a pidfd, 50
      // ms and a deadline 20 ms away give 20.
      timeout = timeout < 0 ? untilDeadline : std::min(timeout, untilDeadline);
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) return Error::fromErrno("poll", errno);
    // A timeout or an interrupting signal returns to the top, where the deadlines are checked
    // again.
    if (ready <= 0) continue;
    // Any event counts, not just POLLIN: a closed writer may show as POLLHUP alone, and the read
    // then returns 0 and closes this end.
    if (readIndex >= 0 && fds[readIndex].revents != 0) {
      char buffer[65536];
      const ssize_t got = ::read(reading.get(), buffer, sizeof buffer);
      if (got > 0) {
        collected.output.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        reading.reset();
      }
    }
    if (writeIndex >= 0 && fds[writeIndex].revents != 0) {
      // A write may take just part of the input, so `written` marks where the next one resumes.
      const ssize_t wrote = writeWithoutSigpipe(writing.get(), options.input.data() + written,
                                                options.input.size() - written);
      if (wrote > 0) written += static_cast<std::size_t>(wrote);
      // Finished, or the child stopped reading: either way it sees the end of its input.
      if (written == options.input.size() || (wrote < 0 && errno != EAGAIN && errno != EINTR))
        writing.reset();
    }
  }
  return collected;
}

}  // namespace varnel::platform
