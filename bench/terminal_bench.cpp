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
//   reads. The terminal reads its pty on a reactor of its own and the HTTP server's reactor
//   writes to the clients, as in the node; Terminal_Clients/10/1 puts both on the server's
//   reactor (one thread reads the pty and writes every client). Rate: bytes per second each
//   reading client received (the terminal's read rate without clients). Counters: rss_growth_mb, peak resident growth during the run;
//   cpu_ms_per_mb, the CPU of the serving threads (all but the clients' readers and the
//   thread that waits) per MB each client got (with the screen's feeding); frames_per_mb,
//   the messages per MB a client got.
// - Relay_WsClients/10: the yardstick for the fan-out, a Node.js relay of the same pty
//   output to ten such clients with the npm `ws` package (see bench/ws_relay.js); the same
//   counters, its CPU being the relay's and `script`'s.
//   These seven run ten times each, interleaved, and report median, spread and maximum:
//   compare the medians (rss_growth_mb: the maximum).
// - Fanout_Rounds: the ratios of the above from rounds taken in turn, each round the
//   terminal alone, with ten clients in the node's layout or ten on one reactor, alone, the
//   other of those two, alone, and the relay; per-round ratios (rate of ten clients to the
//   alone runs either side, the two alone runs to each other, CPU each client adds per MB,
//   CPU per MB to the relay's), where each thread's time went (the pty reader's CPU, waits
//   and preemptions, `cat`'s time on a CPU, waiting for one and asleep, the writer's and the
//   clients' CPU and wake-ups), as medians with their spread, on stderr.
// - HeadlessFeed vs HeadlessFeed_Tmux (/0 the recorded agent CLI streams, /1 a `yes` flood,
//   /2 a `seq` flood): the bytes fed into a 120x40 HeadlessScreen in 32 KiB slices (as the
//   terminal's feeder does), and the same bytes written into a 120x40 pane of a tmux server
//   started once (each run less a paired run of an empty file: no process start-up in the
//   figure); Memcpy as yardstick.
// - IdleWakeups/0 vs /50: context switches per second of the whole process with no
//   terminal and with 50 idle `cat` terminals (counter wakeups_per_second), and the
//   threads of the process (counter threads).
// - ScreenMemory: heap bytes per 120x40 screen holding its 500 lines of history.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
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
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/interleaved.h"
#include "base/testing/loopback_client.h"
#include "base/testing/peer_process.h"
#include "base/testing/process_probe.h"
#include "base/uuid.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/server/server_websocket.h"
#include "http/websocket/websocket.h"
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

// The 16 MB file the pty benchmarks cat: made once by main before anything is timed (never by
// a child, nor inside a timing), removed at exit.
fs::path gBigFile;

void makeBigFile() {
  gBigFile = fs::temp_directory_path() / ("varnel-bench-" + std::to_string(getpid()));
  std::ofstream out(gBigFile, std::ios::binary);
  std::string line;
  for (int i = 0; i < 100; ++i) line += static_cast<char>('a' + i % 26);
  line += "\n";
  for (int i = 0; i < kLines; ++i) out << line;  // about 16 MB
}

const fs::path& bigFile() { return gBigFile; }

// The terminal turns each line feed into CR LF: that many bytes arrive.
std::size_t expectedBytes() { return fs::file_size(bigFile()) + kLines; }

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Looks every millisecond: a run takes most of a second, and looking more often is CPU this
// process takes from the terminal it measures (a fifth of a core at 200 µs on this machine).
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
void repeatedTenTimes(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(10);
  b->ReportAggregatesOnly(true);
  b->ComputeStatistics("max", [](const std::vector<double>& values) {
    return *std::max_element(values.begin(), values.end());
  });
}
void comparedByMedian(benchmark::internal::Benchmark* b) { b->Apply(repeatedTenTimes)->UseRealTime(); }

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
  const std::string path = bigFile().string();
  for (auto _ : state) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execl("/bin/cat", "cat", path.c_str(), static_cast<char*>(nullptr));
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
  std::atomic<std::size_t> messages{0};
  std::atomic<pid_t> thread{0};  // the reader's thread id, to leave its CPU out
  std::thread reader;

  void start() {
    reader = std::thread([this] {
      pthread_setname_np(pthread_self(), "bench-client");  // told apart in a profile
      thread = varnel::bench::threadId();
      while (auto message = socket->receive()) {
        bytes += message->data.size() - 16;
        ++messages;
      }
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

// What one run of a terminal (or the relay) to its clients took.
struct FanoutRun {
  double seconds = 0;      // from the start of the program until every reading client had every byte
  double cpuNs = 0;        // of the serving side (see the benchmarks)
  std::size_t bytes = 0;   // the terminal's output (what each reading client got)
  double frames = 0;       // messages each reading client got
  std::size_t snapshots = 0;
  std::size_t peakGrowth = 0;  // resident bytes
  bool complete = true;    // every reading client got every byte
  // Of cpuNs: the thread reading the pty (the terminal's reactor) and, when that is another
  // thread, the HTTP server's reactor writing to the clients.
  double readerNs = 0;
  double writerNs = 0;
  // Of the pty's reader: the time it waited runnable for a CPU, and the times it was put on
  // one (about one per wake-up).
  double readerWaitNs = 0;
  double readerSlices = 0;
  double readerPreempted = 0;  // of those slices, the times it was taken off a CPU while runnable
  double writerSlices = 0;   // the times the HTTP server's reactor was put on a CPU
  // The reading clients' threads together (not in cpuNs): on a shared machine they take
  // cores from the terminal as the serving threads do.
  double clientsNs = 0;
  double clientsSlices = 0;
  double programWaitNs = 0;  // the same wait of the program writing to the pty (`cat`)
  double programNs = 0;      // and its time on a CPU (its writes through the line discipline)
  // and the time it slept (its pty full: the reader behind), up to its last reading.
  double programSleptNs = 0;
  // From the terminal's read of its last byte until every reading client had every byte.
  double tailSeconds = 0;
  double msPerMb(double ns) const { return ns / 1e6 / (static_cast<double>(bytes) / 1e6); }
  double mbPerSecond() const { return static_cast<double>(bytes) / 1e6 / seconds; }
  double cpuMsPerMb() const { return cpuNs / 1e6 / (static_cast<double>(bytes) / 1e6); }
};

// `clients` reading clients (and `stalled` that never read) follow a terminal that cats
// the big file; the time runs until every reading client has every byte. The terminal runs
// on `rig`'s reactor: the node's own (as the node runs its terminals: on a reactor of their
// own, beside the HTTP server's, which writes to the clients), or the server's (both on one
// thread).
// The id of the thread a reactor runs on.
pid_t reactorThread(varnel::http::IoReactor& reactor) {
  std::promise<pid_t> thread;
  reactor.post([&thread] { thread.set_value(varnel::bench::threadId()); });
  return thread.get_future().get();
}

// A thread's line of the scheduler's statistics: time on a CPU, time runnable but waiting
// for one (both in ns), and the times it was put on a CPU.
struct ThreadSched {
  double ran = 0;
  double waited = 0;
  double slices = 0;
};
ThreadSched threadSched(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/schedstat");
  ThreadSched sched;
  stat >> sched.ran >> sched.waited >> sched.slices;
  return sched;
}

// The times a thread of this process was taken off a CPU while it could still run.
double involuntarySwitches(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("nonvoluntary_ctxt_switches:")) return std::stod(line.substr(line.find(':') + 1));
  return 0;
}

// The clients' reading threads together.
ThreadSched clientsSched(const std::vector<std::unique_ptr<BenchClient>>& clients) {
  ThreadSched sum;
  for (const auto& client : clients) {
    if (client->thread.load() == 0) continue;
    const ThreadSched one = threadSched(client->thread.load());
    sum.ran += one.ran;
    sum.waited += one.waited;
    sum.slices += one.slices;
  }
  return sum;
}

FanoutRun fanoutOnce(FanoutRig& fanout, TerminalRig& rig, int clients, int stalled) {
  FanoutRun run;
  const pid_t reader = reactorThread(rig.reactor);
  const pid_t writer = &rig.reactor == fanout.server.reactor() ? 0 : reactorThread(*fanout.server.reactor());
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
  // The server's CPU: every thread of the process but this one (which waits and samples)
  // and the clients' readers.
  std::vector<pid_t> notServer{varnel::bench::threadId()};
  for (auto& reader : readers) {
    waitUntil([&] { return reader->thread.load() != 0; });
    notServer.push_back(reader->thread.load());
  }
  const double cpuBefore = varnel::bench::cpuNanoseconds(0, notServer);
  const ThreadSched readerBefore = threadSched(reader);
  const double preemptedBefore = involuntarySwitches(reader);
  const ThreadSched writerBefore = writer != 0 ? threadSched(writer) : ThreadSched{};
  const ThreadSched clientsBefore = clientsSched(readers);
  const auto start = Steady::now();

  terminal->start({.program = "/bin/cat", .arguments = {bigFile().string()}});
  const std::size_t expected = expectedBytes();
  // A reading client cut loose (it fell a log behind and got a snapshot instead) never
  // has every byte: such a run ends once the output is all read and no client has moved
  // for a quarter of a second, and shows in the snapshots counter.
  std::size_t lastReceived = 0;
  auto lastMove = Steady::now();
  std::optional<Steady::time_point> allRead;
  const bool ended = waitUntil([&] {
    // One reading: two could straddle a drop below the start and wrap around.
    const std::size_t resident = varnel::test_support::residentBytes();
    run.peakGrowth = std::max(run.peakGrowth, resident - std::min(resident, rssBefore));
    // The program's last reading (it is gone once it ends).
    if (const auto child = terminal->pid()) {
      std::ifstream stat("/proc/" + std::to_string(*child) + "/schedstat");
      double ran = 0, waited = 0;
      if (stat >> ran >> waited) {
        run.programNs = ran;
        run.programWaitNs = waited;
        const double since = std::chrono::duration<double, std::nano>(Steady::now() - start).count();
        run.programSleptNs = std::max(0.0, since - ran - waited);
      }
    }
    const auto stats = terminal->stats();
    if (clients == 0) return stats.read >= expected;
    if (stats.read >= expected && !allRead) allRead = Steady::now();
    bool all = true;
    std::size_t received = 0;
    for (auto& reader : readers) {
      received += reader->bytes.load();
      all = all && reader->bytes.load() >= expected;
    }
    if (all) return true;
    if (received != lastReceived) {
      lastReceived = received;
      lastMove = Steady::now();
    }
    return stats.snapshotsSent > 0 && stats.read >= expected &&
           Steady::now() - lastMove > std::chrono::milliseconds(250);
  });
  run.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  if (allRead) run.tailSeconds = std::chrono::duration<double>(Steady::now() - *allRead).count();
  run.cpuNs = varnel::bench::cpuNanoseconds(0, notServer) - cpuBefore;
  const ThreadSched readerAfter = threadSched(reader);
  run.readerNs = readerAfter.ran - readerBefore.ran;
  run.readerWaitNs = readerAfter.waited - readerBefore.waited;
  run.readerSlices = readerAfter.slices - readerBefore.slices;
  run.readerPreempted = involuntarySwitches(reader) - preemptedBefore;
  if (writer != 0) {
    const ThreadSched writerAfter = threadSched(writer);
    run.writerNs = writerAfter.ran - writerBefore.ran;
    run.writerSlices = writerAfter.slices - writerBefore.slices;
  }
  const ThreadSched clientsAfter = clientsSched(readers);
  run.clientsNs = clientsAfter.ran - clientsBefore.ran;
  run.clientsSlices = clientsAfter.slices - clientsBefore.slices;
  for (auto& reader : readers) run.frames += static_cast<double>(reader->messages.load()) / clients;
  run.bytes = expected;
  run.snapshots = terminal->stats().snapshotsSent;
  run.complete = ended && run.snapshots == 0;
  readers.clear();
  for (int fd : stalledFds) close(fd);
  terminal.reset();
  return run;
}

void runFanout(benchmark::State& state, int clients, int stalled, bool sharedReactor = false) {
  FanoutRig fanout;
  TerminalRig rig(sharedReactor ? fanout.server.reactor() : nullptr);
  std::size_t total = 0;
  std::size_t peakGrowth = 0;
  std::size_t snapshots = 0;
  double serverCpu = 0;  // ns
  double frames = 0;     // messages each reading client got
  for (auto _ : state) {
    const FanoutRun run = fanoutOnce(fanout, rig, clients, stalled);
    state.SetIterationTime(run.seconds);
    serverCpu += run.cpuNs;
    frames += run.frames;
    total += run.bytes;
    snapshots += run.snapshots;
    peakGrowth = std::max(peakGrowth, run.peakGrowth);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["cpu_ms_per_mb"] = serverCpu / 1e6 / (static_cast<double>(total) / 1e6);
  if (clients > 0) state.counters["frames_per_mb"] = frames / (static_cast<double>(total) / 1e6);
  state.counters["rss_growth_mb"] = static_cast<double>(peakGrowth) / (1 << 20);
  // Clients cut loose (a snapshot instead of the bytes they missed): a run with one ends
  // without every byte at every client (see above); its time is then not a fair figure.
  state.counters["snapshots"] = static_cast<double>(snapshots);
}

// Timed by the run itself: from the program's start until the last client has every byte.
void fannedOut(benchmark::internal::Benchmark* b) { b->Apply(repeatedTenTimes)->UseManualTime(); }

void Terminal_NoClients(benchmark::State& state) { runFanout(state, 0, 0); }
BENCHMARK(Terminal_NoClients)->Apply(fannedOut);

// /10/0: the terminal on a reactor of its own, as in the node; /10/1: on the HTTP server's.
void Terminal_Clients(benchmark::State& state) {
  runFanout(state, static_cast<int>(state.range(0)), 0, state.range(1) != 0);
}
BENCHMARK(Terminal_Clients)->Args({10, 0})->Args({10, 1})->Apply(fannedOut);

void Terminal_OneStalled(benchmark::State& state) { runFanout(state, 9, 1); }
BENCHMARK(Terminal_OneStalled)->Apply(fannedOut);

std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The yardstick: the same file through a pty to the same ten clients, relayed by a Node.js
// program with the npm `ws` package (bench/ws_relay.js: `script` gives the pty, each chunk
// goes to every client as one message). Rate as for the terminal; cpu_ms_per_mb counts the
// relay's process and `script` (not `cat`), as the terminal's counts the node's threads.
// Empty without `node`, `script` or the package (scripts/install-test-node-modules.sh).
std::string relayCommand(int clients) {
  const std::string modules = runCommand(std::string(VARNEL_SOURCE_DIR) + "/scripts/install-test-node-modules.sh 2>/dev/null");
  if (modules.empty() || runCommand("command -v node script").empty()) return {};
  return "env NODE_PATH=" + modules.substr(0, modules.find('\n')) + " node " + VARNEL_SOURCE_DIR +
         "/bench/ws_relay.js " + bigFile().string() + " " + std::to_string(clients);
}

// One relay run; nothing when the relay did not start.
std::optional<FanoutRun> relayOnce(const std::string& command, int clients) {
  FanoutRun run;
  varnel::test_support::PeerProcess relay(command);
  const auto listening = relay.readLine();  // "<port> <pid>"
  if (!listening || listening->find(' ') == std::string::npos) return std::nullopt;
  const auto port = static_cast<std::uint16_t>(std::stoi(*listening));
  const auto pid = static_cast<pid_t>(std::stoi(listening->substr(listening->find(' ') + 1)));
  std::vector<std::unique_ptr<BenchClient>> readers;
  for (int i = 0; i < clients; ++i) {
    readers.push_back(std::make_unique<BenchClient>());
    readers.back()->socket =
        varnel::http::WebSocket::connect("127.0.0.1", port, "/ws", {}, 5).releaseValue();
    readers.back()->start();
  }
  for (auto& reader : readers) waitUntil([&] { return reader->thread.load() != 0; });
  const ThreadSched clientsBefore = clientsSched(readers);
  const double cpuBefore = varnel::bench::cpuNanoseconds(pid);
  const auto start = Steady::now();

  // The relay starts once it has every client, and answers with script's pid.
  ::kill(pid, SIGUSR2);
  const auto started = relay.readLine();
  const pid_t script = started ? static_cast<pid_t>(std::stoi(*started)) : 0;
  const std::size_t expected = expectedBytes();
  double scriptCpu = 0;  // its last reading: it is gone once cat ends
  run.complete = waitUntil([&] {
    if (script > 0) scriptCpu = std::max(scriptCpu, varnel::bench::cpuNanoseconds(script));
    for (auto& reader : readers)
      if (reader->bytes.load() < expected) return false;
    return true;
  });
  run.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  run.cpuNs = varnel::bench::cpuNanoseconds(pid) - cpuBefore + scriptCpu;
  const ThreadSched clientsAfter = clientsSched(readers);
  run.clientsNs = clientsAfter.ran - clientsBefore.ran;
  run.clientsSlices = clientsAfter.slices - clientsBefore.slices;
  for (auto& reader : readers) run.frames += static_cast<double>(reader->messages.load()) / clients;
  run.bytes = expected;
  readers.clear();
  relay.end();
  return run;
}

void Relay_WsClients(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const std::string command = relayCommand(clients);
  if (command.empty()) {
    state.SkipWithError("node, script or the ws package is missing");
    return;
  }
  std::size_t total = 0;
  double relayCpu = 0;  // ns
  double frames = 0;    // messages each client got
  for (auto _ : state) {
    const auto run = relayOnce(command, clients);
    if (!run) {
      state.SkipWithError("the relay did not start");
      return;
    }
    if (!run->complete) state.SkipWithError("the clients did not get every byte");
    state.SetIterationTime(run->seconds);
    relayCpu += run->cpuNs;
    frames += run->frames;
    total += run->bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["cpu_ms_per_mb"] = relayCpu / 1e6 / (static_cast<double>(total) / 1e6);
  state.counters["frames_per_mb"] = frames / (static_cast<double>(total) / 1e6);
}
BENCHMARK(Relay_WsClients)->Arg(10)->Apply(fannedOut);

// The fan-out's ratios from rounds taken in turn, so that load arriving or leaving lands on
// every contender. The pty's rate is set by how soon its reader and `cat` get a CPU after
// each wake-up (a few KiB per wake-up), so on a shared machine one run's rate moves by a
// factor of two or more from the next; each contender with clients is therefore run between
// two runs of the terminal with no client ("alone") and compared with their mean rate, which
// cancels load that rises or falls steadily across the three. A round: alone, ten reading
// clients in the node's layout ("ten") or ten on one shared reactor ("ten_shared"; the two
// swap places each round), alone, the other of the two, alone, and the `ws` relay
// ("relay"). The ratio of the first two alone runs ("alone_to_alone_rate") is what the load
// alone moves a ratio over the same span: a ratio of ten to alone is only as good as that
// one's spread.
// Figures per round: each one's rate (MB/s each client got) and CPU per MB (alone: the mean
// of its runs), the rate of ten clients to the alone runs around it ("ten_to_alone_rate";
// goal at least 0.95), the CPU each client adds per MB ("per_client_cpu_ms": ten's less
// alone's, so the noise of two runs), the same read off the threads of the node's layout
// ("ten_writer_..." on the server's reactor, "ten_reader_added_..." on the terminal's), the
// CPU per MB of ten clients to the relay's ("ten_to_relay_cpu"), and, of the pty's reader
// and of `cat`, the time they waited runnable for a CPU per MB ("..._reader_wait_ms_per_mb",
// "..._cat_wait_ms_per_mb") and the reader's wake-ups per MB. Where the rest goes, per MB:
// the reader's CPU and the times it was preempted ("..._reader_cpu_ms_per_mb",
// "..._reader_preempted_per_mb"), the serving threads' CPU that is neither the reader nor
// the writer ("..._rest_cpu_ms_per_mb": the screen's feeder), `cat`'s time on a CPU and
// asleep ("..._cat_cpu_ms_per_mb": its writes through the line discipline;
// "..._cat_slept_ms_per_mb": its pty full), the clients' threads' CPU and wake-ups
// ("..._clients_..."; the relay's clients too), the writer's wake-ups
// ("ten_writer_wakeups_per_mb"), and the time from the terminal's last read until every
// client had every byte ("..._tail_ms"). Medians with the spread of the rounds, printed on
// stderr.
void Fanout_Rounds(benchmark::State& state) {
  constexpr int kClients = 10;
  const int rounds = static_cast<int>(state.range(0));
  const std::string relay = relayCommand(kClients);
  varnel::bench::Rounds figures;
  bool incomplete = false;
  const auto terminalRun = [&](const std::string& name) {
    FanoutRig fanout;
    TerminalRig rig(name == "ten_shared" ? fanout.server.reactor() : nullptr);
    FanoutRun run = fanoutOnce(fanout, rig, name == "alone" ? 0 : kClients, 0);
    incomplete = incomplete || !run.complete;
    return run;
  };
  // The figures every terminal run gives; alone's are the mean of its runs.
  const auto addTerminal = [&](const std::string& name, const std::vector<const FanoutRun*>& runs) {
    const auto mean = [&](double (*of)(const FanoutRun&)) {
      double sum = 0;
      for (const FanoutRun* run : runs) sum += of(*run);
      return sum / static_cast<double>(runs.size());
    };
    figures.add(name + "_mb_per_s", mean([](const FanoutRun& run) { return run.mbPerSecond(); }));
    figures.add(name + "_cpu_ms_per_mb", mean([](const FanoutRun& run) { return run.cpuMsPerMb(); }));
    figures.add(name + "_reader_wait_ms_per_mb",
                mean([](const FanoutRun& run) { return run.msPerMb(run.readerWaitNs); }));
    figures.add(name + "_cat_wait_ms_per_mb",
                mean([](const FanoutRun& run) { return run.msPerMb(run.programWaitNs); }));
    figures.add(name + "_cat_cpu_ms_per_mb", mean([](const FanoutRun& run) { return run.msPerMb(run.programNs); }));
    figures.add(name + "_cat_slept_ms_per_mb",
                mean([](const FanoutRun& run) { return run.msPerMb(run.programSleptNs); }));
    figures.add(name + "_reader_wakeups_per_mb", mean([](const FanoutRun& run) {
                  return run.readerSlices / (static_cast<double>(run.bytes) / 1e6);
                }));
    figures.add(name + "_reader_preempted_per_mb", mean([](const FanoutRun& run) {
                  return run.readerPreempted / (static_cast<double>(run.bytes) / 1e6);
                }));
    figures.add(name + "_reader_cpu_ms_per_mb", mean([](const FanoutRun& run) { return run.msPerMb(run.readerNs); }));
    // What is neither the pty's reader nor the writer: the screen's feeder, mostly.
    figures.add(name + "_rest_cpu_ms_per_mb", mean([](const FanoutRun& run) {
                  return run.msPerMb(run.cpuNs - run.readerNs - run.writerNs);
                }));
    if (name == "alone") return;
    figures.add(name + "_clients_cpu_ms_per_mb", mean([](const FanoutRun& run) { return run.msPerMb(run.clientsNs); }));
    figures.add(name + "_clients_wakeups_per_mb", mean([](const FanoutRun& run) {
                  return run.clientsSlices / (static_cast<double>(run.bytes) / 1e6);
                }));
    figures.add(name + "_tail_ms", mean([](const FanoutRun& run) { return run.tailSeconds * 1e3; }));
    if (name != "ten") return;
    figures.add("ten_writer_wakeups_per_mb", mean([](const FanoutRun& run) {
                  return run.writerSlices / (static_cast<double>(run.bytes) / 1e6);
                }));
  };
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      const bool tenFirst = round % 2 == 0;
      std::vector<FanoutRun> alone;
      std::map<std::string, FanoutRun> got;
      alone.push_back(terminalRun("alone"));
      got[tenFirst ? "ten" : "ten_shared"] = terminalRun(tenFirst ? "ten" : "ten_shared");
      alone.push_back(terminalRun("alone"));
      got[tenFirst ? "ten_shared" : "ten"] = terminalRun(tenFirst ? "ten_shared" : "ten");
      alone.push_back(terminalRun("alone"));
      if (!relay.empty()) {
        if (auto run = relayOnce(relay, kClients)) {
          incomplete = incomplete || !run->complete;
          got["relay"] = *run;
        }
      }
      // The alone runs before and after each contender.
      const std::size_t tenAt = tenFirst ? 0 : 1;
      const std::map<std::string, std::pair<const FanoutRun*, const FanoutRun*>> around{
          {"ten", {&alone[tenAt], &alone[tenAt + 1]}}, {"ten_shared", {&alone[1 - tenAt], &alone[2 - tenAt]}}};
      figures.add("alone_to_alone_rate", alone[1].mbPerSecond() / alone[0].mbPerSecond());
      addTerminal("alone", {&alone[0], &alone[1], &alone[2]});
      addTerminal("ten", {&got["ten"]});
      addTerminal("ten_shared", {&got["ten_shared"]});
      if (got.contains("relay")) {
        figures.add("relay_mb_per_s", got["relay"].mbPerSecond());
        figures.add("relay_cpu_ms_per_mb", got["relay"].cpuMsPerMb());
        figures.add("relay_clients_cpu_ms_per_mb", got["relay"].msPerMb(got["relay"].clientsNs));
        figures.add("relay_clients_wakeups_per_mb",
                    got["relay"].clientsSlices / (static_cast<double>(got["relay"].bytes) / 1e6));
      }
      for (const auto& [name, sides] : around) {
        const FanoutRun& run = got[name];
        const auto [before, after] = sides;
        const double aloneRate = (before->mbPerSecond() + after->mbPerSecond()) / 2;
        const double aloneCpu = (before->cpuMsPerMb() + after->cpuMsPerMb()) / 2;
        figures.add(name + "_to_alone_rate", run.mbPerSecond() / aloneRate);
        figures.add(name + "_per_client_cpu_ms", (run.cpuMsPerMb() - aloneCpu) / kClients);
        if (got.contains("relay")) figures.add(name + "_to_relay_cpu", run.cpuMsPerMb() / got["relay"].cpuMsPerMb());
        if (name != "ten") continue;
        // Each client's share of the thread that writes to them, and what the clients add
        // to the thread that reads the pty (its hand-offs to the writer), per MB: from one
        // run's threads, not a difference of two runs' whole processes.
        const double aloneReader = (before->msPerMb(before->readerNs) + after->msPerMb(after->readerNs)) / 2;
        figures.add("ten_writer_ms_per_mb_per_client", run.msPerMb(run.writerNs) / kClients);
        figures.add("ten_reader_added_ms_per_mb_per_client", (run.msPerMb(run.readerNs) - aloneReader) / kClients);
      }
    }
  }
  if (incomplete) state.SkipWithError("a client did not get every byte");
  figures.report(state);
  state.counters["load"] = varnel::bench::loadAverage();
  figures.print("Fanout_Rounds");
}
// Arg: rounds.
BENCHMARK(Fanout_Rounds)->Arg(31)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);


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

void HeadlessFeed(benchmark::State& state) {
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
BENCHMARK(HeadlessFeed)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);


// tmux draws the same bytes in a pane of the same size, on a server of its own (-L socket,
// no configuration) started once before the timing: each run respawns the pane with `cat` of
// the bytes and waits until the pane signals that cat is done (tmux reads a pane's output
// only as fast as it parses it). A run starts processes (tmux clients, the pane's shell and
// cat), so each run is paired with one of an empty file, and the figure is the difference:
// tmux's reading and drawing without the start-up (counter startup_ms: the median of the
// empty runs).
void HeadlessFeed_Tmux(benchmark::State& state) {
  if (runCommand("command -v tmux").empty()) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  const std::string stem = "varnel-bench-rec-" + std::to_string(getpid());
  const fs::path file = fs::temp_directory_path() / stem;
  const fs::path empty = fs::temp_directory_path() / (stem + "-empty");
  const std::string bytes = screenBytes(state.range(0));
  std::ofstream(file, std::ios::binary) << bytes;
  std::ofstream(empty, std::ios::binary).flush();
  const std::string socket = "varnel-bench-" + std::to_string(getpid());
  runCommand("tmux -L " + socket + " -f /dev/null new-session -d -x 120 -y 40 'sleep 600'");
  const std::string server = runCommand("tmux -L " + socket + " display -p '#{pid}'");
  const auto timedRun = [&](const fs::path& what) {
    const auto start = Steady::now();
    runCommand("tmux -L " + socket + " respawn-pane -k 'stty raw -echo; cat " + what.string() +
               "; tmux -L " + socket + " wait-for -S fed; sleep 600'");
    runCommand("tmux -L " + socket + " wait-for fed");
    return std::chrono::duration<double>(Steady::now() - start).count();
  };
  timedRun(empty);  // the first start of each program
  std::vector<double> startups;
  for (auto _ : state) {
    const double startup = timedRun(empty);
    const double full = timedRun(file);
    startups.push_back(startup * 1e3);
    state.SetIterationTime(std::max(full - startup, 1e-6));
  }
  // Ended by its pid (the server is not our child); the pane's processes end with it.
  if (!server.empty()) ::kill(static_cast<pid_t>(std::stol(server)), SIGTERM);
  fs::remove(file);
  fs::remove(empty);
  state.counters["startup_ms"] = varnel::bench::percentile(startups, 0.5);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(HeadlessFeed_Tmux)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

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
  makeBigFile();
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ignored;
  fs::remove(bigFile(), ignored);
  return 0;
}
