// session_bench: the node hosting real agent CLI sessions (agent-lab's pinned CLI against its
// scripted model), each figure beside a baseline measured in the same run.
//
// - HostedSessions/N: a node in this process (NodeProgram) hosts N sessions of the real CLI (one
//   workspace each), then every session is asked for a reply the model streams slowly for
//   about a minute. Counters:
//     node_mib_per_session   this process's resident growth from the started, empty node to
//                            the peak while all N stream, per session (screens, history,
//                            output logs, chat and caches; the CLIs are other processes)
//                            (goal: at most 3 MiB)
//     cli_mib_per_session    the resident memory of one CLI process, the yardstick;
//                            node_to_cli is the ratio of the two
//     threads_idle, threads_streaming, threads_per_session
//                            threads of this process (/proc/self/task) before the first
//                            session and at their peak while all stream (goal: no thread
//                            per session)
//     lag_idle_p99_ms, lag_p99_ms, lag_max_ms
//                            the node actor's lag: the delay from posting a job to it until
//                            it runs, probed every 5 ms, on the empty node and while all N
//                            stream (goal: p99 under 50 ms); lag_ratio = streaming / idle;
//                            lag_bare_p99_ms: a bare actor of this process with no work,
//                            probed in the same window (the machine's share), lag_to_bare
//   Twenty real CLIs need several GiB and a few cores while they start: pass
//   --benchmark_filter and a smaller N (--sessions=N) on a machine that cannot hold them.
// - Keystroke: one byte typed into a terminal through the registry's fast input path
//   (TerminalRegistry::input, no actor), until the program in the pty has read it (`cat` in
//   raw mode writing to a FIFO this process reads), beside the same byte written straight
//   to a bare pty master with the same program behind it; alternated, on an idle machine.
//   Counters fast_p50_us, fast_p99_us, bare_p50_us, bare_p99_us, ratio_p99 (goal for the
//   fast path: p99 under 1 ms).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/testing/temp_folder.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/server/node_program.h"
#include "node/kit/terminal/terminal_registry.h"
#include "node/kit/terminal/terminal_test_support.h"
#include "tests/e2e/agent_lab.h"

namespace {

namespace fs = std::filesystem;
using namespace varnel;
using Steady = std::chrono::steady_clock;

int sessionCount = 20;

double residentMiB(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[at];
}

double ratio(double of, double to) { return to > 0 ? of / to : 0; }

// Posts a job to `executor` every 5 ms while it runs and keeps how late each one ran.
class LagProbe {
 public:
  explicit LagProbe(base::Executor& executor)
      : thread_([this, &executor] {
          while (!stop_) {
            const auto posted = Steady::now();
            executor.post([this, posted] {
              const double ms =
                  std::chrono::duration<double, std::milli>(Steady::now() - posted).count();
              std::lock_guard lock(mutex_);
              samples_.push_back(ms);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  // Stops probing; the samples once every posted probe has run.
  std::vector<double> finish(base::Executor& executor) {
    stop_ = true;
    thread_.join();
    base::blocking(executor, [] {});
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<double> samples_;
  std::thread thread_;
};

std::string streamedReply() {
  std::string text;
  for (int line = 0; line < 400; ++line)
    text += "stream-line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\\n";
  return text;
}

void HostedSessions(benchmark::State& state) {
  const int count = sessionCount;
  test_support::TempFolder folder("varnel-session-bench");
  const agentLab::LabFolders lab = agentLab::makeLabFolders(folder.path());
  if (lab.claude.empty() || !fs::exists(lab.claude)) {
    state.SkipWithError("agent CLI not installed");
    return;
  }
  std::vector<fs::path> workspaces;
  for (int i = 0; i < count; ++i) {
    workspaces.push_back(folder.path() / ("ws" + std::to_string(i)));
    fs::create_directories(workspaces.back());
  }
  agentLab::writeAgentHome(lab.home, workspaces);
  // About 27,000 characters in chunks of 20 every 50 ms: over a minute of streaming.
  const auto rules = base::WireJSON::parse(
      R"({"rules": [{"when": "stream please", "text": ")" + streamedReply() +
      R"(", "chunk": 20, "chunk_delay": 0.05}], "default": "received"})");
  agentLab::ScriptedModel model;
  if (rules.isError() || !model.start(folder.path(), rules.value())) {
    state.SkipWithError("scripted model did not start");
    return;
  }

  base::SystemClock clock;
  base::BlockingPool pool{clock};
  kit::NodeConfiguration configuration;
  configuration.environment = {
      {"PATH", std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
      {"HOME", lab.home.string()},
      {"LANG", "C.UTF-8"},
      {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(model.port)},
      {"ANTHROPIC_API_KEY", agentLab::kApiKey},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
  configuration.claudePath = lab.claude.string();
  kit::NodeFolders folders{folder.path() / "data", folder.path() / "settings",
                           lab.home / ".claude" / "projects"};
  auto node = kit::NodeProgram::create(folders, configuration, clock, pool, platform::LogLines{});
  base::blocking(node.executor(), node.start(0));
  const auto onNode = [&](auto&& job) { return base::blocking(node.executor(), job); };
  // Asks the node actor until `condition` holds there or `seconds` have passed.
  const auto waitOnNode = [&](const std::function<bool()>& condition, int seconds) {
    const auto deadline = Steady::now() + std::chrono::seconds(seconds);
    while (Steady::now() < deadline) {
      if (onNode([&] { return condition(); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  const auto everyScreenShows = [&](const std::string& text) {
    const auto& hosts = node.areas().sessions.hosts();
    if (static_cast<int>(hosts.size()) < count) return false;
    for (const auto& [id, host] : hosts) {
      bool shown = false;
      if (host->terminal())
        for (const std::string& line : host->terminalScreen().lines)
          shown = shown || line.find(text) != std::string::npos;
      if (!shown) return false;
    }
    return true;
  };

  for (auto _ : state) {
    // The empty node: its memory, threads and the actor's lag at rest.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idleMiB = residentMiB("self");
    LagProbe idleProbe(node.executor());
    const int idleThreads = threadCount();  // the probe's thread counted, as below
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::vector<double> idleLag = idleProbe.finish(node.executor());

    for (const fs::path& workspace : workspaces)
      if (auto failed = base::blocking(node.executor(),
                                       node.areas().sessions.addWorkspace(workspace.string(), std::nullopt))) {
        state.SkipWithError(("workspace not added: " + *failed).c_str());
        break;
      }
    if (!waitOnNode([&] { return everyScreenShows("❯"); }, 600)) {
      state.SkipWithError("not every CLI showed its input box");
      break;
    }
    onNode([&] {
      for (const auto& [id, host] : node.areas().sessions.hosts())
        host->input().type("stream please", host->terminal(), kit::ClearsFirst::No);
    });
    if (!waitOnNode([&] { return everyScreenShows("stream-line"); }, 300)) {
      state.SkipWithError("not every session streamed");
      break;
    }

    // All of them stream: 20 s of probing, memory and threads sampled each second. A bare
    // actor of this process with nothing to do is probed beside the node's: what the
    // machine's load alone costs.
    base::SerialExecutor bare{"bare", clock};
    LagProbe bareProbe(bare);
    LagProbe probe(node.executor());
    double peakMiB = 0;
    int peakThreads = 0;
    for (int second = 0; second < 20; ++second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      peakMiB = std::max(peakMiB, residentMiB("self"));
      peakThreads = std::max(peakThreads, threadCount());
    }
    const std::vector<double> lag = probe.finish(node.executor());
    const std::vector<double> bareLag = bareProbe.finish(bare);
    const bool stillStreaming = onNode([&] {
      for (const auto& [id, host] : node.areas().sessions.hosts()) {
        bool last = false;
        for (const std::string& line : host->terminalScreen().lines)
          last = last || line.find("stream-line 399") != std::string::npos;
        if (last) return false;
      }
      return true;
    });
    double cliMiB = 0;
    onNode([&] {
      for (const auto& [id, host] : node.areas().sessions.hosts())
        if (host->terminal() && host->terminal()->pid() > 0)
          cliMiB += residentMiB(std::to_string(host->terminal()->pid()));
    });
    cliMiB /= count;

    const double perSession = (peakMiB - idleMiB) / count;
    state.counters["sessions"] = count;
    state.counters["still_streaming"] = stillStreaming ? 1 : 0;
    state.counters["node_mib_per_session"] = perSession;
    state.counters["cli_mib_per_session"] = cliMiB;
    state.counters["node_to_cli"] = ratio(perSession, cliMiB);
    state.counters["threads_idle"] = idleThreads;
    // Less the bare actor's thread and its probe's.
    peakThreads -= 2;
    state.counters["threads_streaming"] = peakThreads;
    state.counters["threads_per_session"] = static_cast<double>(peakThreads - idleThreads) / count;
    const double p99 = percentile(lag, 0.99);
    state.counters["lag_idle_p99_ms"] = percentile(idleLag, 0.99);
    state.counters["lag_p50_ms"] = percentile(lag, 0.5);
    state.counters["lag_p99_ms"] = p99;
    state.counters["lag_max_ms"] = percentile(lag, 1.0);
    state.counters["lag_ratio"] = ratio(p99, percentile(idleLag, 0.99));
    state.counters["lag_bare_p99_ms"] = percentile(bareLag, 0.99);
    state.counters["lag_to_bare"] = ratio(p99, percentile(bareLag, 0.99));
  }
  base::blocking(node.executor(), node.stop());
}

// Reads one byte from the FIFO within 5 s; false when none came.
bool readOne(int fifo) {
  pollfd ready{fifo, POLLIN, 0};
  char byte;
  return ::poll(&ready, 1, 5000) == 1 && ::read(fifo, &byte, 1) == 1;
}

// Sends bytes until the program behind answers (it may still be setting its pty up), then
// drops what it echoed so far.
bool untilEchoed(int fifo, const std::function<void()>& send) {
  char buffer[256];
  for (int attempt = 0; attempt < 50; ++attempt) {
    send();
    pollfd ready{fifo, POLLIN, 0};
    if (::poll(&ready, 1, 100) == 1 && ::read(fifo, buffer, sizeof buffer) > 0) {
      while (::poll(&ready, 1, 100) == 1 && ::read(fifo, buffer, sizeof buffer) > 0) {
      }
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void Keystroke(benchmark::State& state) {
  test_support::TempFolder folder("varnel-keystroke-bench");
  const fs::path fastFifo = folder.path() / "fast", bareFifo = folder.path() / "bare";
  ::mkfifo(fastFifo.c_str(), 0600);
  ::mkfifo(bareFifo.c_str(), 0600);
  const int fastRead = ::open(fastFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int bareRead = ::open(bareFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const auto script = [](const fs::path& fifo) {
    return "stty raw -echo; exec cat > '" + fifo.string() + "'";
  };

  // The node's way: a hosted terminal, listed in the registry.
  kit::TerminalRig rig;
  auto terminal = kit::SessionTerminal::create(120, 40);
  const base::Uuid id = base::Uuid::random();
  if (terminal->start(rig.services(), id, kit::TerminalRig::shell(script(fastFifo))).isError()) {
    state.SkipWithError("terminal did not start");
    return;
  }
  kit::TerminalRegistry registry;
  registry.replace({{id, {terminal}}});

  // The baseline: a bare pty with the same program behind it.
  int master = -1;
  winsize size{40, 120, 0, 0};
  const pid_t bare = ::forkpty(&master, nullptr, nullptr, &size);
  if (bare == 0) {
    const std::string line = script(bareFifo);
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  const auto typeFast = [&] {
    const std::chrono::duration<double> sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    registry.input(id, "x", base::Date::fromSecondsSince1970(sinceEpoch.count()));
  };
  const auto typeBare = [&] { (void)!::write(master, "x", 1); };
  if (!untilEchoed(fastRead, typeFast) || !untilEchoed(bareRead, typeBare)) {
    state.SkipWithError("the program behind a pty did not answer");
  } else {
    std::vector<double> fast, bareTimes;
    bool lost = false;
    for (auto _ : state) {
      for (int i = 0; i < 2000 && !lost; ++i) {
        for (const bool viaRegistry : {true, false}) {
          const auto start = Steady::now();
          if (viaRegistry)
            typeFast();
          else
            typeBare();
          if (!readOne(viaRegistry ? fastRead : bareRead)) {
            lost = true;
            break;
          }
          (viaRegistry ? fast : bareTimes)
              .push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // typing, not a flood
        }
      }
    }
    if (lost) state.SkipWithError("a keystroke never arrived");
    for (const auto& [name, samples] : {std::pair{"fast", &fast}, std::pair{"bare", &bareTimes}}) {
      state.counters[std::string(name) + "_p50_us"] = percentile(*samples, 0.5);
      state.counters[std::string(name) + "_p99_us"] = percentile(*samples, 0.99);
    }
    state.counters["ratio_p99"] = ratio(percentile(fast, 0.99), percentile(bareTimes, 0.99));
  }
  terminal->terminate(std::chrono::milliseconds(0));
  registry.replace({});
  ::kill(bare, SIGKILL);
  ::waitpid(bare, nullptr, 0);
  ::close(master);
  ::close(fastRead);
  ::close(bareRead);
}

BENCHMARK(HostedSessions)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(Keystroke)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // --sessions=N: fewer real CLIs where twenty do not fit.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sessions=", 11) == 0)
      sessionCount = std::max(1, std::atoi(argv[i] + 11));
    else
      rest.push_back(argv[i]);
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
