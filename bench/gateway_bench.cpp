// A chat delta from B's node to a client of A through A's gateway (/ws?machine=b relayed
// by ClientRelay on the reactors), beside the same delta to a client on B itself, measured
// one way (B's send to the client's receive, one process, one steady clock), interleaved so
// both see the same machine load. B stands in for the window and the node together: its
// /peer/b/ws is B's /ws, so the mesh hop itself is not in the figure; what is measured is
// what the gateway adds. Counters: p50 and p99 of each path in microseconds, their ratio
// and difference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/io/io_reactor.h"
#include "http/server/server_websocket.h"
#include "http/websocket/websocket.h"
#include "node/kit/access/pairing.h"
#include "node/kit/net/client_relay.h"
#include "node/kit/net/mesh_mark.h"

namespace {

using namespace varnel;
using Clock = std::chrono::steady_clock;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A chat delta of one appended line, with the send time in it.
std::string delta(std::int64_t sentAt) {
  return R"({"from":41,"segments":[{"id":"5C1A2B3D-0000-4000-8000-00000000002A","kind":"text","text":)"
         R"("빌드가 끝났어요. 테스트 212개가 모두 통과했고 경고는 없어요."}],"sentAt":)" +
         std::to_string(sentAt) + R"(,"session":"9E1F4C2A-7B3D-4E5F-8A6B-1C2D3E4F5A6B","total":42,"type":"chat"})";
}

std::int64_t sentAtOf(const std::string& text) {
  const auto at = text.find("\"sentAt\":");
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + 9));
}

// B: its /ws and its window path both reach the same node, which sends deltas on demand.
class NodeB {
 public:
  NodeB()
      : server_({}, [this](std::shared_ptr<http::HTTPConnection> connection, http::HTTPServer::Request request) {
          const bool relayed = request.path == "/peer/b/ws";
          auto socket = http::ServerWebSocket::accept(*connection, request, {.onMessage = [](http::WebSocketMessage) {},
                                                                             .onClose = [] {}});
          if (!socket) return;
          std::lock_guard guard(lock_);
          (relayed ? relayed_ : direct_) = socket;
          changed_.notify_all();
        }) {
    port = server_.start().value();
  }
  std::shared_ptr<http::ServerWebSocket> wait(bool relayed) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return (relayed ? relayed_ : direct_) != nullptr; });
    return relayed ? relayed_ : direct_;
  }
  std::uint16_t port = 0;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::shared_ptr<http::ServerWebSocket> direct_, relayed_;
  http::HTTPServer server_;
};

// A client reading on its own thread, keeping the one-way time of each delta.
class Reader {
 public:
  explicit Reader(std::shared_ptr<http::WebSocket> socket) : socket_(std::move(socket)) {
    thread_ = std::thread([this] {
      while (auto message = socket_->receive()) {
        const std::int64_t at = nowNanos();
        const std::int64_t sent = sentAtOf(message->data);
        if (sent == 0) continue;
        std::lock_guard guard(lock_);
        last_ = at - sent;
        ++count_;
        arrived_.notify_all();
      }
    });
  }
  ~Reader() {
    socket_->close();
    thread_.join();
  }
  // The one-way time of the next delta after `before` have arrived.
  std::optional<std::int64_t> next(std::uint64_t before) {
    std::unique_lock lock(lock_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ > before; })) return std::nullopt;
    return last_;
  }
  std::uint64_t count() {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  std::shared_ptr<http::WebSocket> socket_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::uint64_t count_ = 0;
  std::int64_t last_ = 0;
  std::thread thread_;
};

double percentile(std::vector<std::int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return static_cast<double>(values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))]) / 1000.0;
}

void ChatDeltaThroughGatewayVsOnB(benchmark::State& state) {
  NodeB b;
  kit::Pairing pairing{std::nullopt, [] { return base::Date(); }};
  const std::string token = pairing.pair(pairing.issueCode(), "bench").value().token;
  const kit::MeshMark mark{"secret"};
  auto reactor = http::IoReactor::create().releaseValue();
  const std::uint16_t bPort = b.port;
  http::HTTPServer a({}, [&](std::shared_ptr<http::HTTPConnection> connection, http::HTTPServer::Request request) {
    kit::ClientRelay::open({.pairing = pairing,
                            .mark = mark,
                            .reactor = *reactor,
                            .route =
                                [bPort](const std::string& machine) {
                                  return kit::Gateway::Route{machine, "B", kit::NetWindow{"127.0.0.1", bPort}, "secret",
                                                             std::nullopt};
                                },
                            .probation = {.maxMessage = 4096, .deadline = 10}},
                           *connection, request);
  });
  const std::uint16_t aPort = a.start().value();

  auto direct = http::WebSocket::connect("127.0.0.1", b.port, "/ws", {}, 30).value();
  auto through = http::WebSocket::connect("127.0.0.1", aPort, "/ws?machine=b", {}, 30).value();
  through->sendText(R"({"token":")" + token + R"(","type":"auth"})");
  auto toDirect = b.wait(false);
  auto toThrough = b.wait(true);
  if (!toDirect || !toThrough) {
    state.SkipWithError("the relay did not come up");
    return;
  }
  Reader directReader(direct);
  Reader throughReader(through);

  std::vector<std::int64_t> onB, viaA;
  const auto one = [](http::ServerWebSocket& socket, Reader& reader, std::vector<std::int64_t>& into) {
    const std::uint64_t before = reader.count();
    socket.sendText(delta(nowNanos()));
    if (auto took = reader.next(before)) into.push_back(*took);
  };
  for (int i = 0; i < 200; ++i) {  // warm-up
    one(*toDirect, directReader, onB);
    one(*toThrough, throughReader, viaA);
  }
  onB.clear();
  viaA.clear();
  for (auto _ : state) {
    one(*toDirect, directReader, onB);
    one(*toThrough, throughReader, viaA);
  }
  const double direct50 = percentile(onB, 0.5), via50 = percentile(viaA, 0.5);
  state.counters["onB_p50_us"] = direct50;
  state.counters["viaA_p50_us"] = via50;
  state.counters["onB_p99_us"] = percentile(onB, 0.99);
  state.counters["viaA_p99_us"] = percentile(viaA, 0.99);
  state.counters["p50_ratio"] = direct50 > 0 ? via50 / direct50 : 0;
  state.counters["p50_added_us"] = via50 - direct50;
  toThrough->close();
  toDirect->close();
  reactor->stop();
}
BENCHMARK(ChatDeltaThroughGatewayVsOnB)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
