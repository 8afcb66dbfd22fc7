// The node's hook route, beside a bare epoll echo and a Node.js server measured in the same run:
//
// - HookRoundTrip: what the agent's hooks do, a 2 KB JSON POST on a fresh connection, one at
//   a time on an idle node. node: a NodeServer with a hosted session (no agent process),
//   the request admitted by its per-session token, routed on the reactor, handled in the
//   session's lane on the node's actor and answered from there. named: the same on another
//   session whose hooks name its transcript (a file of a few lines), as the agent's do, a
//   file that does not change between hooks. grown: the same on a third session whose
//   transcript gains a line (400 bytes, the agent's record of a tool call) before each hook,
//   written by the measuring thread before the round trip starts, as the agent writes its
//   record before it posts the hook. refused: the same request
//   with a wrong token, answered (401) on the reactor without the hop to the actor. echo: an
//   epoll loop that reads the same request whole and echoes its bytes back. nodejs: ten lines
//   of Node.js's http module doing the same (skipped without `node`). The six take rounds
//   in turn (the order rotating), so load on the machine lands on all of them; per round
//   p50/p99 of the round trip and the server's CPU per request (its threads' time on a CPU,
//   the measuring thread's left out), and node's, named's and grown's ratios to echo and
//   nodejs. Counters:
//   the median of the rounds, with _lo/_hi the lowest and highest round; the same table is
//   printed on stderr, with the load average. Goals: CPU per hook at most Node.js's, p50 at
//   most 1.3x the echo's and p99 at most 3x.
// - ParkedRequests/1000: 1,000 permission requests the node holds open (cards waiting for a
//   person), opened by a child process so that the clients cost us nothing. Counters
//   bytes_per_request (resident memory per parked request; goal under 8 KiB) and
//   threads_added (threads of the process once they are all parked, minus before; goal 0).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bare_loop.h"
#include "bench/interleaved.h"
#include "bench/held_clients.h"
#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/testing/peer_process.h"
#include "base/testing/process_probe.h"
#include "base/testing/temp_folder.h"
#include "node/core/launch/hook_token.h"
#include "node/kit/hooks/hook_desk.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/server/node_program.h"
#include "node/kit/server/node_server.h"

namespace {

using namespace varnel;

const std::string kSessionLine = R"("session_id":"5f0c7c1e-3c1f-4a57-9d7e-2c1b8f3a9e10",)";
const std::string kNamedSessionLine = R"("session_id":"0b9a4e52-7d1c-4f3e-8a26-5c4d3b2a1f09",)";
const std::string kGrownSessionLine = R"("session_id":"6d2e8b14-9a3f-4c57-b1e0-3f7a9c2d5e61",)";

// A hook of 2,048 bytes, as the agent posts it around a shell call; `transcript`, when not
// empty, is named in it as the agent names its transcript.
std::string hookBody(const std::string& event, const std::string& sessionLine = kSessionLine,
                     const std::string& transcript = {}) {
  std::string body = R"({"hook_event_name":")" + event + "\"," + sessionLine +
                     (transcript.empty() ? "" : R"("transcript_path":")" + transcript + "\",") +
                     R"("tool_use_id":"toolu_01","tool_name":"Bash","tool_input":{"command":")";
  body += std::string(2048 - body.size() - 3, 'x');
  return body + "\"}}";
}
// The agent posts PreToolUse and PostToolUse in turn (so the node's list of running tools
// stays as short as an agent's): the requests alternate.
const std::string kHookBody = hookBody("PreToolUse");
const std::string kPostBody = hookBody("PostToolUse");

std::string request(const std::string& path, const std::string& token, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "X-Varnel-Token: " + token + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

int connectTo(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// One request on a fresh connection, read until the answer is whole (the echo closes; the
// node's answer ends with its body, told by Content-Length). Closed with a reset so that
// thousands of runs leave no TIME_WAIT behind. Returns the bytes answered.
std::size_t roundTrip(std::uint16_t port, const std::string& bytes) {
  const int fd = connectTo(port);
  if (fd < 0) return 0;
  std::string in;
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[8192];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      in.append(buffer, static_cast<std::size_t>(got));
      const auto head = in.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      const auto length = in.find("Content-Length: ");
      if (length == std::string::npos || length > head) continue;
      if (in.size() >= head + 4 + std::stoul(in.substr(length + 16))) break;
    }
  }
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  return in.size();
}

// A transcript line of the agent's, `n` telling it from the others.
std::string transcriptLine(int n) {
  std::string line = R"({"type":"user","uuid":"u-)" + std::to_string(n) +
                     R"(","timestamp":"2026-01-02T03:04:05Z","message":{"role":"user","content":"run the tests)";
  line += std::string(400 - line.size() - 4, '.');
  return line + "\"}}\n";
}

// A node with three hosted sessions that never launch an agent, served on a loopback port;
// the hooks of the second and the third name their transcripts, files of a few lines.
struct ServedNode {
  test_support::TempFolder folder{"varnel-hook-bench"};
  base::SystemClock clock;
  base::BlockingPool pool{clock};
  kit::NodeProgram node;
  std::unique_ptr<kit::NodeServer> server;
  std::uint16_t port = 0;
  base::Uuid session;
  std::string token;
  base::Uuid named;
  std::string namedToken;
  std::string transcript = (folder.path() / "transcript.jsonl").string();
  base::Uuid grown;
  std::string grownToken;
  std::string grownTranscript = (folder.path() / "grown.jsonl").string();

  ServedNode() {
    for (const char* name : {"work", "named", "grown"}) std::filesystem::create_directories(folder.path() / name);
    for (const std::string& path : {transcript, grownTranscript}) {
      std::ofstream lines(path);
      for (int i = 0; i < 4; ++i) lines << transcriptLine(i);
    }
    kit::NodeFolders folders{folder.path() / "data", folder.path() / "settings",
                             folder.path() / "projects"};
    std::filesystem::create_directories(folders.settingsDirectory);
    kit::NodeConfiguration configuration;
    configuration.claudePath = (folder.path() / "no-claude").string();
    node = kit::NodeProgram::create(folders, configuration, clock, pool, platform::LogLines{});
    server = std::make_unique<kit::NodeServer>(node, "secret", std::nullopt, pool, platform::LogLines{});
    port = server->start("127.0.0.1", 0).value();
    auto adding = node.areas().sessions.addWorkspace((folder.path() / "work").string(), std::nullopt);
    (void)base::blocking(node.executor(), std::move(adding));
    session = base::blocking(node.executor(), [&] {
      return node.areas().sessions.list().workspaces.at(0).sessions.at(0).id;
    });
    token = core::HookToken::forRoute(node.areas().hookToken, session);
    auto addingNamed = node.areas().sessions.addWorkspace((folder.path() / "named").string(), std::nullopt);
    (void)base::blocking(node.executor(), std::move(addingNamed));
    named = base::blocking(node.executor(), [&] {
      for (const auto& workspace : node.areas().sessions.list().workspaces)
        for (const auto& entry : workspace.sessions)
          if (entry.id != session) return entry.id;
      return session;
    });
    namedToken = core::HookToken::forRoute(node.areas().hookToken, named);
    auto addingGrown = node.areas().sessions.addWorkspace((folder.path() / "grown").string(), std::nullopt);
    (void)base::blocking(node.executor(), std::move(addingGrown));
    grown = base::blocking(node.executor(), [&] {
      for (const auto& workspace : node.areas().sessions.list().workspaces)
        for (const auto& entry : workspace.sessions)
          if (entry.id != session && entry.id != named) return entry.id;
      return session;
    });
    grownToken = core::HookToken::forRoute(node.areas().hookToken, grown);
  }
  ~ServedNode() {
    server->stop();
    server.reset();
  }
};

// Reads each request whole (by its length), echoes its bytes with a header that names their
// length, and closes.
class BareEcho final : public bench::BareLoop {
 public:
  explicit BareEcho(std::size_t expected) : expected_(expected) { startLoop(); }
  ~BareEcho() override { stopLoop(); }

 private:
  void readable(int fd) override {
    std::string& in = partial_[fd];
    char buffer[8192];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) in.append(buffer, static_cast<std::size_t>(got));
    if (in.size() < expected_ && got != 0) return;
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(in.size()) + "\r\n\r\n" + in;
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    forget(fd);
    close(fd);
    partial_.erase(fd);
  }
  const std::size_t expected_;  // the request's size
  std::unordered_map<int, std::string> partial_;  // loop thread only
};

// The ten lines of Node.js a developer would write to answer the hook: read the body, answer
// it back. Skipped when `node` is not installed.
const char kNodeEcho[] =
    "node -e \"const http = require('http');"
    "const server = http.createServer((request, response) => {"
    "  const parts = []; request.on('data', (part) => parts.push(part));"
    "  request.on('end', () => { const body = Buffer.concat(parts);"
    "    response.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': body.length});"
    "    response.end(body); }); });"
    "server.listen(0, '127.0.0.1', () => console.log(server.address().port + ' ' + process.pid));\"";

// One server of the comparison: where it listens, what it is sent, and whose CPU is its own.
struct Contender {
  std::string name;
  std::uint16_t port = 0;
  std::vector<std::string> requests;
  pid_t process = 0;  // 0: this process, less the measuring thread
  // Done before each request, outside its round trip.
  std::function<void()> before = {};
};

struct RoundFigures {
  double p50 = 0;
  double p99 = 0;
  double cpuPerRequest = 0;  // µs of the server's CPU per request
};

// One round: `count` requests to one server, one at a time on fresh connections.
RoundFigures runRound(const Contender& contender, int count, std::size_t& turn, bool& failed) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  const pid_t me = bench::threadId();
  const double cpuBefore = bench::cpuNanoseconds(contender.process, contender.process == 0 ? me : 0);
  for (int i = 0; i < count; ++i) {
    const std::string& bytes = contender.requests[turn++ % contender.requests.size()];
    if (contender.before) contender.before();
    const auto start = std::chrono::steady_clock::now();
    if (roundTrip(contender.port, bytes) == 0) failed = true;
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  const double cpu = bench::cpuNanoseconds(contender.process, contender.process == 0 ? me : 0) - cpuBefore;
  return {bench::percentile(samples, 0.50), bench::percentile(samples, 0.99), cpu / 1000.0 / count};
}

// The node's hook route (hooks that name no transcript, one that stays as it is and one that
// grows before each hook), its refusal,
// the bare echo and the Node.js server, in rounds taken in turn (the order rotating each
// round) so that the machine's load lands on all of them. Per round: p50 and p99 of the round
// trip and the server's CPU per request, and the node's ratios to the echo and to Node.js;
// reported as the median of the rounds and their spread.
void HookRoundTrip(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  const int perRound = static_cast<int>(state.range(1));
  ServedNode served;
  const std::string path = "/hook/" + served.session.text();
  const std::string namedPath = "/hook/" + served.named.text();
  const std::string grownPath = "/hook/" + served.grown.text();
  int grownLines = 4;
  const std::string echoRequest = request("/hook/echo", "token", kHookBody);
  BareEcho echo(echoRequest.size());
  std::optional<test_support::PeerProcess> nodeJs;
  std::vector<Contender> contenders{
      {"node", served.port, {request(path, served.token, kHookBody), request(path, served.token, kPostBody)}},
      {"named", served.port,
       {request(namedPath, served.namedToken, hookBody("PreToolUse", kNamedSessionLine, served.transcript)),
        request(namedPath, served.namedToken, hookBody("PostToolUse", kNamedSessionLine, served.transcript))}},
      {"grown", served.port,
       {request(grownPath, served.grownToken, hookBody("PreToolUse", kGrownSessionLine, served.grownTranscript)),
        request(grownPath, served.grownToken, hookBody("PostToolUse", kGrownSessionLine, served.grownTranscript))},
       0,
       [&served, &grownLines] {
         std::ofstream(served.grownTranscript, std::ios::app) << transcriptLine(grownLines++);
       }},
      {"refused", served.port, {request(path, "wrong", kHookBody)}},
      {"echo", echo.port(), {echoRequest}}};
  if (std::system("command -v node >/dev/null 2>&1") == 0) {
    nodeJs.emplace(kNodeEcho);
    // "<port> <pid>"
    if (const auto line = nodeJs->readLine(); nodeJs->started() && line && line->find(' ') != std::string::npos) {
      contenders.push_back({"nodejs", static_cast<std::uint16_t>(std::stoi(*line)), {echoRequest},
                            static_cast<pid_t>(std::stoi(line->substr(line->find(' ') + 1)))});
    }
  }
  bool failed = false;
  bench::Rounds figures;
  for (auto _ : state) {
    std::vector<std::size_t> turns(contenders.size(), 0);
    for (std::size_t i = 0; i < contenders.size(); ++i) runRound(contenders[i], 1000, turns[i], failed);  // warm up (Node.js: its JIT)
    for (int round = 0; round < rounds; ++round) {
      std::map<std::string, RoundFigures> got;
      for (std::size_t k = 0; k < contenders.size(); ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(round)) % contenders.size();
        got[contenders[i].name] = runRound(contenders[i], perRound, turns[i], failed);
      }
      for (const auto& [name, figure] : got) {
        figures.add(name + "_p50_us", figure.p50);
        figures.add(name + "_p99_us", figure.p99);
        figures.add(name + "_cpu_us", figure.cpuPerRequest);
      }
      const auto ratios = [&](const std::string& from, const std::string& to) {
        const RoundFigures& ours = got[from];
        const RoundFigures& base = got[to];
        figures.add(from + "_to_" + to + "_p50", ours.p50 / base.p50);
        figures.add(from + "_to_" + to + "_p99", ours.p99 / base.p99);
        figures.add(from + "_to_" + to + "_cpu", ours.cpuPerRequest / base.cpuPerRequest);
      };
      for (const char* ours : {"node", "named", "grown"}) {
        ratios(ours, "echo");
        if (got.contains("nodejs")) ratios(ours, "nodejs");
      }
    }
  }
  if (failed) state.SkipWithError("a request got no answer");
  figures.report(state);
  state.counters["load"] = bench::loadAverage();
  figures.print("HookRoundTrip");
}
// Args: rounds, requests per server per round.
BENCHMARK(HookRoundTrip)->Args({15, 400})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

long threadCount() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

void ParkedRequests(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ServedNode served;
    const std::string bytes = request(
        "/hook/" + served.session.text(), served.token,
        R"({"hook_event_name":"PermissionRequest",)" + kSessionLine +
            R"("tool_name":"Bash","tool_input":{"command":"npm test","description":"Run the tests"}})");
    const auto parked = [&] {
      return base::blocking(served.node.executor(),
                            [&] {
                              const auto* part = served.node.areas().hooks.findPart(served.session);
                              return part ? part->held.size() : std::size_t{0};
                            });
    };
    // One request first, so that what every request shares (lanes, the session's card list)
    // is in place before the count starts.
    const int first = connectTo(served.port);
    send(first, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    while (parked() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long threadsBefore = threadCount();
    const std::size_t before = test_support::residentBytes();
    bench::HeldClients clients(count, [&](int) {
      const int fd = connectTo(served.port);
      return fd >= 0 && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0;
    });
    if (!clients.ready()) {
      state.SkipWithError("the client process could not connect");
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (parked() < static_cast<std::size_t>(count + 1) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (parked() < static_cast<std::size_t>(count + 1)) state.SkipWithError("not all parked");
      state.counters["bytes_per_request"] =
          (static_cast<double>(test_support::residentBytes()) - static_cast<double>(before)) / count;
      state.counters["threads_added"] = static_cast<double>(threadCount() - threadsBefore);
    }
    clients.release();
    close(first);
  }
}
BENCHMARK(ParkedRequests)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
