#include "net/mesh/nebula_guard.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/process/process_spawner.h"

namespace varnel::net {

namespace {

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP};

int exitLike(const platform::ExitStatus& status) {
  if (status.signal == 0) return status.code;
  // Unblocked and at its default, the same signal ends the guard as it ended nebula.
  ::signal(status.signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, status.signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(status.signal);
  return 128 + status.signal;
}

}  // namespace

int runNebulaGuard(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    std::fputs("사용법: varnel-net nebula-guard <nebula> [인자]\n", stderr);
    return 2;
  }
  // The spawner's death signal would end the guard together with join, before it ends
  // nebula; the end of its input tells it instead.
  (void)::prctl(PR_SET_PDEATHSIG, 0);
  // Once join is gone its end of the output pipe is too: a line written then must not end
  // the guard before it has ended nebula.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (int signal : kForwarded) sigaddset(&forwarded, signal);
  // Blocked before the spawner's thread exists, so it inherits the mask.
  ::sigprocmask(SIG_BLOCK, &forwarded, nullptr);
  const int signals = ::signalfd(-1, &forwarded, SFD_CLOEXEC);
  auto spawner = platform::ProcessSpawner::create();
  if (spawner.isError() || signals < 0) {
    std::fputs("nebula 지킴이를 켜지 못했어요\n", stderr);
    return 127;
  }
  auto started = spawner.value()->launch({.program = arguments.front(),
                                          .arguments = {arguments.begin() + 1, arguments.end()},
                                          .output = platform::StreamMode::Inherit,
                                          .error = platform::StreamMode::Inherit});
  if (started.isError()) {
    std::fprintf(stderr, "nebula를 실행하지 못했어요: %s\n", started.error().text().c_str());
    return 127;
  }
  platform::Child& nebula = started.value();
  std::optional<std::chrono::steady_clock::time_point> killAt;
  for (;;) {
    pollfd watched[3] = {{.fd = nebula.pidfd(), .events = POLLIN, .revents = 0},
                         {.fd = signals, .events = POLLIN, .revents = 0},
                         {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0}};
    int timeout = -1;
    if (killAt) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*killAt - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    const int ready = ::poll(watched, 3, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (killAt && std::chrono::steady_clock::now() >= *killAt) {
      nebula.signalGroup(SIGKILL);
      killAt.reset();
    }
    if (ready <= 0) continue;
    if (watched[0].revents != 0) {
      auto status = nebula.wait();
      return status.isOk() ? exitLike(status.value()) : 1;
    }
    if (watched[1].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signal = static_cast<int>(info.ssi_signo);
        nebula.signalGroup(signal);
        if (signal != SIGHUP && !killAt) killAt = std::chrono::steady_clock::now() + kGuardGrace;
      }
    }
    if (watched[2].revents != 0) {
      char buffer[64];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        // join is gone: nebula goes with it.
        auto status = nebula.terminateGroup(kGuardGrace);
        return status.isOk() ? exitLike(status.value()) : 1;
      }
    }
  }
  auto status = nebula.terminateGroup(kGuardGrace);
  return status.isOk() ? exitLike(status.value()) : 1;
}

}  // namespace varnel::net
