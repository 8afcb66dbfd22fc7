// remote_run_bench: one `varnel_run true` from A's calling side to a real receiving side
// behind a loopback stand-in of A's local window, beside one HTTP request for the other
// node's /api/info through the same window, in rounds taken in turn. The run's round trip
// is: a WebSocket to the other node through the window, its hello, its settings, "run.start",
// the command started in its own container (/bin/sh -c true), its output and end back; the
// baseline is one request and answer on a fresh connection. Over a real mesh each exchange
// also pays the mesh's round trip, which this loopback leaves out. The bench is a child
// subreaper as the node is; each round also runs the command on a receiving side without a
// container, which shows what the container costs, and once more from a calling side that
// keeps its link between runs (as the node does): only "run.start" and the command's end
// then cross, the rest of the run is the receiving side's own.
//
//   Run_Rounds   run_ms, uncontained_run_ms, kept_run_ms, info_ms, run_ms / info_ms and
//                kept_run_ms / info_ms per round (median, lowest, highest), printed on
//                stderr with the load
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "bench/interleaved.h"
#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "http/client/http_client.h"
#include "http/io/io_reactor.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/server/server_websocket.h"
#include "node/kit/net/gateway_connect.h"
#include "node/kit/run/local_runs.h"
#include "node/kit/run/remote_runs.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace {

using namespace varnel;
using namespace std::chrono_literals;
using M = wire::ServerMessage;

// The other node's client connection over the window's WebSocket.
class SocketOver final : public kit::ClientSocket {
 public:
  explicit SocketOver(std::weak_ptr<http::ServerWebSocket> socket) : socket_(std::move(socket)) {}
  void sendText(std::string_view text) override {
    if (auto socket = socket_.lock()) socket->sendText(text);
  }
  void sendBinary(std::string_view) override {}
  void finish(double) override {
    if (auto socket = socket_.lock()) socket->close();
  }
  void close(std::uint16_t, std::string_view) override { finish(0); }

 private:
  std::weak_ptr<http::ServerWebSocket> socket_;
};

void Run_Rounds(benchmark::State& state) {
  // As the node is: a child subreaper, so a run's container is found in its own tree.
  if (auto adopting = platform::ProcessSpawner::becomeSubreaper(); adopting.isError()) {
    state.SkipWithError(adopting.error().text().c_str());
    return;
  }
  base::SystemClock clock;
  base::BlockingPool pool{clock};
  base::SerialExecutor caller{"bench caller", clock};
  base::SerialExecutor other{"bench other node", clock};
  caller.useBlockingPool(pool);
  other.useBlockingPool(pool);
  auto reactor = http::IoReactor::create(&clock).releaseValue();
  kit::ClientHub clients;
  auto spawner = std::shared_ptr<platform::ProcessSpawner>(platform::ProcessSpawner::create().releaseValue());
  // B runs each command in a container as the node does; "C" is the same receiving side
  // without one, to show what the container costs.
  auto local = kit::LocalRuns::create({.executor = other,
                                       .log = {},
                                       .clients = clients,
                                       .shellsAllowed = [] { return true; },
                                       .environment = {{"HOME", "/tmp"}, {"PATH", "/usr/bin:/bin"}},
                                       .spawner = spawner,
                                       .containment = platform::ProcessContainment::create()});
  auto bare = kit::LocalRuns::create({.executor = other,
                                      .log = {},
                                      .clients = clients,
                                      .shellsAllowed = [] { return true; },
                                      .environment = {{"HOME", "/tmp"}, {"PATH", "/usr/bin:/bin"}},
                                      .spawner = spawner,
                                      .containment = nullptr});
  std::mutex lock;
  std::vector<std::shared_ptr<http::ServerWebSocket>> peers;
  http::HTTPServer window(http::HTTPServer::Options{}, [&](std::shared_ptr<http::HTTPConnection> connection,
                                                             http::HTTPServer::Request request) {
    if (request.path == "/peer/m1/api/info") {
      connection->respond(http::HTTPServer::Response::text(R"({"name":"B","os":"Linux"})", 200));
      return;
    }
    kit::LocalRuns* receiving = request.path.starts_with("/peer/m2/") ? bare.get() : local.get();
    auto client = std::make_shared<std::shared_ptr<kit::ClientConnection>>();
    auto holder = std::make_shared<std::weak_ptr<http::ServerWebSocket>>();
    auto socket = http::ServerWebSocket::accept(
        *connection, request,
        {.onMessage =
             [&, client, holder, receiving](http::WebSocketMessage message) {
               auto decoded = wire::ClientMessage::decode(message.data);
               if (decoded.isError()) return;
               base::spawn(other, "message", [&, client, receiving, message = decoded.releaseValue()]() -> base::Task<void> {
                 using C = wire::ClientMessage;
                 if (message.type() == "auth") {
                   wire::WireHello hello{.name = "B"};
                   hello.features = std::vector<std::string>{std::string(wire::WireFeature::remoteRun)};
                   (*client)->send(M::Hello{hello});
                 } else if (message.as<C::GetNodeSettings>()) {
                   (*client)->send(M::NodeSettings{wire::WireNodeSettings{}});
                 } else if (const auto* start = message.as<C::StartRun>()) {
                   auto starting = receiving->startRun(start->start, *client);
                   co_await starting;
                 }
               });
             },
         .onClose = [] {}});
    if (!socket) return;
    *holder = socket;
    *client = kit::ClientConnection::create(std::make_shared<SocketOver>(socket),
                                            {.peer = kit::MeshPeer{"a", "A"}}, clock);
    base::blocking(other, [&] { clients.connect(*client); });
    std::lock_guard held(lock);
    peers.push_back(socket);
  });
  const std::uint16_t port = window.start().value();

  kit::RemoteRuns::Calls calls;
  kit::RemoteRuns::Calls keptCalls;
  base::Waiters<base::Uuid> waits;
  const base::Uuid session = base::Uuid::random();
  // `keepIdle` as the node sets it for runs (a link kept for the next run) or zero (each run
  // opens its own link).
  const auto makeRuns = [&](std::chrono::milliseconds keepIdle, kit::RemoteRuns::Calls& into) {
    return std::make_unique<kit::RemoteRuns>(kit::RemoteRuns::Services{.peer = {
      .executor = caller,
      .clock = clock,
      .log = {},
      .waits = waits,
      .callerRefusal = [](const base::Uuid&) { return std::optional<std::string>(); },
      .machine = [](std::string_view name, std::string_view) -> kit::PeerCaller::Lookup {
        if (name == "C") return wire::WireNet::Machine{.id = "m2", .name = "C"};
        return wire::WireNet::Machine{.id = "m1", .name = "B"};
      },
      .open = [&](std::string machine, double timeout) -> base::Task<kit::PeerSession::Opened> {
        auto connecting = base::offThread([&, machine, timeout] {
          std::promise<kit::Gateway::Connected> promise;
          kit::Gateway::connect(*reactor, {machine, "B", kit::NetWindow{"127.0.0.1", port}, "secret", std::nullopt},
                                timeout, kit::PeerLink::kQueueLimit,
                                [&promise](kit::Gateway::Connected c) { promise.set_value(std::move(c)); });
          return promise.get_future().get();
        });
        auto connected = co_await connecting;
        if (connected.isError()) co_return connected.error();
        co_return kit::PeerSession::over(kit::PeerLink::over(machine, connected.value()), clock);
      },
      .nodeName = [] { return std::string("A"); },
      .hosted = [](const base::Uuid&) { return true; },
      .keepIdle = keepIdle}, .calls = into});
  };
  auto runs = makeRuns(0ms, calls);
  auto keeping = makeRuns(60s, keptCalls);

  const auto milliseconds = [&](auto&& run) {
    const auto began = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  };
  const base::WireJSON contained = base::WireJSON::parse(R"({"machine":"B","command":"true"})").value();
  const base::WireJSON uncontained = base::WireJSON::parse(R"({"machine":"C","command":"true"})").value();
  const auto roundTrip = [&](const base::WireJSON& arguments, kit::RemoteRuns& by) {
    return milliseconds([&] {
      auto result = base::blocking(caller, by.varnelRun(arguments, session, [] { return false; }));
      if (result.isError || result.text.find("\"done\"") == std::string::npos) state.SkipWithError(result.text.c_str());
      benchmark::DoNotOptimize(result);
    });
  };
  bench::Rounds rounds;
  for (auto _ : state) {
    const double run = roundTrip(contained, *runs);
    const double bareRun = roundTrip(uncontained, *runs);
    const double keptRun = roundTrip(contained, *keeping);
    const double info = milliseconds([&] {
      auto answer = http::HTTPClient::send("127.0.0.1", port, "GET", "/peer/m1/api/info",
                                           {{"X-Varnel-Mesh", "secret"}}, "", 10);
      benchmark::DoNotOptimize(answer);
    });
    rounds.add("uncontained_run_ms", bareRun);
    rounds.add("run_ms", run);
    rounds.add("info_ms", info);
    rounds.add("ratio", run / info);
    rounds.add("kept_run_ms", keptRun);
    rounds.add("kept_ratio", keptRun / info);
    base::blocking(caller, [&] {
      runs->tick(base::Date::fromSecondsSince1970(1e12));
      keeping->tick(base::Date::fromSecondsSince1970(1e12));
    });
  }
  rounds.report(state);
  rounds.print("varnel_run true beside one /api/info request through the same window");
  base::blocking(caller, [&] {
    runs.reset();
    keeping.reset();
  });
  {
    std::lock_guard held(lock);
    for (auto& peer : peers) peer->close();
  }
  window.stop();
  base::blocking(other, [&] {
    for (const auto& [id, client] : clients.all())
      if (auto* held = clients.state(id)) held->close();
    local.reset();
    bare.reset();
  });
  reactor->stop();
}
BENCHMARK(Run_Rounds)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
