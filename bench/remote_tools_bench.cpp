// remote_tools_bench: varnel_list_machines with three online machines beside the slowest of
// its probes alone, in rounds taken in turn. Each probe stands in for a peer's answer: it
// waits its machine's time (30, 40 and 50 ms) on the node's executor and answers with a
// hello, so the figure is the listing's own cost on top of its probes: run one after another
// they would take 2.4x the slowest; at the same time, about 1x.
//
//   Listing_Rounds   listing_ms, slowest_probe_ms and their ratio per round (median,
//                    lowest, highest), printed on stderr with the load
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "bench/interleaved.h"
#include "base/async/blocking.h"
#include "base/async/clock.h"
#include "base/async/sleep.h"
#include "base/testing/temp_folder.h"
#include "node/kit/remote/remote_desk.h"
#include "node/kit/session/test_hub.h"

namespace {

using namespace varnel;
using namespace std::chrono_literals;

const std::map<std::string, std::chrono::milliseconds> kDelays = {
    {"b", 30ms}, {"c", 40ms}, {"d", 50ms}};

base::Task<kit::PeerProbe> standInProbe(std::string machine, double /*timeout*/) {
  co_await base::sleepFor(kDelays.at(machine));
  wire::WireHello hello;
  hello.name = machine;
  hello.features = std::vector<std::string>{"remoteRun", "remoteSessions"};
  co_return kit::PeerProbe{hello, std::nullopt, std::nullopt, std::nullopt};
}

// The record given; every probe the stand-in's.
class StandInNetwork final : public kit::RemoteDesk::Network {
 public:
  explicit StandInNetwork(wire::WireNet net) : net_(std::move(net)) {}
  wire::WireNet record() const override { return net_; }
  base::Task<kit::PeerProbe> probe(std::string machine, double timeout) override {
    return standInProbe(std::move(machine), timeout);
  }

 private:
  const wire::WireNet net_;
};
class StandInHere final : public kit::RemoteDesk::Here {
 public:
  std::string nodeName() const override { return "a"; }
};

void Listing_Rounds(benchmark::State& state) {
  test_support::TempFolder folder{"varnel-remote-bench"};
  base::SystemClock clock;
  kit::testing::TestHub sessions{clock, folder.path(), {{"HOME", folder.path().string()}}};
  sessions.make();
  wire::WireNet net;
  net.phase = wire::WireNet::Phase::Joined;
  net.id = "a";
  for (const auto& [id, delay] : kDelays)
    net.machines.push_back(wire::WireNet::Machine{.id = id, .name = id, .os = "Linux", .online = true});
  auto desk = kit::RemoteDesk::create(kit::RemoteDesk::Services{.executor = sessions.executor,
                                                             .clock = clock,
                                                             .sessions = *sessions.hub,
                                                             .network = std::make_shared<StandInNetwork>(net),
                                                             .here = std::make_shared<StandInHere>(),
                                                             .environment = {{"HOME", folder.path().string()}}});
  const auto milliseconds = [&](auto&& run) {
    const auto began = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  };
  bench::Rounds rounds;
  for (auto _ : state) {
    const double listing = milliseconds([&] {
      auto result = base::blocking(sessions.executor,
                                   desk->runVarnelTool("varnel_list_machines", base::WireJSON::object(),
                                                       base::Uuid::random(), [] { return false; }));
      benchmark::DoNotOptimize(result);
    });
    const double slowest = milliseconds([&] {
      auto probe = base::blocking(sessions.executor, standInProbe("d", 8));
      benchmark::DoNotOptimize(probe);
    });
    rounds.add("listing_ms", listing);
    rounds.add("slowest_probe_ms", slowest);
    rounds.add("ratio", listing / slowest);
  }
  rounds.report(state);
  rounds.print("varnel_list_machines with 3 machines beside its slowest probe");
  sessions.end([&] { desk.reset(); });
}
BENCHMARK(Listing_Rounds)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
