// net_idle_bench: what the device network costs a node that has joined and sits idle.
//
//   IdleSupervisor  rounds taken in turn (interleaved.h): "off", the supervisor started on a
//                   PC that is in no network (no child), and "joined", the same supervisor
//                   on a member PC whose `join` is ready. The join is a stand-in helper
//                   (python3, its own process) that prints the ready line and answers the
//                   local window: /status every 3 s with two machines (one online, so its
//                   name is asked each minute and its LAN interfaces every five), refusing
//                   a request without this run's mesh mark. Each round starts 3 s after the
//                   supervisor settled (started; joined, first status taken, names asked) and
//                   lasts VARNEL_BENCH_IDLE_S seconds (30 by default); VARNEL_BENCH_IDLE_ROUNDS
//                   rounds of each (3). The process's CPU (every thread, ended ones too:
//                   executor, reactor, pool) over the round's wall time.
//
// Counters (median of the rounds, _lo/_hi the lowest and highest): off_core_pct and
// joined_core_pct (CPU as a percentage of one core), added_core_pct (joined less off, the
// supervisor's own cost; goal under 0.5), ratio (joined / off), polls (status answers per
// joined round), added_us_per_poll (the added CPU per status answer, in microseconds; the
// rounds are equally long), threads_added (the process's threads at the round's end, idle pool
// workers left out, joined less off; goal 0).

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/interleaved.h"
#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/testing/temp_folder.h"
#include "http/io/io_reactor.h"
#include "node/kit/net/mesh_mark.h"
#include "node/kit/net/net_supervisor.h"
#include "platform/process/process_spawner.h"

namespace {

using namespace varnel;
using Steady = std::chrono::steady_clock;

int fromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

double processCPUSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The process's threads less the pool's idle workers, which linger after any burst.
int threadsAtWork(const base::BlockingPool& pool) {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n - pool.counts().idle;
}

// The stand-in helper: `join` reads the secret and invite from its input, serves the window
// on a loopback port of its own, says ready and runs until its input closes; every other
// command fails (no relay key). Each /status it answers adds a line to `polls`.
std::string helperScript(const std::filesystem::path& polls) {
  return "#!/usr/bin/python3\n"
         "import http.server, json, os, sys, threading\n"
         "if sys.argv[1] != 'join': sys.exit(1)\n"
         "secret = sys.stdin.readline().strip(); sys.stdin.readline()\n"
         "status = json.dumps({'id': 'n1', 'hostname': 'varnel-bench', 'peers': [\n"
         "  {'id': 'pcb', 'hostname': 'pcb', 'online': True, 'os': 'linux'},\n"
         "  {'id': 'pcc', 'hostname': 'pcc', 'online': False, 'os': 'linux'}]}).encode()\n"
         "answers = {'/status': status, '/peer/pcb/api/info': b'{\"name\":\"PC B\"}',\n"
         "           '/peer/pcb/api/power/info': b'{\"lan\":[]}'}\n"
         "class Window(http.server.BaseHTTPRequestHandler):\n"
         "  def log_message(self, *a): pass\n"
         "  def do_GET(self):\n"
         "    body = answers.get(self.path)\n"
         "    code = 401 if self.headers.get('X-Varnel-Mesh') != secret else 200 if body else 404\n"
         "    body = body if code == 200 else b''\n"
         "    self.send_response(code); self.send_header('Content-Length', str(len(body)))\n"
         "    self.end_headers(); self.wfile.write(body)\n"
         "    if code == 200 and self.path == '/status':\n"
         "      with open('" + polls.string() + "', 'a') as f: f.write('.\\n')\n"
         "server = http.server.HTTPServer(('127.0.0.1', 0), Window)\n"
         "threading.Thread(target=server.serve_forever, daemon=True).start()\n"
         "print(json.dumps({'event': 'ready', 'local': '127.0.0.1:%d' % server.server_port,\n"
         "                  'id': 'n1', 'hostname': 'varnel-bench', 'ips': []}), flush=True)\n"
         "sys.stdin.read()\n"
         "os._exit(0)\n";
}

int linesOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

struct Bed {
  test_support::TempFolder folder{"varnel-net-idle"};
  base::SystemClock clock;
  base::BlockingPool pool{clock};
  std::unique_ptr<platform::ProcessSpawner> spawner = platform::ProcessSpawner::create().releaseValue();
  std::unique_ptr<http::IoReactor> reactor = http::IoReactor::create(&clock).releaseValue();
  kit::MeshMark mark;
  std::filesystem::path helper = folder.path() / "varnel-net";
  std::filesystem::path polls = folder.path() / "polls";

  Bed() {
    std::ofstream(helper) << helperScript(polls);
    ::chmod(helper.c_str(), 0755);
  }

  std::shared_ptr<kit::NetSupervisor> supervisor(bool member) {
    const std::filesystem::path data = folder.path() / (member ? "member" : "off");
    std::filesystem::create_directories(data);
    if (member) {
      std::filesystem::create_directories(data / "net");
      std::ofstream(data / "net" / "control.json") << R"({"controlURL":"http://10.0.0.2:8443"})";
    }
    auto net = kit::NetSupervisor::create(kit::NetSupervisor::Services{
        .clock = clock,
        .pool = pool,
        .log = {},
        .children = {.spawner = *spawner, .reactor = *reactor, .log = {}},
        .mark = mark,
        .dataDirectory = data,
        .hostname = "varnel-1f0c2b3a",
        .environment = {{"PATH", "/usr/bin:/bin"}},
        .locateHelper = [this]() -> std::optional<std::string> { return helper.string(); },
        .allowsIncomingPorts = [] { return true; },
        .deliver = [](const wire::WireNet&) {},
        .account = {},
        .wakeBook = nullptr,
        .localLAN = [] { return std::vector<wire::WireLAN>{}; }});
    base::blocking(net->executor(), net->start(7780));
    return net;
  }
};

// Joined, the first status taken and the online machine named: the start's work is done.
bool settled(const kit::NetSupervisor& net) {
  const wire::WireNet now = net.current();
  if (now.phase != wire::WireNet::Phase::Joined) return false;
  for (const auto& machine : now.machines)
    if (machine.id == "pcb") return machine.name == "PC B";
  return false;
}

void IdleSupervisor(benchmark::State& state) {
  const int seconds = fromEnvironment("VARNEL_BENCH_IDLE_S", 30);
  const int rounds = fromEnvironment("VARNEL_BENCH_IDLE_ROUNDS", 3);
  Bed bed;
  bench::Rounds figures;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      double core[2] = {0, 0};
      double cpu[2] = {0, 0};
      int threads[2] = {0, 0};
      int polls = 0;
      for (int joined = 0; joined < 2; ++joined) {
        auto net = bed.supervisor(joined == 1);
        if (joined) {
          const auto deadline = Steady::now() + std::chrono::seconds(60);
          while (!settled(*net) && Steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (!settled(*net)) {
            const auto now = net->current();
            std::fprintf(stderr, "never settled: phase %d, %zu machines\n", static_cast<int>(now.phase), now.machines.size());
            for (const auto& machine : now.machines) std::fprintf(stderr, "  %s %s\n", machine.id.c_str(), machine.name.c_str());
            state.SkipWithError("the stand-in join never settled");
            base::blocking(net->executor(), net->stop());
            return;
          }
        }
        // The start's own work (the relay key asked of the helper, the first answers) ends.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const int pollsBefore = linesOf(bed.polls);
        const double cpuBefore = processCPUSeconds();
        const auto wallBefore = Steady::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the idle time measured
        const double wall = std::chrono::duration<double>(Steady::now() - wallBefore).count();
        cpu[joined] = processCPUSeconds() - cpuBefore;
        core[joined] = 100.0 * cpu[joined] / wall;
        threads[joined] = threadsAtWork(bed.pool);
        if (joined) polls = linesOf(bed.polls) - pollsBefore;
        base::blocking(net->executor(), net->stop());
      }
      figures.add("off_core_pct", core[0]);
      figures.add("joined_core_pct", core[1]);
      figures.add("added_core_pct", core[1] - core[0]);
      figures.add("ratio", core[0] > 0 ? core[1] / core[0] : 0);
      figures.add("polls", polls);
      figures.add("added_us_per_poll", polls > 0 ? 1e6 * (cpu[1] - cpu[0]) / polls : 0);
      figures.add("threads_added", threads[1] - threads[0]);
    }
  }
  figures.report(state);
  figures.print("IdleSupervisor");
}

}  // namespace

BENCHMARK(IdleSupervisor)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
