// The relay channel beside a plain WebSocket forwarder in the same layout: a browser on the
// relay's /client, the relay, a node-side forwarder on /node, and a node that echoes over
// WebSocket. The channel's forwarder is RelayAgent (handshake, sealed and chunked records);
// the plain one moves the same bytes as unsealed DATA frames; a third, independent one is a
// Node.js program with the npm `ws` package (bench/relay_forwarder.mjs; left out without
// `node` or the package, scripts/install-test-node-modules.sh). Throughput of one channel
// (4 MiB messages echoed), also in interleaved rounds of all three (BM_ThroughputRounds:
// medians of the rounds and of each round's ratios), and the round trip of a 64-byte
// message (p50 in the counters). BM_Throughput and BM_NodeEchoAlone give each message's
// timeline (medians: written, first record back, all of it back) and BM_SealOpen the
// crypto alone, so a gap between the paths can be placed; BUSY_LOOPS=N spins N threads
// beside the bench. `relay_bench --browser_stand` keeps the same layout up for a real
// browser's page (bench/relay_browser_bench.py).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "http/client/http_client.h"
#include "http/server/http_connection.h"
#include "http/io/socket.h"
#include "http/server/http_server.h"
#include "http/server/server_websocket.h"
#include "http/websocket/websocket.h"
#include "net/relay/channel_crypto.h"
#include "net/relay/frame.h"
#include "net/relay/node_proof.h"
#include "net/relay/relay_agent.h"
#include "net/relay/relay_server.h"
#include "net/relay/testing/test_service.h"
#include "base/testing/peer_process.h"
#include "bench/interleaved.h"
#include "platform/heap_policy.h"
#include "platform/process/process_spawner.h"

namespace {

using namespace varnel::net;
using varnel::base::WireJSON;
using varnel::http::WebSocket;
using varnel::http::WebSocketMessage;

double millisBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double medianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string publicText(const X25519PrivateKey& key) { return encodeBase64Url(bytesOf(key.publicKey())); }

std::string jsonMember(const WireJSON& value, std::string_view key) {
  const WireJSON* found = value[key];
  return found != nullptr && found->stringValue() != nullptr ? *found->stringValue() : "";
}

// A node whose /ws echoes every message.
class EchoNode {
 public:
  EchoNode()
      : server_({.host = "127.0.0.1", .port = 0},
                [this](std::shared_ptr<varnel::http::HTTPConnection> connection,
                       varnel::http::HTTPServer::Request request) {
                  auto holder = std::make_shared<std::weak_ptr<varnel::http::ServerWebSocket>>();
                  auto socket = varnel::http::ServerWebSocket::accept(
                      *connection, request,
                      {.onMessage = [holder](WebSocketMessage message) {
                         if (auto socket = holder->lock()) socket->send(message);
                       },
                       .onClose = [] {}});
                  if (!socket) return;
                  // The node lets a client's socket out of probation once it logged in.
                  socket->admit();
                  *holder = socket;
                  std::lock_guard guard(lock_);
                  sockets_.push_back(socket);
                }) {
    port = server_.start().value();
  }
  std::uint16_t port = 0;

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<varnel::http::ServerWebSocket>> sockets_;
  varnel::http::HTTPServer server_;
};

// The plain forwarder: proves its key to the relay like the agent, then carries each
// channel's DATA payloads to a node WebSocket and back without sealing them.
class PlainForwarder {
 public:
  PlainForwarder(std::uint16_t relayPort, const std::string& cert, const X25519PrivateKey& key,
                 std::uint16_t nodePort)
      : nodePort_(nodePort) {
    relay_ = WebSocket::connect("127.0.0.1", relayPort, "/node", {{"Authorization", "Bearer " + cert}}, 10).value();
    auto challenge = WireJSON::parse(relay_->receive()->data).value();
    auto proof = nodeProof(key, *decodeBase64Url(jsonMember(challenge, "e")),
                           *decodeBase64Url(jsonMember(challenge, "nonce")));
    relay_->sendText(R"({"type":"proof","mac":")" + encodeBase64Url(proof.value()) + R"("})");
    relay_->receive();
    reader_ = std::thread([this] { readRelay(); });
  }
  ~PlainForwarder() {
    relay_->close();
    reader_.join();
    for (auto& [id, pipe] : pipes_) pipe.node->close();
    for (auto& [id, pipe] : pipes_) pipe.pump.join();
  }

 private:
  struct Pipe {
    std::shared_ptr<WebSocket> node;
    std::thread pump;
  };
  void readRelay() {
    while (auto message = relay_->receive()) {
      auto frame = decodeFrame(message->data);
      if (frame.isError()) continue;
      const std::uint32_t id = frame.value().channel;
      if (frame.value().kind == FrameKind::Open) {
        Pipe& pipe = pipes_[id];
        pipe.node = WebSocket::connect("127.0.0.1", nodePort_, "/ws", {}, 10).value();
        relay_->sendBinary(makeFrame(FrameKind::Data, id, "ok"));
        pipe.pump = std::thread([this, id, node = pipe.node] {
          while (auto reply = node->receive()) {
            std::string_view rest = reply->data;
            do {
              std::string_view piece = rest.substr(0, kRecordDataSize);
              std::string frame = makeFrame(FrameKind::Data, id, piece);
              relay_->sendInPlace(WebSocketMessage::Kind::Binary, frame);
              rest.remove_prefix(piece.size());
            } while (!rest.empty());
          }
        });
      } else if (frame.value().kind == FrameKind::Data) {
        auto found = pipes_.find(id);
        if (found != pipes_.end()) {
          found->second.node->sendInPlace(WebSocketMessage::Kind::Binary,
                                          std::span<char>(message->data).subspan(kFrameHeaderSize));
        }
      }
    }
  }
  std::uint16_t nodePort_;
  std::shared_ptr<WebSocket> relay_;
  std::map<std::uint32_t, Pipe> pipes_;  // the reader thread's, until the destructor
  std::thread reader_;
};

struct Stand {
  varnel::net::relay_testing::TestService service;
  X25519PrivateKey nodeKey = X25519PrivateKey::generate();
  X25519PrivateKey clientKey = X25519PrivateKey::generate();
  std::unique_ptr<RelayServer> relay;
  std::uint16_t relayPort = 0;
  EchoNode node;
  std::unique_ptr<RelayAgent> agent;
  std::thread agentLoop;
  std::unique_ptr<PlainForwarder> plain;
  std::unique_ptr<varnel::test_support::PeerProcess> js;  // null without node or ws

  explicit Stand(bool withJs = true) {
    relay = std::make_unique<RelayServer>(RelayServer::Options{.serviceKey = service.publicKey(),
                                                               .log = [](std::string_view) {}});
    relayPort = relay->start().value();
    const std::string sealedCert = service.issue({.typ = "node", .sub = "acct", .node = "sealed",
                                                  .key = publicText(nodeKey), .exp = currentUnixSeconds() + 86400});
    const std::string plainCert = service.issue({.typ = "node", .sub = "acct", .node = "plain",
                                                 .key = publicText(nodeKey), .exp = currentUnixSeconds() + 86400});
    agent = std::make_unique<RelayAgent>(RelayAgent::Options{
        .plain = true,
        .relayHost = "127.0.0.1",
        .relayPort = relayPort,
        .identity = NodeIdentity{verifyNode(sealedCert, service.publicKey()).value(), nodeKey},
        .serviceKey = service.publicKey(),
        .nodeAddr = "127.0.0.1:" + std::to_string(node.port),
        .secret = "bench",
        .log = [](std::string_view) {}});
    agentLoop = std::thread([this] { agent->run(); });
    plain = std::make_unique<PlainForwarder>(relayPort, plainCert, nodeKey, node.port);
    std::size_t nodes = 2;
    if (const std::string command = withJs ? jsCommand() : std::string(); !command.empty()) {
      const std::string jsCert = service.issue({.typ = "node", .sub = "acct", .node = "js",
                                                .key = publicText(nodeKey), .exp = currentUnixSeconds() + 86400});
      js = std::make_unique<varnel::test_support::PeerProcess>(
          command + " " + std::to_string(relayPort) + " " + jsCert + " " +
          encodeBase64Url(bytesOf(nodeKey.bytes())) + " " + std::to_string(node.port));
      if (js->readLine() == std::optional<std::string>("ready")) {
        ++nodes;
      } else {
        std::fprintf(stderr, "the Node.js forwarder did not start: left out\n");
        js.reset();
      }
    }
    while (relay->stats().nodes < nodes) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  static std::string jsCommand() {
    FILE* pipe = ::popen(VARNEL_SOURCE_DIR "/scripts/install-test-node-modules.sh 2>/dev/null; command -v node >/dev/null || echo none", "r");
    if (pipe == nullptr) return {};
    char line[4096] = {};
    std::string modules = std::fgets(line, sizeof line, pipe) ? line : "";
    std::string more = std::fgets(line, sizeof line, pipe) ? line : "";
    ::pclose(pipe);
    while (!modules.empty() && modules.back() == '\n') modules.pop_back();
    if (modules.empty() || modules == "none" || more.starts_with("none")) return {};
    return "node " VARNEL_SOURCE_DIR "/bench/relay_forwarder.mjs " + modules;
  }
  ~Stand() {
    agent->stop();
    agentLoop.join();
    plain.reset();
    js.reset();
    relay->stop();
  }
  std::string browserCert() {
    return service.issue({.typ = "browser", .sub = "acct", .key = publicText(clientKey),
                          .exp = currentUnixSeconds() + 86400});
  }
};

Stand& stand() {
  static Stand instance;
  return instance;
}

// One browser channel: sealed (through the agent), or unsealed through the plain forwarder
// ("plain") or the Node.js one ("js").
class Browser {
 public:
  Browser(Stand& s, bool sealed) : Browser(s, std::string(sealed ? "sealed" : "plain")) {}
  Browser(Stand& s, const std::string& node) : sealed_(node == "sealed") {
    const std::string cert = s.browserCert();
    socket_ = WebSocket::connect("127.0.0.1", s.relayPort, "/client?cert=" + cert, {}, 10).value();
    const X25519PrivateKey ephemeral = X25519PrivateKey::generate();
    socket_->sendBinary(makeFrame(FrameKind::Open, 1, makeOpenPayload(node, sealed_ ? newHello(cert, ephemeral) : "")));
    std::string reply = nextData();
    if (sealed_) {
      session_.emplace(finish(reply, s.clientKey, ephemeral, s.nodeKey.publicKey()).value());
      send(R"({"kind":"ws","path":"/ws"})", PlainKind::Text);
    }
  }
  void send(std::string_view data, PlainKind kind = PlainKind::Binary) {
    if (!sealed_) {
      std::string_view rest = data;
      do {
        std::string_view piece = rest.substr(0, kRecordDataSize);
        socket_->sendBinary(makeFrame(FrameKind::Data, 1, piece));
        rest.remove_prefix(piece.size());
      } while (!rest.empty());
      return;
    }
    (void)session_->sealEach(kind, data, kFrameHeaderSize, [&](std::string&& record) -> RelayResult<void> {
      writeFrameHeader(record.data(), FrameKind::Data, 1);
      socket_->sendBinary(record);
      return {};
    });
  }
  // Reads echoed bytes until `size` came back.
  // When the first record of the last receive came back.
  std::chrono::steady_clock::time_point firstBack;
  void receive(std::size_t size) {
    std::size_t got = 0;
    bool first = true;
    while (got < size) {
      std::string payload = nextData();
      if (first) firstBack = std::chrono::steady_clock::now();
      first = false;
      if (!sealed_) {
        got += payload.size();
        continue;
      }
      auto whole = session_->openInto(payload, assembler_).value();
      if (whole) got += whole->data.size();
    }
  }

 private:
  std::string nextData() {
    for (;;) {
      auto message = socket_->receive();
      if (!message) std::abort();
      if (message->kind != WebSocketMessage::Kind::Binary) continue;
      auto frame = decodeFrame(message->data).value();
      if (frame.kind == FrameKind::Close) std::abort();
      return std::string(frame.payload);
    }
  }
  bool sealed_;
  std::shared_ptr<WebSocket> socket_;
  std::optional<Session> session_;
  Assembler assembler_;
};

void BM_Throughput(benchmark::State& state) {
  Browser browser(stand(), state.range(0) == 1);
  const std::string message(static_cast<std::size_t>(state.range(1)), 'x');
  // Each message's timeline (medians in the counters): sealed and written, its first record
  // back, all of it back.
  std::vector<double> sent, firstBack, whole;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    browser.send(message);
    const auto written = std::chrono::steady_clock::now();
    browser.receive(message.size());
    const auto end = std::chrono::steady_clock::now();
    sent.push_back(millisBetween(start, written));
    firstBack.push_back(millisBetween(start, browser.firstBack));
    whole.push_back(millisBetween(start, end));
  }
  state.counters["sent_ms"] = medianOf(sent);
  state.counters["first_back_ms"] = medianOf(firstBack);
  state.counters["whole_ms"] = medianOf(whole);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(message.size()));
  state.SetLabel(state.range(0) == 1 ? "sealed channel" : "plain forwarder");
}
BENCHMARK(BM_Throughput)->Args({0, 1000000})->Args({1, 1000000})->Args({0, 4194304})->Args({1, 4194304})->Unit(benchmark::kMillisecond)->UseRealTime();

// The three forwarders in turn, round after round, each round echoing the same messages
// through each: MB/s per forwarder (medians of the rounds) and the sealed channel's ratio to
// each unsealed one, taken within every round (their median), so load that comes and goes
// lands on all of them.
void BM_ThroughputRounds(benchmark::State& state) {
  Stand& s = stand();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const int perRound = std::max(2, static_cast<int>(16 * 1048576 / size));
  std::vector<std::string> paths = {"plain", "sealed"};
  if (s.js) paths.push_back("js");
  std::map<std::string, std::unique_ptr<Browser>> browsers;
  for (const auto& path : paths) browsers[path] = std::make_unique<Browser>(s, path);
  const std::string message(size, 'x');
  varnel::bench::Rounds rounds;
  for (auto _ : state) {
    std::map<std::string, double> rate;
    for (const auto& path : paths) {
      Browser& browser = *browsers[path];
      browser.send(message);  // warm: the first message of a round is not timed
      browser.receive(size);
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < perRound; ++i) {
        browser.send(message);
        browser.receive(size);
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      rate[path] = static_cast<double>(size) * perRound / seconds / 1e6;
      rounds.add(path + "_MBps", rate[path]);
    }
    rounds.add("sealed_vs_plain", rate["sealed"] / rate["plain"]);
    if (rate.count("js")) rounds.add("sealed_vs_js", rate["sealed"] / rate["js"]);
  }
  rounds.report(state);
  rounds.print(size == 4194304 ? "relay 4 MiB messages" : "relay messages");
}
BENCHMARK(BM_ThroughputRounds)->Arg(1000000)->Arg(4194304)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// One message sealed into records and opened again, as each end of the channel does once per
// direction: what the crypto alone costs a 4 MiB message on one thread.
void BM_SealOpen(benchmark::State& state) {
  const std::string key(32, 'k');
  Session sender = Session::fromKeys(key, key, 0, 0, "");
  Session receiver = Session::fromKeys(key, key, 0, 0, "");
  Assembler assembler;
  const std::string message(static_cast<std::size_t>(state.range(0)), 'x');
  std::vector<std::string> records;
  for (auto _ : state) {
    records.clear();
    (void)sender.sealEach(PlainKind::Binary, message, 0, [&](std::string&& record) -> RelayResult<void> {
      records.push_back(record);
      return {};
    });
    for (const auto& record : records) benchmark::DoNotOptimize(receiver.openInto(record, assembler).value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_SealOpen)->Arg(4194304)->Unit(benchmark::kMillisecond)->UseRealTime();

// The echoing node alone, straight from a WebSocket client: what the node hop costs.
void BM_NodeEchoAlone(benchmark::State& state) {
  auto socket = WebSocket::connect("127.0.0.1", stand().node.port, "/ws", {}, 10).value();
  const std::string message(static_cast<std::size_t>(state.range(0)), 'x');
  // As the agent reads the node: its first record's worth back, and all of it.
  std::vector<double> firstBack, whole;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    socket->sendBinary(message);
    std::optional<std::chrono::steady_clock::time_point> first;
    while (auto piece = socket->receivePiece(kRecordDataSize)) {
      if (!first) first = std::chrono::steady_clock::now();
      if (piece->last) break;
    }
    firstBack.push_back(millisBetween(start, first.value_or(start)));
    whole.push_back(millisBetween(start, std::chrono::steady_clock::now()));
  }
  state.counters["first_back_ms"] = medianOf(firstBack);
  state.counters["whole_ms"] = medianOf(whole);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_NodeEchoAlone)->Arg(1000000)->Arg(4194304)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoundTrip64(benchmark::State& state) {
  Browser browser(stand(), state.range(0) == 1);
  const std::string message(64, 'x');
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    browser.send(message);
    browser.receive(message.size());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  state.SetLabel(state.range(0) == 1 ? "sealed channel" : "plain forwarder");
}
BENCHMARK(BM_RoundTrip64)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef VARNEL_NET_PROGRAM
std::size_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// `varnel-net relay serve` as its own process, 40 nodes and 40 browsers, 250 idle channels
// on each pair: the relay's resident memory before and after (counters in MiB).
void BM_IdleChannelsMemory(benchmark::State& state) {
  constexpr int kPairs = 40;
  constexpr int kChannelsPerPair = 250;
  for (auto _ : state) {
    varnel::net::relay_testing::TestService service;
    const X25519PrivateKey nodeKey = X25519PrivateKey::generate();
    const X25519PrivateKey clientKey = X25519PrivateKey::generate();
    std::uint16_t port = 0;
    {
      auto probe = varnel::http::Socket::listen("127.0.0.1", 0, 1).value();
      port = probe->localPort();
      probe->close();
    }
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::string key = service.publicKeyText();
    auto spawner = varnel::platform::ProcessSpawner::create();
    if (spawner.isError()) std::abort();
    auto started = spawner.value()->launch({.program = VARNEL_NET_PROGRAM,
                                            .arguments = {"relay", "serve", "--listen", listen,
                                                          "--service-key", key},
                                            .input = varnel::platform::StreamMode::Inherit,
                                            .output = varnel::platform::StreamMode::Inherit,
                                            .error = varnel::platform::StreamMode::Null});
    if (started.isError()) std::abort();
    varnel::platform::Child relay = started.releaseValue();
    const pid_t pid = relay.pid();
    for (int tries = 0; tries < 500; ++tries) {
      auto health = varnel::http::HTTPClient::send("127.0.0.1", port, "GET", "/health", {}, "", 1);
      if (health.isOk()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::size_t before = residentKiB(pid);
    std::vector<std::shared_ptr<WebSocket>> sockets;
    for (int pair = 0; pair < kPairs; ++pair) {
      const std::string nodeId = "n" + std::to_string(pair);
      const std::string cert = service.issue({.typ = "node", .sub = "acct", .node = nodeId, .key = publicText(nodeKey),
                                              .exp = currentUnixSeconds() + 86400});
      auto node = WebSocket::connect("127.0.0.1", port, "/node", {{"Authorization", "Bearer " + cert}}, 10).value();
      auto challenge = WireJSON::parse(node->receive()->data).value();
      auto proof = nodeProof(nodeKey, *decodeBase64Url(jsonMember(challenge, "e")),
                             *decodeBase64Url(jsonMember(challenge, "nonce")));
      node->sendText(R"({"type":"proof","mac":")" + encodeBase64Url(proof.value()) + R"("})");
      node->receive();
      const std::string browserCert = service.issue({.typ = "browser", .sub = "acct", .key = publicText(clientKey),
                                                     .exp = currentUnixSeconds() + 86400});
      auto browser = WebSocket::connect("127.0.0.1", port, "/client?cert=" + browserCert, {}, 10).value();
      for (int channel = 1; channel <= kChannelsPerPair; ++channel) {
        browser->sendBinary(makeFrame(FrameKind::Open, static_cast<std::uint32_t>(channel),
                                      makeOpenPayload(nodeId, "{}")));
      }
      // Every OPEN reached the node: the relay holds the routes.
      for (int seen = 0; seen < kChannelsPerPair;) {
        auto message = node->receive();
        if (!message) std::abort();
        if (message->kind == WebSocketMessage::Kind::Binary) ++seen;
      }
      sockets.push_back(node);
      sockets.push_back(browser);
    }
    const std::size_t after = residentKiB(pid);
    state.counters["relay_before_MiB"] = static_cast<double>(before) / 1024.0;
    state.counters["relay_after_MiB"] = static_cast<double>(after) / 1024.0;
    state.counters["per_channel_KiB"] = static_cast<double>(after - before) / (kPairs * kChannelsPerPair);
    for (auto& socket : sockets) socket->close();
    relay.signalGroup(SIGTERM);
    (void)relay.wait();
  }
}
BENCHMARK(BM_IdleChannelsMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// The same layout for a real browser (bench/relay_browser_bench.py): one line of JSON on
// standard output with what the page needs (the relay's port, a browser certificate, its
// key as WebCrypto's JWK members, the node's public key), then the layout stays up until
// standard input ends.
int serveBrowserStand() {
  Stand s(false);
  WireJSON layout = WireJSON::object();
  layout.set("relay", WireJSON::integer(s.relayPort));
  layout.set("cert", WireJSON::string(s.browserCert()));
  layout.set("d", WireJSON::string(encodeBase64Url(bytesOf(s.clientKey.bytes()))));
  layout.set("x", WireJSON::string(publicText(s.clientKey)));
  layout.set("nodeKey", WireJSON::string(publicText(s.nodeKey)));
  const std::string line = varnel::base::writeJson(layout).value() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

}  // namespace

// As in varnel-net, whose relay and agent these stand for: both paths share the setting.
// BUSY_LOOPS=N spins N threads beside the bench (pinned with it by taskset), for figures on a
// full machine.
int main(int argc, char** argv) {
  varnel::platform::keepLargeBuffersInHeap();
  if (argc == 2 && std::string_view(argv[1]) == "--browser_stand") return serveBrowserStand();
  const char* busy = std::getenv("BUSY_LOOPS");
  for (int i = 0; busy != nullptr && i < std::atoi(busy); ++i) {
    std::thread([] {
      std::uint64_t spin = 0;
      for (;;) benchmark::DoNotOptimize(++spin);
    }).detach();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
