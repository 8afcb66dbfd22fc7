// spawn_bench: twenty children starting while the node's actor works, the way the spawner
// starts them (clone(CLONE_VM | CLONE_VFORK)) beside a fork() of the whole process (then
// exec, as the node did before), in the same run on the same memory.
//
//   TwentyChildrenStarting/spawner:0 the yardstick: fork, setpgid, death signal, exec, the
//                                    exec's result read from a close-on-exec pipe
//   TwentyChildrenStarting/spawner:1 ProcessSpawner::launch
//
// The process holds a heap of VARNEL_BENCH_HEAP_MB (384 by default, a node of a few hundred MB),
// touched. An actor thread runs memory passes of about 1 ms (one write per page of a 32 MB
// window moving through the heap) without pause while the twenty children start, one
// after the other. Counters: `actor_faults` (the actor thread's minor page faults while the
// children start), `pass_max_ms` (the longest pass: how late the actor answers anything),
// `pass_ms` (the mean pass), `start_ms` (the twenty starts). The time is start_ms.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/process/process_spawner.h"

namespace {

using Steady = std::chrono::steady_clock;
using varnel::platform::Child;
using varnel::platform::LaunchSpec;
using varnel::platform::ProcessSpawner;

constexpr int kChildren = 20;
constexpr std::size_t kWindow = 32u << 20;

std::size_t heapBytes() {
  const char* mb = std::getenv("VARNEL_BENCH_HEAP_MB");
  return static_cast<std::size_t>(mb != nullptr ? std::atoi(mb) : 384) << 20;
}

struct Heap {
  std::size_t bytes = heapBytes();
  char* memory = nullptr;
  Heap() {
    memory = static_cast<char*>(
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ::madvise(memory, bytes, MADV_NOHUGEPAGE);  // small pages, as a malloc heap mostly has
    std::memset(memory, 1, bytes);
  }
  ~Heap() { ::munmap(memory, bytes); }
};

Heap& heap() {
  static Heap shared;
  return shared;
}

long threadFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// The actor: memory passes until told to stop; what it saw.
struct Actor {
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  long faults = 0;
  double maxPassMs = 0;
  double sumPassMs = 0;
  long passes = 0;
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      Heap& h = heap();
      const long page = ::sysconf(_SC_PAGESIZE);
      std::size_t at = 0;
      const long before = threadFaults();
      started = true;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto begin = Steady::now();
        for (std::size_t i = 0; i < kWindow; i += static_cast<std::size_t>(page)) {
          h.memory[(at + i) % h.bytes] += 1;
        }
        at = (at + kWindow) % h.bytes;
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - begin).count();
        maxPassMs = std::max(maxPassMs, ms);
        sumPassMs += ms;
        ++passes;
      }
      faults = threadFaults() - before;
    });
    while (!started.load()) std::this_thread::yield();
  }
  void finish() {
    stop = true;
    thread.join();
  }
};

// The yardstick: the whole process forked, then the child's steps and exec.
pid_t forkChild(const char* program, char* const* argv) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != parent) ::_exit(127);
    ::execv(program, argv);
    const int code = errno;
    (void)!::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(report[1]);
  int code = 0;
  const bool failed = ::read(report[0], &code, sizeof code) == sizeof code;
  ::close(report[0]);
  if (failed) {
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void TwentyChildrenStarting(benchmark::State& state) {
  const bool useSpawner = state.range(0) == 1;
  heap();
  auto spawner = MUST(ProcessSpawner::create());
  char program[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {program, seconds, nullptr};
  double faults = 0, maxPass = 0, meanPass = 0, startMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every page writable again: a fork before this one (of the yardstick's run) leaves
    // pages write-protected until their next write.
    std::memset(heap().memory, 2, heap().bytes);
    state.ResumeTiming();
    Actor actor;
    actor.start();
    std::vector<Child> children;
    std::vector<pid_t> forked;
    const auto begin = Steady::now();
    for (int i = 0; i < kChildren; ++i) {
      if (useSpawner) {
        children.push_back(MUST(spawner->launch({.program = program, .arguments = {seconds}})));
      } else {
        forked.push_back(forkChild(program, argv));
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - begin).count();
    actor.finish();
    state.SetIterationTime(ms / 1000.0);
    faults += static_cast<double>(actor.faults);
    maxPass = std::max(maxPass, actor.maxPassMs);
    meanPass += actor.passes > 0 ? actor.sumPassMs / static_cast<double>(actor.passes) : 0;
    startMs += ms;
    for (Child& child : children) MUST(child.terminateGroup(std::chrono::milliseconds(0)));
    for (pid_t pid : forked) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["actor_faults"] = faults / n;
  state.counters["pass_max_ms"] = maxPass;
  state.counters["pass_ms"] = meanPass / n;
  state.counters["start_ms"] = startMs / n;
}
BENCHMARK(TwentyChildrenStarting)
    ->ArgName("spawner")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
