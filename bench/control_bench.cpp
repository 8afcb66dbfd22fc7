// control_bench: the control server's hot paths, each beside a baseline doing the core of
// the same work in the same run:
// - enrollment of a device (proof check, invite spent, node stored, certificate signed in
//   process or by nebula-cert, reply signed) beside a bare `nebula-cert sign` of the same key;
// - a node-list poll answer for one device of a user with 1,000 devices (list, JSON,
//   blocklist, signature) beside reading those rows from the store alone.
// The resident memory after 1,000 devices is reported as a counter (nebula's own aside).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "base/json/json_writer.h"
#include "base/testing/process_probe.h"
#include "base/testing/temp_folder.h"
#include "net/control/control_network.h"
#include "net/invite/invite.h"

namespace {

using namespace varnel;
using namespace varnel::net;

struct Fixture {
  test_support::TempFolder folder{"varnel-control-bench"};
  std::unique_ptr<platform::ProcessSpawner> spawner = platform::ProcessSpawner::create().releaseValue();
  NebulaCert certs{*spawner, "nebula-cert"};
  std::unique_ptr<ControlStore> store;
  std::unique_ptr<ServerKey> key;
  std::unique_ptr<ControlNetwork> network;
  std::unique_ptr<NebulaSigner> signer;
  std::string publicKey;
  std::int64_t now = 1'766'000'000'000;

  explicit Fixture(bool signInProcess = false) {
    (void)certs.makeCA(folder.path() / "ca.crt", folder.path() / "ca.key", "Varnel");
    (void)certs.keygen(folder.path() / "device.key", folder.path() / "device.pub");
    std::ifstream in(folder.path() / "device.pub");
    publicKey.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    store = ControlStore::open(folder.path() / "db.sqlite").releaseValue();
    key = ServerKey::loadOrCreate(folder.path() / "server.key").releaseValue();
    if (signInProcess) signer = NebulaSigner::load(folder.path() / "ca.crt", folder.path() / "ca.key").releaseValue();
    network = std::make_unique<ControlNetwork>(ControlNetworkOptions{
        .store = store.get(), .certs = &certs, .signer = signer.get(), .serverKey = key.get(), .caCert = folder.path() / "ca.crt",
        .caKey = folder.path() / "ca.key", .workFolder = folder.path(), .serverURL = "http://198.51.100.1:8443",
        .lighthouseHosts = {"198.51.100.1:4242"}, .now = [this] { return now; }});
  }

  std::string enrollBody(const std::string& code) {
    InviteKeys keys = InviteKeys::derive(Invite::parse(code).value().authKey);
    EnrollRequest request{.keyID = keys.keyID, .publicKey = publicKey, .hostname = "pc", .os = "Linux",
                          .nonce = randomToken(24)};
    request.proof = enrollProof(keys.enrollKey, request);
    base::WireJSON body = base::WireJSON::object();
    for (auto [k, v] : {std::pair{"keyID", request.keyID}, {"publicKey", request.publicKey}, {"hostname", request.hostname},
                        {"os", request.os}, {"hardware", request.hardware}, {"nonce", request.nonce},
                        {"proof", request.proof}}) {
      body.set(k, base::WireJSON::string(v));
    }
    return base::writeJson(body).value();
  }
};

void BM_Enroll(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = fixture.enrollBody(fixture.network->invite("varnel", std::chrono::hours(1)).value().code);
    state.ResumeTiming();
    auto reply = fixture.network->enroll(body);
    if (reply.isError()) state.SkipWithError(reply.error().text.c_str());
  }
}
BENCHMARK(BM_Enroll)->Iterations(100)->Unit(benchmark::kMillisecond);

// The same enrollment with the certificate signed in this process (as `control serve` does).
void BM_EnrollSignedInProcess(benchmark::State& state) {
  Fixture fixture(true);
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = fixture.enrollBody(fixture.network->invite("varnel", std::chrono::hours(1)).value().code);
    state.ResumeTiming();
    auto reply = fixture.network->enroll(body);
    if (reply.isError()) state.SkipWithError(reply.error().text.c_str());
  }
}
BENCHMARK(BM_EnrollSignedInProcess)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_BareNebulaCertSign(benchmark::State& state) {
  Fixture fixture;
  int n = 0;
  for (auto _ : state) {
    auto signedCert = fixture.certs.sign({.caCert = fixture.folder.path() / "ca.crt",
                                          .caKey = fixture.folder.path() / "ca.key", .name = std::to_string(++n),
                                          .cidr = "100.64.1.2/10", .groups = {"user-varnel"},
                                          .publicKey = fixture.folder.path() / "device.pub",
                                          .outCert = fixture.folder.path() / ("c" + std::to_string(n) + ".crt")});
    if (signedCert.isError()) state.SkipWithError(signedCert.error().c_str());
  }
}
BENCHMARK(BM_BareNebulaCertSign)->Iterations(100)->Unit(benchmark::kMillisecond);

// A user with 1,000 devices, made through the store (no certificates needed to list them).
Fixture& thousand() {
  static Fixture* fixture = [] {
    auto* f = new Fixture();
    auto user = f->store->createUser("varnel").value();
    for (int i = 0; i < 1000; ++i) {
      (void)f->store->addNode({.user = user.id, .hostname = "varnel-" + std::to_string(10000000 + i),
                               .fingerprint = std::string(64, 'a'), .pollKey = std::string(64, 'b'),
                               .lastSeen = f->now, .created = f->now});
    }
    return f;
  }();
  return *fixture;
}

void BM_PollReply1000(benchmark::State& state) {
  Fixture& fixture = thousand();
  StoreNode self = fixture.store->node(1).value().value();
  for (auto _ : state) benchmark::DoNotOptimize(fixture.network->pollReply(self, "nonce-nonce-nonce-1"));
  state.counters["rssKiB"] = static_cast<double>(test_support::residentBytes() >> 10);
}
BENCHMARK(BM_PollReply1000)->Unit(benchmark::kMillisecond);

void BM_StoreRows1000(benchmark::State& state) {
  Fixture& fixture = thousand();
  for (auto _ : state) benchmark::DoNotOptimize(fixture.store->nodesOf(1).value().size());
}
BENCHMARK(BM_StoreRows1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
