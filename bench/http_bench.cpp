// The http library's hot paths, each beside a baseline measured in the same run:
//
// - RoundTrip/Server vs RoundTrip/BareEcho: a small JSON POST on a fresh connection (as the
//   agent's hooks do), answered by a handler, beside a bare epoll loop that echoes the
//   request bytes back and closes. Counters p50_us / p99_us per request.
// - WebSocketSend vs RawSocketSend: 64 KiB binary messages to one reader through the
//   server's queued writer, beside the same bytes written to a plain loopback socket.
// - TlsClientSend / TlsClientReceive vs RawSocketSend: the same 128 MiB in 64 KiB pieces
//   through the client's TLS layer (Socket::startTls) to and from OpenSSL driving the other
//   end on its own, beside the plain loopback socket: the price of TLS on a relay link.
// - WebSocketDecode vs Memcpy: masked 64 KiB frames through the incremental reader, beside
//   copying the same bytes.
// - IdleConnections: resident memory per idle connection held by the server (10,000).
// - HookRoundTrip/Actor/N vs HookRoundTrip/BareHandOff/N: what the agent's hooks do, a 2 KB
//   JSON POST on a fresh connection, from N clients at once (1 and 64): our server with a
//   coroutine handler on an actor (SerialExecutor), beside a bare epoll loop that hands
//   each request to one worker thread through a mutex and condition variable and lets the
//   worker answer (the same hop to one serial thread, without parsing or coroutines).
//   Counters: requests per second, p50_us / p99_us per request.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/bare_loop.h"
#include "bench/held_clients.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/async/task.h"
#include "base/testing/process_probe.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/server/server_websocket.h"
#include "http/io/socket.h"
#include "http/websocket/websocket.h"
#include "http/websocket/websocket_codec.h"

using namespace varnel::http;

namespace {

const std::string kBody = "{\"hook_event_name\":\"PreToolUse\",\"tool\":\"Bash\"}";
const std::string kRequest = "POST /hook/abc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;

// Read once, echo, close.
class BareEcho final : public varnel::bench::BareLoop {
 public:
  BareEcho() { startLoop(); }
  ~BareEcho() override { stopLoop(); }

 private:
  void readable(int fd) override {
    char buffer[65536];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) send(fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
    forget(fd);
    close(fd);
  }
};

// One request on a fresh connection; returns the bytes answered.
std::size_t roundTrip(std::uint16_t port) {
  auto socket = Socket::connect("127.0.0.1", port).releaseValue();
  (void)socket->write(kRequest);
  std::size_t total = 0;
  while (true) {
    auto bytes = socket->read(65536);
    if (bytes.isError() || !bytes.value()) break;
    total += bytes.value()->size();
  }
  return total;
}

void reportPercentiles(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

void measureRoundTrips(benchmark::State& state, std::uint16_t port) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(roundTrip(port));
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  reportPercentiles(state, samples);
}

void RoundTrip_Server(benchmark::State& state) {
  HTTPServer server({}, [](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
    connection->respond(HTTPServer::Response::text(request.body.empty() ? "{}" : "{\"ok\":true}", 200));
  });
  const auto port = server.start().value();
  measureRoundTrips(state, port);
}
BENCHMARK(RoundTrip_Server)->Iterations(5000)->UseRealTime();

void RoundTrip_BareEcho(benchmark::State& state) {
  BareEcho echo;
  measureRoundTrips(state, echo.port());
}
BENCHMARK(RoundTrip_BareEcho)->Iterations(5000)->UseRealTime();

constexpr std::size_t kFrame = 65536;
constexpr int kMessages = 2048;  // 128 MiB per iteration

void WebSocketSend(benchmark::State& state) {
  std::atomic<ServerWebSocket*> socket{nullptr};
  std::shared_ptr<ServerWebSocket> keep;
  std::mutex lock;
  HTTPServer server({}, [&](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
    auto accepted = ServerWebSocket::accept(*connection, request, {});
    std::lock_guard guard(lock);
    keep = accepted;
    socket = accepted.get();
  });
  const auto port = server.start().value();
  // The reader takes raw bytes, as the raw baseline's reader does: what is measured is the
  // server's path (queue, framing, reactor writes).
  auto client = Socket::connect("127.0.0.1", port).releaseValue();
  (void)client->write("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) head += *client->read(1).value();
  while (!socket) std::this_thread::yield();
  const std::string payload(kFrame, 'w');
  const std::size_t frameBytes = WebSocketCodec::encode(WebSocketCodec::Opcode::Binary, payload, true, std::nullopt).size();
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < kMessages; ++i) {
        // Stay under the queue limit: wait while 16 MiB are pending.
        while (socket.load()->queuedBytes() > (16u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        socket.load()->sendBinary(payload);
      }
    });
    std::size_t left = kMessages * frameBytes;
    while (left > 0) left -= client->read(65536).value()->size();
    sender.join();
  }
  state.SetBytesProcessed(state.iterations() * kMessages * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(WebSocketSend)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void RawSocketSend(benchmark::State& state) {
  auto listener = Socket::listen("127.0.0.1", 0, 4).releaseValue();
  auto client = Socket::connect("127.0.0.1", listener->localPort()).releaseValue();
  auto server = listener->accept().releaseValue();
  const std::string payload(kFrame, 'w');
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < kMessages; ++i) (void)server->write(payload);
    });
    std::size_t left = kMessages * kFrame;
    while (left > 0) {
      auto bytes = client->read(65536);
      left -= bytes.value()->size();
    }
    sender.join();
  }
  state.SetBytesProcessed(state.iterations() * kMessages * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(RawSocketSend)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The far end of a TLS connection as OpenSSL drives it on its own (blocking, on the
// descriptor), with a self-signed certificate for "localhost" made by the openssl command.
struct TlsPeer {
  std::string folder;
  SSL_CTX* context = nullptr;
  TlsPeer() {
    char pattern[] = "/tmp/varnel-tls-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                             "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                             folder + "/key.pem -out " + folder + "/cert.pem 2>/dev/null";
    if (std::system(make.c_str()) != 0) std::abort();
    context = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(context, (folder + "/cert.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, (folder + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
      std::abort();
    }
  }
  ~TlsPeer() {
    SSL_CTX_free(context);
    std::filesystem::remove_all(folder);
  }
  std::string caFile() const { return folder + "/cert.pem"; }
};

// A client Socket with TLS on (our layer) and the server's SSL on the accepted descriptor.
struct TlsPair {
  std::shared_ptr<Socket> client;
  SSL* server = nullptr;
  int serverFd = -1;
  explicit TlsPair(const TlsPeer& peer) {
    auto listener = Socket::listen("127.0.0.1", 0, 4).releaseValue();
    client = Socket::dial("localhost", listener->localPort(), 10).releaseValue();
    serverFd = listener->accept().releaseValue()->releaseDescriptor();
    std::thread accepting([&] {
      server = SSL_new(peer.context);
      SSL_set_fd(server, serverFd);
      if (SSL_accept(server) != 1) std::abort();
    });
    if (client->startTls("localhost", peer.caFile(), 10).isError()) std::abort();
    accepting.join();
  }
  ~TlsPair() {
    client->close();
    SSL_free(server);
    ::close(serverFd);
  }
};

// 128 MiB in 64 KiB writes through our TLS layer, read by OpenSSL's own blocking SSL_read;
// the baseline is RawSocketSend (the same bytes over a plain loopback socket).
void TlsClientSend(benchmark::State& state) {
  TlsPeer peer;
  TlsPair pair(peer);
  const std::string payload(kFrame, 't');
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < kMessages; ++i) (void)pair.client->write(payload);
    });
    std::size_t left = kMessages * kFrame;
    while (left > 0) {
      const int n = SSL_read(pair.server, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) std::abort();
      left -= static_cast<std::size_t>(n);
    }
    sender.join();
  }
  state.SetBytesProcessed(state.iterations() * kMessages * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(TlsClientSend)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The other way: OpenSSL writes, our layer reads (the agent's relay reads).
void TlsClientReceive(benchmark::State& state) {
  TlsPeer peer;
  TlsPair pair(peer);
  const std::string payload(kFrame, 'r');
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < kMessages; ++i) {
        if (SSL_write(pair.server, payload.data(), static_cast<int>(payload.size())) <= 0) std::abort();
      }
    });
    std::size_t left = kMessages * kFrame;
    while (left > 0) left -= pair.client->read(65536).value()->size();
    sender.join();
  }
  state.SetBytesProcessed(state.iterations() * kMessages * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(TlsClientReceive)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string maskedFrames(int count) {
  std::string wire;
  const std::string payload(kFrame, 'd');
  for (int i = 0; i < count; ++i) {
    wire += WebSocketCodec::encode(WebSocketCodec::Opcode::Binary, payload, true, WebSocketCodec::Mask{1, 2, 3, 4});
  }
  return wire;
}

void WebSocketDecode(benchmark::State& state) {
  const std::string wire = maskedFrames(64);
  for (auto _ : state) {
    WebSocketReader reader;
    // As the reactor reads: 64 KiB at a time.
    for (std::size_t at = 0; at < wire.size(); at += 65536) {
      reader.append(std::string_view(wire).substr(at, 65536));
      while (auto event = reader.next()) benchmark::DoNotOptimize(event->message.data.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(WebSocketDecode);

void Memcpy(benchmark::State& state) {
  const std::string wire = maskedFrames(64);
  std::string copy(wire.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), wire.data(), wire.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(Memcpy);

void IdleConnections(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(count + 100)) {
    state.SkipWithError("not enough descriptors");
    return;
  }
  for (auto _ : state) {
    // Each client's request is held (parked, as a permission request is): no thread, no
    // deadline, only its connection's state.
    std::mutex heldLock;
    std::vector<std::shared_ptr<HTTPConnection>> held;
    held.reserve(static_cast<std::size_t>(count));
    HTTPServer server({.limits = {.maxConnections = static_cast<std::size_t>(count) + 10}},
                      [&](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request) {
                        std::lock_guard guard(heldLock);
                        held.push_back(std::move(connection));
                      });
    const auto port = server.start().value();
    const long before = static_cast<long>(varnel::test_support::residentBytes() >> 10);
    // The clients live in a child process: their descriptors and memory are not ours.
    varnel::bench::HeldClients clients(count, [port](int) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
      static const char request[] = "POST /hook/held HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
      return send(fd, request, sizeof request - 1, MSG_NOSIGNAL) >= 0;
    });
    if (!clients.ready()) {
      state.SkipWithError("the client process could not connect");
      return;
    }
    while (true) {
      {
        std::lock_guard guard(heldLock);
        if (held.size() >= static_cast<std::size_t>(count)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const long after = static_cast<long>(varnel::test_support::residentBytes() >> 10);
    state.counters["bytes_per_connection"] = static_cast<double>(after - before) * 1024 / count;
    state.counters["open"] = static_cast<double>(server.openConnections());
    clients.release();
    std::lock_guard guard(heldLock);
    for (auto& connection : held) connection->respond(HTTPServer::Response::text("", 204));
    held.clear();
  }
}
BENCHMARK(IdleConnections)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- hook round trips: a 2 KB body, 1 and 64 clients ----

const std::string kHookBody = [] {
  std::string body = "{\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"";
  body += std::string(2048 - body.size() - 4, 'x');
  return body + "\"}}";
}();
const std::string kHookRequest = "POST /hook/abc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + std::to_string(kHookBody.size()) + "\r\n\r\n" + kHookBody;
const std::string kHookAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                "Connection: close\r\n\r\n{}";

// One hook request on a fresh connection, closed with a reset once answered so that tens of
// thousands of runs leave no TIME_WAIT behind. Returns the bytes answered.
std::size_t hookRoundTrip(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t total = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, kHookRequest.data(), kHookRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kHookRequest.size())) {
    char buffer[4096];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) total += static_cast<std::size_t>(got);
  }
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  return total;
}

// The baseline: the bare loop reads each request whole (by its length) and hands it to one
// worker thread (mutex + condition variable), which answers and closes.
class BareHandOff final : public varnel::bench::BareLoop {
 public:
  BareHandOff() : worker_([this] { answer(); }) { startLoop(); }
  ~BareHandOff() override {
    stopLoop();
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
      wake_.notify_one();
    }
    worker_.join();
  }

 private:
  void readable(int fd) override {
    char buffer[65536];
    std::string& in = partial_[fd];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) in.append(buffer, static_cast<std::size_t>(got));
    if (in.size() < kHookRequest.size() && got != 0) return;  // the rest is on its way
    forget(fd);
    partial_.erase(fd);
    std::lock_guard guard(lock_);
    ready_.push_back(fd);
    wake_.notify_one();
  }
  void answer() {
    std::unique_lock guard(lock_);
    while (true) {
      wake_.wait(guard, [&] { return stopping_ || !ready_.empty(); });
      if (ready_.empty()) return;
      const int fd = ready_.front();
      ready_.pop_front();
      guard.unlock();
      send(fd, kHookAnswer.data(), kHookAnswer.size(), MSG_NOSIGNAL);
      close(fd);
      guard.lock();
    }
  }
  std::unordered_map<int, std::string> partial_;  // loop thread only
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<int> ready_;  // guarded by lock_
  bool stopping_ = false;  // guarded by lock_
  std::thread worker_;
};

constexpr int kHookTripsPerClient = 20;

// Each iteration: `clients` threads each make kHookTripsPerClient round trips at once.
void measureHookRoundTrips(benchmark::State& state, std::uint16_t port) {
  const int clients = static_cast<int>(state.range(0));
  std::vector<double> samples;
  std::mutex samplesLock;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        std::vector<double> mine;
        for (int i = 0; i < kHookTripsPerClient; ++i) {
          const auto start = std::chrono::steady_clock::now();
          if (hookRoundTrip(port) == 0) state.SkipWithError("no answer");
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        std::lock_guard guard(samplesLock);
        samples.insert(samples.end(), mine.begin(), mine.end());
      });
    }
    for (auto& thread : threads) thread.join();
  }
  state.SetItemsProcessed(state.iterations() * clients * kHookTripsPerClient);
  reportPercentiles(state, samples);
}

void HookRoundTrip_Actor(benchmark::State& state) {
  varnel::base::SystemClock clock;
  varnel::base::SerialExecutor actor("bench-actor", clock);
  HTTPServer server({}, HTTPServer::onExecutor(actor, [](std::shared_ptr<HTTPConnection> connection,
                                                         HTTPServer::Request request) -> varnel::base::Task<void> {
    connection->respond(HTTPServer::Response::json(
        request.body.size() == kHookBody.size() ? varnel::base::WireJSON::object() : varnel::base::WireJSON(), 200));
    co_return;
  }));
  const auto port = server.start().value();
  measureHookRoundTrips(state, port);
}
BENCHMARK(HookRoundTrip_Actor)->Arg(1)->Arg(64)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

void HookRoundTrip_BareHandOff(benchmark::State& state) {
  BareHandOff bare;
  measureHookRoundTrips(state, bare.port());
}
BENCHMARK(HookRoundTrip_BareHandOff)->Arg(1)->Arg(64)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
