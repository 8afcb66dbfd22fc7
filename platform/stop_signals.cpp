#include "platform/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/files/unique_fd.h"
#include "platform/process_table.h"

namespace varnel::platform {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int fd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

// True when the pidfd became readable (the process exited) within `seconds`.
bool waitExit(int fd, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

void StopSignals::block() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A parent may hand us these signals ignored (a shell's background job, nohup); an
  // ignored signal is discarded and never reaches sigwaitinfo, so the node could not be
  // stopped. Back to the default disposition: being blocked, it never acts by itself.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
}

void StopSignals::listen(std::function<void()> handler) {
  std::thread([handler = std::move(handler)] {
    sigset_t set = stopSet();
    for (;;) {
      siginfo_t info;
      int got = ::sigwaitinfo(&set, &info);
      if (got < 0) continue;  // EINTR
      handler();
    }
  }).detach();
}

std::optional<std::string> processImageName(pid_t pid) {
  auto read = processImagePath(pid);
  if (!read) return std::nullopt;
  const std::string& path = *read;
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

Stopped stopNode(pid_t pid, const std::function<bool(const std::string&)>& isNode,
                 double grace) {
  if (pid <= 0) return {};
  const base::UniqueFd pidfd(pidfdOpen(pid));
  if (!pidfd.isValid()) return {};
  const int fd = pidfd.get();
  if (waitExit(fd, 0)) return {};
  // The pidfd pins this very process: a check of its image now cannot be fooled by the
  // id being reused before the signal.
  auto name = processImageName(pid);
  if (name && !isNode(*name)) return {};
  if (!name) {
    // /proc/<pid>/exe of another user's process is unreadable: try the signal to learn.
    if (pidfdSignal(fd, 0) != 0 && errno == EPERM) return {StopOutcome::Denied, pid};
    return {};
  }
  if (pidfdSignal(fd, SIGTERM) != 0) {
    if (errno == EPERM) return {StopOutcome::Denied, pid};
    return {};
  }
  if (waitExit(fd, grace)) return {StopOutcome::Stopped, pid};
  pidfdSignal(fd, SIGKILL);
  waitExit(fd, 5.0);
  return {StopOutcome::Killed, pid};
}

}  // namespace varnel::platform
