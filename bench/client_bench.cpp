// The node's client WebSocket (/ws), beside a bare WebSocket server measured in the same run:
//
// - IdleClients/Node vs IdleClients/Bare: resident memory per connected idle client. Node:
//   each client opens /ws of a NodeServer and authenticates (hello and state received), so
//   it holds a ClientConnection, its inbox and its task on the node's actor. Bare: the same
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

#include "bench/held_clients.h"
#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/testing/temp_folder.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/server/server_websocket.h"
#include "http/websocket/websocket.h"
#include "node/kit/access/pairing.h"
#include "node/kit/server/node_program.h"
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

// `count` WebSocket clients held by a child process, each authenticated with `token` when it
// is not empty (hello and state read).
std::unique_ptr<bench::HeldClients> openClients(std::uint16_t port, int count, const std::string& token) {
  std::vector<std::shared_ptr<http::WebSocket>> clients;
  return std::make_unique<bench::HeldClients>(count, [&](int) {
    auto ws = http::WebSocket::connect("127.0.0.1", port, "/ws", {}, 10.0);
    if (ws.isError()) return false;
    if (!token.empty()) {
      ws.value()->sendText(R"({"type":"auth","token":")" + token + R"("})");
      if (!ws.value()->receive() || !ws.value()->receive()) return false;  // hello, state
    }
    clients.push_back(ws.value());
    return true;
  });
}

void IdleClientsNode(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    test_support::TempFolder folder("varnel-bench");
    base::SystemClock clock;
    base::BlockingPool pool(clock);
    auto node = kit::NodeProgram::create({folder.path() / "data", folder.path() / "settings",
                                   folder.path() / "projects"},
                                  {}, clock, pool, platform::LogLines{});
    const std::string token = node.areas().pairing.issueAppToken("bench", "bench").value().token;
    {
      kit::NodeServer server(node, "secret", std::nullopt, pool, platform::LogLines{});
      const auto port = server.start("127.0.0.1", 0).value();
      const long before = residentKiB();
      const auto clients = openClients(port, count, token);
      if (!clients->ready()) {
        state.SkipWithError("clients could not connect");
        server.stop();
        return;
      }
      const long after = residentKiB();
      state.counters["bytes_per_client"] = static_cast<double>(after - before) * 1024 / count;
      clients->release();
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
    const auto clients = openClients(port, count, "");
    if (!clients->ready()) {
      state.SkipWithError("clients could not connect");
      return;
    }
    const long after = residentKiB();
    state.counters["bytes_per_client"] = static_cast<double>(after - before) * 1024 / count;
    clients->release();
  }
}

}  // namespace

BENCHMARK(IdleClientsNode)->Name("IdleClients/Node")->Arg(100)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(IdleClientsBare)->Name("IdleClients/Bare")->Arg(100)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
