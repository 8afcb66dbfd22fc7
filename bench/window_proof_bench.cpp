// What the window adds to a request of PC A's node to PC B's node, in one run, on loopback
// in this process (the real LocalWindow, B's real inbound listener, and B's node as the
// node's own HTTP server answers: on its reactor, one request per connection):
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
// BM_WindowRounds takes raw and kept request by request in turn (raw, kept, raw, ...), in
// rounds, with plain blocking sockets on the caller's side; each round gives its p50 of both
// and their difference, and the figures are the medians of the rounds. The others print p50
// of each at the end.
//
//   build/default/bench/window_proof_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/interleaved.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/io/socket.h"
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
  template <typename Node>
  explicit Pair(const Node& node) {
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

// B's node as the node's own server answers: on the reactor, one request per connection.
struct ServerNode {
  ServerNode()
      : server({.host = "127.0.0.1", .port = 0},
               [](std::shared_ptr<varnel::http::HTTPConnection> connection, HTTPServer::Request) {
                 HTTPServer::Response answer;
                 answer.headers["content-type"] = "application/json";
                 answer.body = "{\"name\":\"pc-b\"}";
                 connection->respond(answer);
               }) {
    port_ = server.start().value();
  }
  std::uint16_t port() const { return port_; }
  HTTPServer server;
  std::uint16_t port_ = 0;
};

struct World {
  ServerNode node;
  SmallNode closing{true};
  Pair kept{node};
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
  const std::uint16_t port = world().node.port();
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

// The caller's side in plain blocking sockets: one request on a new connection to `port`,
// read to the answer's close; false when no answer naming pc-b came.
bool plainOnce(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool named = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string got;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    named = got.find("pc-b") != std::string::npos;
  }
  ::close(fd);
  return named;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_WindowRounds(benchmark::State& state) {
  World& w = world();
  const std::string direct = "GET /api/info HTTP/1.1\r\nHost: b\r\n\r\n";
  // Warm: the kept connection to B opened and B's node connection dialled ahead.
  for (int i = 0; i < 20; ++i) (void)plainOnce(w.kept.windowPort, kThroughWindow);
  varnel::bench::Rounds rounds;
  for (auto _ : state) {
    std::vector<double> raw, kept;
    for (int i = 0; i < 200; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (!plainOnce(w.node.port(), direct)) return state.SkipWithError("no answer from the node");
      raw.push_back(msSince(start));
      start = std::chrono::steady_clock::now();
      if (!plainOnce(w.kept.windowPort, kThroughWindow)) return state.SkipWithError("no answer through the window");
      kept.push_back(msSince(start));
    }
    const double rawP50 = varnel::bench::percentile(raw, 0.5);
    const double keptP50 = varnel::bench::percentile(kept, 0.5);
    rounds.add("raw_p50_ms", rawP50);
    rounds.add("window_p50_ms", keptP50);
    rounds.add("window_added_ms", keptP50 - rawP50);
    rounds.add("raw_p90_ms", varnel::bench::percentile(raw, 0.9));
    rounds.add("window_p90_ms", varnel::bench::percentile(kept, 0.9));
  }
  rounds.report(state);
  rounds.print("a request through the window beside one straight to B's node");
}
BENCHMARK(BM_WindowRounds)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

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
