// The node's client WebSocket (/ws), beside a bare WebSocket server measured in the same run:
//
// - IdleClients/Node vs IdleClients/Bare: resident memory per connected idle client. Node:
//   each client opens /ws of a NodeServer and authenticates (hello and state received), so
//   it holds a ScreenClient, its inbox and its task on the node's actor. Bare: the same
//   number of WebSocket upgrades held by an HTTPServer that does nothing with them. The
//   clients live in a child process, so their memory is not counted. Counter
//   bytes_per_client (goal for the node: under 64 KiB).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/testing/temp_folder.h"
#include "http/http_connection.h"
#include "http/http_server.h"
#include "http/server_websocket.h"
#include "http/websocket.h"
#include "node/kit/node/node.h"
#include "node/kit/server/node_server.h"

namespace {

using namespace varnel;

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Opens `count` clients in a child process (authenticating with `token` when it is not
// empty) and returns the child's pid once they are all open; the child holds them until
// `hold` is closed. -1 on failure.
pid_t openClients(std::uint16_t port, int count, const std::string& token, int hold[2]) {
  int ready[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(hold[1]);
    std::vector<std::shared_ptr<http::WebSocket>> clients;
    for (int i = 0; i < count; ++i) {
      auto ws = http::WebSocket::connect("127.0.0.1", port, "/ws", {}, 10.0);
      if (ws.isError()) _exit(1);
      if (!token.empty()) {
        ws.value()->sendText(R"({"type":"auth","token":")" + token + R"("})");
        if (!ws.value()->receive() || !ws.value()->receive()) _exit(1);  // hello, state
      }
      clients.push_back(ws.value());
    }
    char byte = 'r';
    (void)!write(ready[1], &byte, 1);
    (void)!read(hold[0], &byte, 1);
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char byte;
  const bool ok = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!ok) {
    close(hold[1]);
    waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

void releaseClients(pid_t child, int hold[2]) {
  close(hold[1]);
  waitpid(child, nullptr, 0);
}

void IdleClientsNode(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    test_support::TempFolder folder("varnel-bench");
    base::SystemClock clock;
    base::BlockingPool pool(clock);
    auto node = kit::Node::create({folder.path() / "data", folder.path() / "settings",
                                   folder.path() / "projects"},
                                  {}, clock, pool, kit::LogLines{});
    const std::string token = node->pairing().issueAppToken("bench", "bench").value().token;
    {
      kit::NodeServer server(node, "secret", std::nullopt, pool, kit::LogLines{});
      const auto port = server.start("127.0.0.1", 0).value();
      const long before = residentKiB();
      int hold[2];
      const pid_t child = openClients(port, count, token, hold);
      if (child < 0) {
        state.SkipWithError("clients could not connect");
        server.stop();
        return;
      }
      const long after = residentKiB();
      state.counters["bytes_per_client"] = static_cast<double>(after - before) * 1024 / count;
      releaseClients(child, hold);
      server.stop();
    }
  }
}

void IdleClientsBare(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::mutex lock;
    std::vector<std::shared_ptr<http::ServerWebSocket>> sockets;
    http::HTTPServer server({}, [&](std::shared_ptr<http::HTTPConnection> connection,
                                    http::HTTPServer::Request request) {
      auto socket = http::ServerWebSocket::accept(*connection, request, {.onMessage = [](auto) {}});
      std::lock_guard guard(lock);
      if (socket) sockets.push_back(std::move(socket));
    });
    const auto port = server.start().value();
    const long before = residentKiB();
    int hold[2];
    const pid_t child = openClients(port, count, "", hold);
    if (child < 0) {
      state.SkipWithError("clients could not connect");
      return;
    }
    const long after = residentKiB();
    state.counters["bytes_per_client"] = static_cast<double>(after - before) * 1024 / count;
    releaseClients(child, hold);
  }
}

}  // namespace

BENCHMARK(IdleClientsNode)->Name("IdleClients/Node")->Arg(100)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(IdleClientsBare)->Name("IdleClients/Bare")->Arg(100)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
