// terminal_bench: terminals end to end, each beside a fair baseline in the same run.
//
// - PtyRead_Reactor vs PtyRead_BareCat: `cat` of a 16 MB file through a pty, read by our
//   Pty on an IoReactor into an OutputLog (the terminal's read path, no screen), and by a
//   bare blocking read loop. Counters: bytes per second, and CPU seconds per GB and
//   context switches per MB of the whole process (the reactor thread for ours, the reading
//   thread for the bare loop).
// - Terminal_NoClients vs Terminal_Clients/10 vs Terminal_OneStalled: a Terminal (reactor,
//   screen fed off the reactor) running the same `cat`, with no client, with ten WebSocket
//   clients on loopback that read everything, and with nine reading and one that never
//   reads. Rate: bytes per second each reading client received (the terminal's read rate
//   without clients). Counter rss_growth_mb: peak resident growth during the run.
//   These five run ten times each, interleaved, and report median, spread and maximum:
//   compare the medians (rss_growth_mb: the maximum).
// - ScreenFeed vs ScreenFeed_Tmux (/0 the recorded agent CLI streams, /1 a `yes` flood,
//   /2 a `seq` flood): the bytes fed into a 120x40 HeadlessScreen in 32 KiB slices (as the
//   terminal's feeder does), and the same bytes written into a 120x40 tmux pane (until tmux
//   has drawn them all); Memcpy as yardstick.
// - IdleWakeups/0 vs /50: context switches per second of the whole process with no
//   terminal and with 50 idle `cat` terminals (counter wakeups_per_second), and the
//   threads of the process (counter threads).
// - ScreenMemory: heap bytes per 120x40 screen holding its 500 lines of history.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/loopback_client.h"
#include "base/testing/process_probe.h"
#include "base/uuid.h"
#include "http/http_connection.h"
#include "http/http_server.h"
#include "http/server_websocket.h"
#include "http/websocket.h"
#include "node/kit/terminal/headless_screen.h"
#include "node/kit/terminal/output_log.h"
#include "node/kit/terminal/terminal.h"
#include "node/kit/terminal/terminal_test_support.h"
#include "platform/process/process_spawner.h"
#include "platform/pty/pty.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using varnel::kit::Terminal;
using varnel::kit::TerminalRig;

constexpr int kLines = 160000;

const fs::path& bigFile() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / ("varnel-bench-" + std::to_string(getpid()));
    std::ofstream out(p, std::ios::binary);
    std::string line;
    for (int i = 0; i < 100; ++i) line += static_cast<char>('a' + i % 26);
    line += "\n";
    for (int i = 0; i < kLines; ++i) out << line;  // about 16 MB
    return p;
  }();
  return path;
}

// The terminal turns each line feed into CR LF: that many bytes arrive.
std::size_t expectedBytes() { return fs::file_size(bigFile()) + kLines; }

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Context switches of every thread of this process so far.
std::size_t contextSwitches() {
  std::size_t total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stoul(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// The pty's rate varies by a third between runs on one machine (where the scheduler puts the
// child and the reader), so the benchmarks compared with each other run ten times each,
// interleaved in random order (see main), and are compared by their medians; the memory
// counter is the largest of the ten.
void comparedByMedian(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(10);
  b->ReportAggregatesOnly(true);
  b->ComputeStatistics("max", [](const std::vector<double>& values) {
    return *std::max_element(values.begin(), values.end());
  });
}

void PtyRead_Reactor(benchmark::State& state) {
  auto spawner = MUST(varnel::platform::ProcessSpawner::create());
  auto reactor = varnel::http::IoReactor::create().releaseValue();
  std::size_t total = 0;
  const double cpuBefore = processCpuSeconds();
  const std::size_t switchesBefore = contextSwitches();
  for (auto _ : state) {
    auto pty = MUST(varnel::platform::Pty::start(
        *spawner, {.program = "/bin/cat", .arguments = {bigFile().string()}}));
    varnel::kit::OutputLog log(1 << 20);
    std::vector<char> buffer(64 << 10);
    std::promise<void> ended;
    std::uint64_t token = 0;
    reactor->post([&] {
      token = reactor->watch(pty->master(), EPOLLIN, [&](std::uint32_t) {
        // As the terminal reads, at most 64 KiB per readiness.
        const auto read = pty->readAvailable(buffer, 64 << 10, [&](std::string_view bytes) {
          log.append(bytes);
          return true;
        });
        if (read.ended) {
          reactor->unwatch(token);
          ended.set_value();
        }
      });
    });
    ended.get_future().wait();
    while (!pty->reap()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    total += log.end();
  }
  const double cpu = processCpuSeconds() - cpuBefore;
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["cpu_s_per_gb"] = cpu / (static_cast<double>(total) / 1e9);
  state.counters["switches_per_mb"] =
      static_cast<double>(contextSwitches() - switchesBefore) / (static_cast<double>(total) / 1e6);
}
BENCHMARK(PtyRead_Reactor)->Apply(comparedByMedian);

void PtyRead_BareCat(benchmark::State& state) {
  std::size_t total = 0;
  std::vector<char> buffer(65536);
  const double cpuBefore = processCpuSeconds();
  const std::size_t switchesBefore = contextSwitches();
  for (auto _ : state) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execl("/bin/cat", "cat", bigFile().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    while (true) {
      const ssize_t n = read(master, buffer.data(), buffer.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    close(master);
    waitpid(pid, nullptr, 0);
  }
  const double cpu = processCpuSeconds() - cpuBefore;
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["cpu_s_per_gb"] = cpu / (static_cast<double>(total) / 1e9);
  state.counters["switches_per_mb"] =
      static_cast<double>(contextSwitches() - switchesBefore) / (static_cast<double>(total) / 1e6);
}
BENCHMARK(PtyRead_BareCat)->Apply(comparedByMedian);

// A loopback WebSocket client that counts the terminal bytes it receives on a thread of
// its own (or never reads, with a small receive buffer: a stalled client).
struct BenchClient {
  std::shared_ptr<varnel::http::WebSocket> socket;
  std::atomic<std::size_t> bytes{0};
  std::thread reader;

  void start() {
    reader = std::thread([this] {
      while (auto message = socket->receive()) bytes += message->data.size() - 16;
    });
  }
  ~BenchClient() {
    if (socket) socket->close();
    if (reader.joinable()) reader.join();
  }
};

// A server whose WebSockets forward their low watermark to the terminal they follow.
struct FanoutRig {
  std::mutex lock;
  std::vector<std::shared_ptr<varnel::http::ServerWebSocket>> sockets;
  std::vector<varnel::base::Uuid> ids;
  std::weak_ptr<Terminal> terminal;
  static varnel::http::HTTPServer::Options options() {
    varnel::http::HTTPServer::Options options;
    options.limits.sendBuffer = 256 << 10;  // what a client does not take waits in our queue
    return options;
  }
  varnel::http::HTTPServer server{
      options(), [this](std::shared_ptr<varnel::http::HTTPConnection> connection,
                 varnel::http::HTTPServer::Request request) {
        std::lock_guard guard(lock);
        const std::size_t index = sockets.size();
        ids.push_back(varnel::base::Uuid::random());
        auto socket = varnel::http::ServerWebSocket::accept(
            *connection, request,
            {.onMessage = {}, .onClose = {}, .onLowWatermark = [this, index] {
               std::shared_ptr<Terminal> followed;
               varnel::base::Uuid id;
               {
                 std::lock_guard guard(lock);
                 followed = terminal.lock();
                 id = ids[index];
               }
               if (followed) followed->clientDrained(id);
             }});
        socket->setWatermarks(Terminal::clientHighWatermark, Terminal::clientLowWatermark);
        sockets.push_back(socket);
      }};
  std::uint16_t port = server.start().value();
};

// `clients` reading clients (and `stalled` that never read) follow a terminal that cats
// the big file; the time runs until every reading client has every byte.
void runFanout(benchmark::State& state, int clients, int stalled) {
  FanoutRig fanout;
  TerminalRig rig(fanout.server.reactor());
  std::size_t total = 0;
  std::size_t peakGrowth = 0;
  std::size_t snapshots = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t rssBefore = varnel::test_support::residentBytes();
    auto terminal = Terminal::create(rig.services(), {.id = varnel::base::Uuid::random()}, {});
    {
      std::lock_guard guard(fanout.lock);
      fanout.terminal = terminal;
      fanout.sockets.clear();
      fanout.ids.clear();
    }
    std::vector<std::unique_ptr<BenchClient>> readers;
    std::vector<int> stalledFds;
    for (int i = 0; i < clients; ++i) {
      readers.push_back(std::make_unique<BenchClient>());
      readers.back()->socket =
          varnel::http::WebSocket::connect("127.0.0.1", fanout.port, "/ws", {}, 5).releaseValue();
    }
    for (int i = 0; i < stalled; ++i) {
      const int fd = varnel::test_support::connectLoopback(fanout.port, 4096);
      const std::string upgrade =
          "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
      send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
      stalledFds.push_back(fd);
    }
    waitUntil([&] {
      std::lock_guard guard(fanout.lock);
      return fanout.sockets.size() == static_cast<std::size_t>(clients + stalled);
    });
    {
      std::lock_guard guard(fanout.lock);
      for (std::size_t i = 0; i < fanout.sockets.size(); ++i)
        terminal->subscribe(fanout.ids[i], fanout.sockets[i]);
    }
    for (auto& reader : readers) reader->start();
    state.ResumeTiming();

    terminal->start({.program = "/bin/cat", .arguments = {bigFile().string()}});
    const std::size_t expected = expectedBytes();
    waitUntil([&] {
      // One reading: two could straddle a drop below the start and wrap around.
      const std::size_t resident = varnel::test_support::residentBytes();
      peakGrowth = std::max(peakGrowth, resident - std::min(resident, rssBefore));
      if (clients == 0) return terminal->stats().read >= expected;
      for (auto& reader : readers)
        if (reader->bytes.load() < expected) return false;
      return true;
    });
    total += expected;
    snapshots += terminal->stats().snapshotsSent;

    state.PauseTiming();
    readers.clear();
    for (int fd : stalledFds) close(fd);
    terminal.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["rss_growth_mb"] = static_cast<double>(peakGrowth) / (1 << 20);
  // Clients cut loose (a snapshot instead of the bytes they missed): a reading client that
  // was never catches up, and its run waits out the deadline.
  state.counters["snapshots"] = static_cast<double>(snapshots);
}

void Terminal_NoClients(benchmark::State& state) { runFanout(state, 0, 0); }
BENCHMARK(Terminal_NoClients)->Apply(comparedByMedian);

void Terminal_Clients(benchmark::State& state) {
  runFanout(state, static_cast<int>(state.range(0)), 0);
}
BENCHMARK(Terminal_Clients)->Arg(10)->Apply(comparedByMedian);

void Terminal_OneStalled(benchmark::State& state) { runFanout(state, 9, 1); }
BENCHMARK(Terminal_OneStalled)->Apply(comparedByMedian);

std::string recorded() {
  std::string all;
  const fs::path raw = fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code" / "raw";
  for (const auto& entry : fs::directory_iterator(raw)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

// The bytes the screen benchmarks feed: /0 the recorded agent CLI streams, /1 a `yes` flood
// (3 MB of "y"), /2 a `seq` flood (numbered lines, about 3.3 MB), as the pty delivers them.
std::string screenBytes(std::int64_t kind) {
  if (kind == 0) return recorded();
  std::string out;
  for (int i = 0; out.size() < 3'000'000; ++i) out += kind == 1 ? "y\r\n" : std::to_string(i) + "\r\n";
  return out;
}

void ScreenFeed(benchmark::State& state) {
  const std::string bytes = screenBytes(state.range(0));
  for (auto _ : state) {
    varnel::kit::HeadlessScreen screen(120, 40);
    // In the slices the terminal's feeder uses.
    for (std::size_t at = 0; at < bytes.size(); at += 32768) {
      screen.feed(std::string_view(bytes).substr(at, 32768));
    }
    benchmark::DoNotOptimize(screen.generation());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(ScreenFeed)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// tmux draws the same bytes in a pane of the same size: the time from starting `cat` in
// the pane until tmux has taken all of it (the pane's command signals when cat is done,
// and tmux reads a pane's output only as fast as it parses it).
void ScreenFeed_Tmux(benchmark::State& state) {
  if (runCommand("command -v tmux").empty()) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  const fs::path file = fs::temp_directory_path() / ("varnel-bench-rec-" + std::to_string(getpid()));
  const std::string bytes = screenBytes(state.range(0));
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string socket = "varnel-bench-" + std::to_string(getpid());
  runCommand("tmux -L " + socket + " -f /dev/null new-session -d -x 120 -y 40 'sleep 600'");
  for (auto _ : state) {
    runCommand("tmux -L " + socket + " respawn-pane -k 'stty raw -echo; cat " + file.string() +
               "; tmux -L " + socket + " wait-for -S fed; sleep 600'");
    runCommand("tmux -L " + socket + " wait-for fed");
  }
  runCommand("tmux -L " + socket + " kill-server");
  fs::remove(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(ScreenFeed_Tmux)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void Memcpy(benchmark::State& state) {
  const std::string bytes = recorded();
  std::string copy(bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond);

void IdleWakeups(benchmark::State& state) {
  TerminalRig rig;
  std::vector<std::shared_ptr<Terminal>> terminals;
  for (int i = 0; i < state.range(0); ++i) {
    terminals.push_back(Terminal::create(rig.services(), {}, {}));
    terminals.back()->start({.program = "/bin/cat"});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle the starts
  double perSecond = 0;
  for (auto _ : state) {
    const std::size_t before = contextSwitches();
    const auto start = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    // The bench thread's own sleep is one switch.
    perSecond = static_cast<double>(contextSwitches() - before - 1) / seconds;
  }
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++threads;
  state.counters["wakeups_per_second"] = perSecond;
  state.counters["threads"] = static_cast<double>(threads);
  terminals.clear();
}
BENCHMARK(IdleWakeups)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void ScreenMemory(benchmark::State& state) {
  constexpr int kScreens = 20;
  std::string lines;
  for (int i = 0; i < 1000; ++i)
    lines += std::string(119, static_cast<char>('a' + i % 26)) + "\r\n";
  double perScreen = 0;
  for (auto _ : state) {
    const auto before = mallinfo2().uordblks;
    std::vector<std::unique_ptr<varnel::kit::HeadlessScreen>> screens;
    for (int i = 0; i < kScreens; ++i) {
      screens.push_back(std::make_unique<varnel::kit::HeadlessScreen>(120, 40));
      screens.back()->feed(lines);
    }
    const auto after = mallinfo2().uordblks;
    perScreen = static_cast<double>(after - before) / kScreens;
  }
  state.counters["bytes_per_screen"] = perScreen;
}
BENCHMARK(ScreenMemory)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Interleaved unless the command line says otherwise (a later flag wins).
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ignored;
  fs::remove(bigFile(), ignored);
  return 0;
}
