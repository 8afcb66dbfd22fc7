// What the window proof adds to a request of PC A's node to PC B's node, in one run, on
// loopback in this process (the real LocalWindow, B's real inbound listener and a small
// node on B that answers at once):
//
//   raw       a fresh TCP connection straight to B's node, one request and its answer
//             (the baseline: what B's answer costs without any window);
//   kept      the same request through A's window on the connection it keeps open to B's
//             inbound listener (what every request after a connection's first pays);
//   fresh     the same through A's window when every request needs a new connection to B
//             (B's node ends each answer by closing, so the inbound listener cannot keep
//             it): the dial, the challenge, the proof and its check on every request;
//   proof     the proof's own computation on both sides (two X25519, HKDF, two HMAC).
//
// p50 of each is printed with the differences at the end.
//
//   build/default/bench/window_proof_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/socket.h"
#include "net/window/local_window.h"
#include "net/window/splice.h"
#include "net/window/window_proof.h"

namespace {

using varnel::http::HTTPServer;
using varnel::http::Socket;
namespace net = varnel::net;

// B's node: answers every request on its connection with a short body; with `closing` it
// ends the body by closing instead of by a length.
class SmallNode {
 public:
  explicit SmallNode(bool closing) : closing_(closing) {
    listener_ = Socket::listen("127.0.0.1", 0, 64).value();
    port_ = listener_->localPort();
    thread_ = std::thread([this] {
      for (;;) {
        auto accepted = listener_->accept();
        if (accepted.isError()) return;
        std::thread([this, socket = accepted.releaseValue()] { serve(*socket); }).detach();
      }
    });
  }
  ~SmallNode() {
    listener_->close();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(Socket& socket) {
    std::string bytes;
    for (;;) {
      while (bytes.find("\r\n\r\n") == std::string::npos) {
        auto more = socket.read(65536);
        if (more.isError() || !more.value()) return;
        bytes += *more.value();
      }
      bytes.erase(0, bytes.find("\r\n\r\n") + 4);
      const std::string answer = closing_ ? "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"name\":\"pc-b\"}"
                                          : "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"name\":\"pc-b\"}";
      if (socket.write(answer).isError() || closing_) return socket.close();
    }
  }
  const bool closing_;
  std::shared_ptr<Socket> listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A's window in front of B's inbound listener in front of `node`.
struct Pair {
  explicit Pair(const SmallNode& node) {
    const net::DialFunction dial = [](const std::string& host, std::uint16_t port, double seconds) {
      return net::dialTCP(host, port, seconds);
    };
    const std::string callerKey = net::windowPublicText(*keyA);
    inbound = std::make_unique<HTTPServer>(
        HTTPServer::Options{},
        net::inboundHandler({.nodeAddress = "127.0.0.1:" + std::to_string(node.port()),
                             .secret = "secret-b",
                             .selfId = "id-b",
                             .windowKey = keyB,
                             .whois = [callerKey](const std::string&)
                                 -> varnel::base::Result<net::PeerIdentity, std::string> {
                               return net::PeerIdentity{"id-a", "pc-a", callerKey};
                             },
                             .dial = dial}));
    const std::uint16_t inboundPort = inbound->start().value();
    const std::string peerKey = net::windowPublicText(*keyB);
    net::LocalWindow local{
        .secret = "secret-a",
        .peerPort = inboundPort,
        .peers = [peerKey](bool) -> varnel::base::Result<std::vector<net::WindowPeer>, std::string> {
          return std::vector<net::WindowPeer>{{.id = "id-b",
                                               .hostname = "pc-b",
                                               .ips = {"127.0.0.1"},
                                               .online = true,
                                               .windowKey = peerKey}};
        },
        .dial = dial,
        .selfId = "id-a",
        .windowKey = keyA,
    };
    window = std::make_unique<HTTPServer>(HTTPServer::Options{}, local.handler());
    windowPort = window->start().value();
  }
  std::shared_ptr<const net::X25519PrivateKey> keyA =
      std::make_shared<const net::X25519PrivateKey>(net::X25519PrivateKey::generate());
  std::shared_ptr<const net::X25519PrivateKey> keyB =
      std::make_shared<const net::X25519PrivateKey>(net::X25519PrivateKey::generate());
  std::unique_ptr<HTTPServer> inbound;
  std::unique_ptr<HTTPServer> window;
  std::uint16_t windowPort = 0;
};

struct World {
  SmallNode keeping{false};
  SmallNode closing{true};
  Pair kept{keeping};
  Pair fresh{closing};
};

World& world() {
  static World* made = new World();  // lives to the end of the process
  return *made;
}

// One request on a new connection to `port`, read to the answer's close.
bool once(std::uint16_t port, const std::string& request) {
  auto socket = Socket::connect("127.0.0.1", port);
  if (socket.isError() || socket.value()->write(request).isError()) return false;
  std::string got;
  for (;;) {
    auto more = socket.value()->read(65536);
    if (more.isError() || !more.value()) break;
    got += *more.value();
  }
  socket.value()->close();
  return got.find("pc-b") != std::string::npos;
}

std::vector<double> rawTimes, keptTimes, freshTimes, proofTimes;

void timed(benchmark::State& state, std::vector<double>& times, const std::function<bool()>& body) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!body()) {
      state.SkipWithError("no answer");
      return;
    }
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
}

const std::string kThroughWindow = "GET /peer/id-b/api/info HTTP/1.1\r\nHost: w\r\nX-Varnel-Mesh: secret-a\r\n\r\n";

void BM_RawRequestToTheNode(benchmark::State& state) {
  const std::uint16_t port = world().closing.port();
  timed(state, rawTimes, [&] { return once(port, "GET /api/info HTTP/1.1\r\nHost: b\r\n\r\n"); });
}
void BM_ThroughTheWindowOnAKeptConnection(benchmark::State& state) {
  const std::uint16_t port = world().kept.windowPort;
  (void)once(port, kThroughWindow);  // opens the kept connection
  timed(state, keptTimes, [&] { return once(port, kThroughWindow); });
}
void BM_ThroughTheWindowProvingEachConnection(benchmark::State& state) {
  const std::uint16_t port = world().fresh.windowPort;
  timed(state, freshTimes, [&] { return once(port, kThroughWindow); });
}
void BM_TheProofAlone(benchmark::State& state) {
  const auto a = net::X25519PrivateKey::generate();
  const auto b = net::X25519PrivateKey::generate();
  timed(state, proofTimes, [&] {
    const std::string nonce = net::windowNonce();
    const std::string proof = net::windowProof(a, b.publicKey(), net::kInboundService, "id-a", "id-b", nonce);
    return net::checkWindowProof(b, a.publicKey(), net::kInboundService, "id-a", "id-b", nonce, proof);
  });
}

BENCHMARK(BM_RawRequestToTheNode)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_ThroughTheWindowOnAKeptConnection)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_ThroughTheWindowProvingEachConnection)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_TheProofAlone)->Iterations(2000)->UseRealTime();

double p50(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double raw = p50(rawTimes), kept = p50(keptTimes), fresh = p50(freshTimes), proof = p50(proofTimes);
  std::printf(
      "p50 ms: raw %.3f, through the window kept %.3f (+%.3f), proving each connection %.3f "
      "(+%.3f over kept), the proof's computation %.3f\n",
      raw, kept, kept - raw, fresh, fresh - kept, proof);
  return 0;
}
