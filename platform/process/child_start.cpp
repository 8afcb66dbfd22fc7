#include "platform/process/child_start.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

// glibc's own entry: the sanitizers' runtimes intercept `clone` and treat it as a fork,
// running their code in a child that here shares the node's memory.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);

namespace varnel::platform::detail {

namespace {

// The kernel's sigaction (x86-64 and aarch64 layout), for the raw system call.
struct KernelSigaction {
  __sighandler_t handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

struct Shared {
  const ChildSteps* steps;
  volatile int failed;  // a ChildStep
  volatile int error;
  volatile int joined;  // whether it joined its cgroup
};

[[noreturn]] void fail(Shared& shared, ChildStep step, int error) {
  shared.error = error;
  shared.failed = static_cast<int>(step);
  ::syscall(SYS_exit, 127);
  __builtin_unreachable();
}

long call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d);
}

int childMain(void* argument) {
  Shared& shared = *static_cast<Shared*>(argument);
  const ChildSteps& steps = *shared.steps;
  // The handlers are the node's code: none may run in this child.
  KernelSigaction defaults{};
  defaults.handler = SIG_DFL;
  for (int signal = 1; signal < 65; ++signal) {
    call(SYS_rt_sigaction, signal, reinterpret_cast<long>(&defaults), 0, sizeof(unsigned long));
  }
  // A detached child outlives the node: no death signal, and a session of its own.
  if (!steps.detached) {
    if (call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) fail(shared, ChildStep::DeathSignal, errno);
    if (call(SYS_getppid) != steps.parent) ::syscall(SYS_exit, 127);  // the node is already gone
  }
  if (steps.detached || steps.terminal >= 0) {
    if (call(SYS_setsid) < 0) fail(shared, ChildStep::Group, errno);
  } else if (call(SYS_setpgid, 0, 0) != 0) {
    fail(shared, ChildStep::Group, errno);
  }
  // A refusal leaves the child outside its cgroup, still found by its container's mark.
  if (steps.cgroupProcs >= 0) shared.joined = call(SYS_write, steps.cgroupProcs, reinterpret_cast<long>("0"), 1) == 1;
  if (steps.terminal >= 0 && call(SYS_ioctl, steps.terminal, TIOCSCTTY, 0) != 0)
    fail(shared, ChildStep::Terminal, errno);
  for (int target = 0; target < 3; ++target) {
    const int source = steps.terminal >= 0 ? steps.terminal : steps.streams[target];
    if (source < 0) continue;
    if (call(SYS_dup2, source, target) < 0) fail(shared, ChildStep::Streams, errno);
  }
  // Whatever a library opened without close-on-exec stays behind too.
  call(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (steps.directory != nullptr && call(SYS_chdir, reinterpret_cast<long>(steps.directory)) != 0)
    fail(shared, ChildStep::Folder, errno);
  const unsigned long none = 0;
  call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  call(SYS_execve, reinterpret_cast<long>(steps.program), reinterpret_cast<long>(steps.argv),
       reinterpret_cast<long>(steps.envp));
  fail(shared, ChildStep::Exec, errno);
}

constexpr std::size_t kStackBytes = 64 * 1024;

}  // namespace

ChildStart startChild(const ChildSteps& steps) noexcept {
  ChildStart start;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    start.failed = ChildStep::Clone;
    start.error = errno;
    return start;
  }
  Shared shared{.steps = &steps, .failed = 0, .error = 0, .joined = 0};
  // No handler of the node may run in the child before it has reset them all.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int pid = __clone(childMain, static_cast<char*>(stack) + kStackBytes,
                          CLONE_VM | CLONE_VFORK | SIGCHLD, &shared);
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStackBytes);
  start.pid = pid;
  start.joinedCgroup = shared.joined != 0;
  if (pid < 0) {
    start.failed = ChildStep::Clone;
    start.error = cloneError;
  } else if (shared.failed != 0) {
    start.failed = static_cast<ChildStep>(shared.failed);
    start.error = shared.error;
  }
  return start;
}

}  // namespace varnel::platform::detail
