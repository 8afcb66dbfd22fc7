// A large file of PC B read by a client of PC A through A's node (the file route's relay
// through varnel-net's local window) beside the same bytes through a CONNECT tunnel of the
// same window, in one run. Both reach the same server on B, through the real window
// (LocalWindow), B's real inbound listener and B's real tunnel server, all on loopback in
// this process (no network namespaces). The ratio gateway/tunnel is printed at the end.
//
//   build/default/bench/file_gateway_bench                    # 1 GiB per read
//   VARNEL_GATEWAY_BENCH_MB=64 build/default/bench/file_gateway_bench
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "http/server/http_server.h"
#include "http/io/socket.h"
#include "net/window/local_window.h"
#include "net/window/splice.h"
#include "net/window/tunnel.h"
#include "net/window/window_proof.h"
#include "node/kit/net/file_relay.h"

namespace {

using varnel::http::HTTPServer;
using varnel::http::Socket;

// Read again on each call, so the server's size, the expected size in read() and the printed
// figure agree only while the variable stays unchanged. The shift turns MiB into bytes: 64 gives
// 67,108,864, and an unset variable gives 1 GiB.
std::uint64_t sizeBytes() {
  const char* mb = std::getenv("VARNEL_GATEWAY_BENCH_MB");
  return (mb ? std::strtoull(mb, nullptr, 10) : 1024ull) << 20;
}

// B's server: answers every request with `size` bytes, written from one 1 MiB buffer.
class BigFileServer {
 public:
  explicit BigFileServer(std::uint64_t size) : size_(size) {
    listener_ = Socket::listen("127.0.0.1", 0, 16).value();
    port_ = listener_->localPort();
    thread_ = std::thread([this] {
      for (;;) {
        auto accepted = listener_->accept();
        if (accepted.isError()) return;
        // The lambda owns the accepted socket, which keeps it open until serve() returns, while
        // the accept loop goes straight back to waiting.
        std::thread([this, socket = accepted.releaseValue()] { serve(*socket); }).detach();
      }
    });
  }
  // The accept loop leaves only when accept() fails, so the listener has to be closed before the
  // join or the join would wait forever.
  ~BigFileServer() {
    listener_->close();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Reads up to the blank line and ignores what was asked, so both paths get the same answer
  // whatever request line reaches this server.
  void serve(Socket& socket) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto more = socket.read(65536);
      if (more.isError() || !more.value()) return;
      head += *more.value();
    }
    // The body stays empty and the length goes to head() instead, because the bytes are streamed
    // below rather than held in memory at once.
    HTTPServer::Response answer{.status = 200, .headers = {{"Content-Type", "application/octet-stream"}}, .body = {}};
    if (socket.write(answer.head(size_)).isError()) return;
    const std::string piece(1 << 20, 'b');
    for (std::uint64_t sent = 0; sent < size_;) {
      // Caps the last piece at what is left. Sizes from sizeBytes() are whole MiB, so 64 MiB goes
      // out as 64 full pieces.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size_ - sent));
      if (socket.write(std::string_view(piece).substr(0, n)).isError()) return;
      sent += n;
    }
    // One answer per connection: drain() counts until its reads end, not up to a stated length.
    socket.close();
  }
  const std::uint64_t size_;
  std::shared_ptr<Socket> listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// PC A's window and node, PC B's inbound listener, tunnel server and file server.
struct World {
  // Built from B back towards A, since a stage needs the port of the one behind it: the file
  // server first, then the inbound listener and the tunnel server, then the window, then the node.
  World() : file(sizeBytes()) {
    const varnel::net::DialFunction dial = [](const std::string& host, std::uint16_t port, double seconds) {
      return varnel::net::dialTCP(host, port, seconds);
    };
    // Whatever address is asked about, the answer is pc-a with keyA's public half; in this process
    // the callers all come from loopback.
    const varnel::net::WhoisFunction whois = [this](const std::string&) -> varnel::base::Result<varnel::net::PeerIdentity, std::string> {
      return varnel::net::PeerIdentity{"id-a", "pc-a", varnel::net::windowPublicText(*keyA)};
    };
    inbound = std::make_unique<HTTPServer>(
        HTTPServer::Options{},
        varnel::net::inboundHandler({.nodeAddress = "127.0.0.1:" + std::to_string(file.port()),
                                     .secret = "secret-b",
                                     .selfId = "id-b",
                                     .windowKey = keyB,
                                     .whois = whois,
                                     .dial = dial}));
    const std::uint16_t inboundPort = inbound->start().value();
    tunnelListener = Socket::listen("127.0.0.1", 0, 16).value();
    tunnel = varnel::net::TunnelServer{
        .whois = whois, .dial = {}, .log = nullptr, .refusedPorts = {}, .selfId = "id-b", .windowKey = keyB};
    // serve() holds this thread until the listener is closed, which the destructor does before
    // joining.
    tunnelThread = std::thread([this] { (void)tunnel.serve(tunnelListener); });
    varnel::net::LocalWindow local{
        .secret = "secret-a",
        .peerPort = inboundPort,
        .tunnelPort = tunnelListener->localPort(),
        .status = [this]() -> varnel::base::Result<varnel::net::WindowStatus, std::string> {
          // A's whole view of the network: one online peer, id-b, at loopback. It carries keyB's
          // public half, as whois gives B the public half of keyA, so both sides can check each
          // other.
          return varnel::net::WindowStatus{
              .id = "id-a", .hostname = "pc-a", .user = {}, .ips = {"127.0.0.1"},
              .peers = {{.id = "id-b", .hostname = "pc-b", .ips = {"127.0.0.1"}, .online = true,
                         .windowKey = varnel::net::windowPublicText(*keyB)}},
              .control = {}};
        },
        .dial = dial,
        .selfId = "id-a",
        .windowKey = keyA,
    };
    window = std::make_unique<HTTPServer>(HTTPServer::Options{}, local.handler());
    windowPort = window->start().value();
    node = std::make_unique<HTTPServer>(
        HTTPServer::Options{},
        HTTPServer::onExecutor(actor, [this](std::shared_ptr<varnel::http::HTTPConnection> connection,
                                             HTTPServer::Request request) {
          // Copied out first, because the request itself is moved away in the call below.
          std::string machine = request.query["machine"];
          return varnel::kit::FileRelay::relay(
              {.pool = pool,
               .mark = mark,
               .authenticate = [](const std::string& token) { return token == "t"; },
               .network = [] {
                 // Joined, with id-b as the one known machine; it has to match the machine
                 // parameter in the URL that read() sends.
                 varnel::wire::WireNet net;
                 net.phase = varnel::wire::WireNet::Phase::Joined;
                 net.machines.push_back({.id = "id-b", .name = "pc-b"});
                 return net;
               },
               .window = [this]() -> std::optional<varnel::kit::NetWindow> {
                 // Looks the port up when a request arrives; windowPort is set before the node
                 // starts.
                 return varnel::kit::NetWindow{"127.0.0.1", windowPort};
               }},
              std::move(connection), std::move(request), std::move(machine));
        }));
    nodePort = node->start().value();
  }
  // Takes the stages down from the client's side to B's, so a stage goes before the one it
  // forwards to. Closing the tunnel listener lets serve() return for the join.
  ~World() {
    node.reset();
    window.reset();
    inbound.reset();
    tunnelListener->close();
    tunnelThread.join();
  }

  std::shared_ptr<const varnel::net::X25519PrivateKey> keyA =
      std::make_shared<const varnel::net::X25519PrivateKey>(varnel::net::X25519PrivateKey::generate());
  std::shared_ptr<const varnel::net::X25519PrivateKey> keyB =
      std::make_shared<const varnel::net::X25519PrivateKey>(varnel::net::X25519PrivateKey::generate());
  // Members are initialised in this order, so the keys, file server, pool and actor exist before
  // the servers that use them and outlive them on destruction.
  BigFileServer file;
  varnel::base::SystemClock clock;
  varnel::base::BlockingPool pool{clock};
  varnel::base::SerialExecutor actor{"node", clock};
  // The same text as the window's secret and the X-Varnel-Mesh header in read(); the three must
  // stay equal.
  const varnel::kit::MeshMark mark{"secret-a"};
  std::unique_ptr<HTTPServer> inbound;
  std::shared_ptr<Socket> tunnelListener;
  varnel::net::TunnelServer tunnel;
  std::thread tunnelThread;
  std::unique_ptr<HTTPServer> window;
  std::uint16_t windowPort = 0;
  std::unique_ptr<HTTPServer> node;
  std::uint16_t nodePort = 0;
};

World& world() {
  static World* made = new World();  // lives to the end of the process
  return *made;
}

// Reads one answer to its end and gives the body's length (after the head ending "\r\n\r\n"
// that `heads` of them precede: 2 for the tunnel, whose CONNECT answer comes first).
std::uint64_t drain(Socket& socket, int heads) {
  std::string buffer;
  while (heads > 0) {
    auto more = socket.read(1 << 20);
    if (more.isError() || !more.value()) return 0;
    buffer += *more.value();
    std::size_t end;
    // One read may carry both heads and the first body bytes, hence the inner loop. With heads at
    // 2, a buffer of two heads followed by "bbb" ends as "bbb", which counts as 3 body bytes. A
    // blank line split over two reads is found once the buffer holds both parts.
    while (heads > 0 && (end = buffer.find("\r\n\r\n")) != std::string::npos) {
      buffer.erase(0, end + 4);
      --heads;
    }
  }
  std::uint64_t body = buffer.size();
  for (;;) {
    auto more = socket.read(1 << 20);
    // An error ends the count just like a normal end; the caller notices a cut transfer by
    // comparing the length.
    if (more.isError() || !more.value()) return body;
    body += more.value()->size();
  }
}

// MiB/s per completed read, filled by the benchmarks and summarised in main() after they have run.
std::vector<double> gatewayRates, tunnelRates;

void read(benchmark::State& state, bool throughGateway, std::vector<double>& rates) {
  // Fetched before the timed loop, so building the servers and keys on first use is not measured.
  World& w = world();
  const std::uint64_t size = sizeBytes();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<Socket> socket;
    std::uint64_t got = 0;
    if (throughGateway) {
      socket = Socket::connect("127.0.0.1", w.nodePort).value();
      (void)socket->write("GET /api/files/content?machine=id-b&token=t&path=big HTTP/1.1\r\nHost: a\r\n\r\n");
      got = drain(*socket, 1);
    } else {
      // The GET is sent along with the CONNECT without waiting for its answer, so two heads come
      // back before the body.
      socket = Socket::connect("127.0.0.1", w.windowPort).value();
      (void)socket->write("CONNECT id-b:" + std::to_string(w.file.port()) +
                          " HTTP/1.1\r\nHost: w\r\nX-Varnel-Mesh: secret-a\r\n\r\nGET /big HTTP/1.1\r\nHost: b\r\n\r\n");
      got = drain(*socket, 2);
    }
    socket->close();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != size) {
      state.SkipWithError("short read");
      return;
    }
    // For example, 1 GiB in 0.5 s is recorded as 2048 MiB/s; connecting and closing are part of
    // the time.
    rates.push_back(static_cast<double>(size) / seconds / (1 << 20));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_FileReadThroughGateway(benchmark::State& state) { read(state, true, gatewayRates); }
void BM_FileReadThroughConnectTunnel(benchmark::State& state) { read(state, false, tunnelRates); }

// Real time, because the transfer runs mostly on other threads, whose work this thread's CPU time
// would miss.
BENCHMARK(BM_FileReadThroughConnectTunnel)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileReadThroughGateway)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes a copy, so sorting leaves the caller's order alone. Three rates give the middle one, an
// even count the upper of the two middle ones, and none gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double gateway = median(gatewayRates), tunnel = median(tunnelRates);
  // A benchmark left out by a filter has a median of 0; the check on the tunnel's rate then prints
  // a ratio of 0 instead of dividing by zero.
  std::printf("file read of %llu MiB: gateway %.0f MiB/s, CONNECT tunnel %.0f MiB/s, ratio %.2f (goal >= 0.7)\n",
              static_cast<unsigned long long>(sizeBytes() >> 20), gateway, tunnel, tunnel > 0 ? gateway / tunnel : 0.0);
  return 0;
}
