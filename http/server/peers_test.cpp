// Our server and clients against peers nobody here wrote: curl, wrk, python3-websockets and
// npm `ws` (each as client of our server and as server for our client), plus a slow-loris
// run. Loopback only; every peer stops by itself.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/eventually.h"
#include "base/testing/peer_process.h"
#include "http/client/http_client.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/server/server_websocket.h"
#include "http/websocket/websocket.h"

namespace varnel::http {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

struct CommandRun {
  int status = -1;
  std::string output;
};

// Runs a shell command (stderr joined to stdout) and returns its exit status and output.
CommandRun run(const std::string& command) {
  CommandRun result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

const std::string kTestdata = VARNEL_HTTP_TESTDATA;

// HTTP: answers "METHOD length body-prefix"; WebSocket /echo echoes; /flood sends 1 MiB
// messages until its client is dropped.
class PeerServer {
 public:
  PeerServer() {
    server_ = std::make_unique<HTTPServer>(HTTPServer::Options{}, [this](std::shared_ptr<HTTPConnection> connection,
                                                                         HTTPServer::Request request) {
      if (request.headers.count("upgrade")) return upgrade(*connection, request);
      // The flooded client asks here before it reads again, so it never needs to guess how
      // long the burst takes.
      if (request.path == "/flood-dropped") {
        return connection->respond(HTTPServer::Response::text(floodDropped_ ? "yes" : "no", 200));
      }
      connection->respond(HTTPServer::Response::text(
          request.method + " " + std::to_string(request.body.size()) + " " + request.body.substr(0, 16), 200));
    });
    port_ = server_->start().value();
  }
  ~PeerServer() {
    for (auto& thread : floods_) thread.join();
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool floodDropped() const { return floodDropped_; }
  bool floodEnded() const { return floodEnded_; }

 private:
  void upgrade(HTTPConnection& connection, const HTTPServer::Request& request) {
    auto holder = std::make_shared<std::weak_ptr<ServerWebSocket>>();
    auto socket = ServerWebSocket::accept(connection, request,
                                          {.onMessage = [holder](WebSocketMessage message) {
                                            if (auto self = holder->lock()) self->send(message);
                                          }});
    if (!socket) return;
    *holder = socket;
    std::lock_guard guard(lock_);
    sockets_.push_back(socket);
    if (request.path == "/flood") {
      floods_.emplace_back([this, socket] {
        const std::string chunk(1 << 20, 'f');
        // A burst far beyond what the kernel buffers hold: a reader that takes nothing
        // makes the queue pass its 32 MiB limit within the burst.
        for (int i = 0; i < 100 && !socket->isClosed(); ++i) socket->sendBinary(chunk);
        floodDropped_ = socket->isClosed();
        floodEnded_ = true;
      });
    }
  }

  std::unique_ptr<HTTPServer> server_;
  std::uint16_t port_ = 0;
  std::mutex lock_;
  std::vector<std::shared_ptr<ServerWebSocket>> sockets_;
  std::vector<std::thread> floods_;
  std::atomic<bool> floodDropped_{false};
  std::atomic<bool> floodEnded_{false};
};

std::string tempFile(const std::string& name, const std::string& content) {
  const auto path = std::filesystem::temp_directory_path() / ("varnel-peers-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

TEST(Peers, CurlMethodsBodiesChunkedAndContinue) {
  PeerServer server;
  const std::string small = tempFile("small", "hello body");
  const std::string large = tempFile("large", std::string(2 << 20, 'L'));
  struct Case {
    const char* name;
    std::string arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"GET", "", "GET 0 "},
      {"POST", "--data-binary @" + small, "POST 10 hello body"},
      {"PUT", "-X PUT --data-binary @" + small, "PUT 10 hello body"},
      {"PATCH", "-X PATCH --data-binary @" + small, "PATCH 10 hello body"},
      {"DELETE", "-X DELETE", "DELETE 0 "},
      {"chunked upload", "-T - -H 'Transfer-Encoding: chunked' < " + small, "PUT 10 hello body"},
      {"chunked large", "-X POST -H 'Transfer-Encoding: chunked' --data-binary @" + large,
       "POST 2097152 LLLLLLLLLLLLLLLL"},
      {"expect continue", "-H 'Expect: 100-continue' --data-binary @" + large, "POST 2097152 LLLLLLLLLLLLLLLL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandRun result = run("curl -sS --max-time 20 " + c.arguments + " " + server.url("/files/a"));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, c.expected);
  }
  // The 100 Continue interim answer is really sent (curl would otherwise wait 1 s and go on).
  const CommandRun verbose = run("curl -sS -v --max-time 20 -H 'Expect: 100-continue' --data-binary @" + large + " " +
                          server.url("/x") + " -o /dev/null");
  EXPECT_NE(verbose.output.find("< HTTP/1.1 100 Continue"), std::string::npos) << verbose.output;
  const CommandRun head = run("curl -sS -I --max-time 5 " + server.url("/h"));
  EXPECT_NE(head.output.find("HTTP/1.1 200 OK"), std::string::npos) << head.output;
  EXPECT_NE(head.output.find("Connection: close"), std::string::npos);
  std::filesystem::remove(small);
  std::filesystem::remove(large);
}

TEST(Peers, WrkLoad) {
  PeerServer server;
  const CommandRun result = run("wrk -t2 -c32 -d2s --timeout 2s " + server.url("/load"));
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("Non-2xx"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("timeout"), std::string::npos) << result.output;
  const auto at = result.output.find(" requests in ");
  ASSERT_NE(at, std::string::npos) << result.output;
  const auto start = result.output.rfind('\n', at) + 1;
  EXPECT_GT(std::stol(result.output.substr(start, at - start)), 100) << result.output;
  // The server is still healthy afterwards.
  auto after = HTTPClient::send("127.0.0.1", server.port(), "GET", "/", {}, "", test_support::kPatienceSeconds);
  ASSERT_TRUE(after.isOk());
  EXPECT_EQ(after.value().status, 200);
}

std::string nodeModules() {
  const CommandRun installed = run(std::string(VARNEL_SOURCE_DIR) + "/scripts/install-test-node-modules.sh");
  if (installed.status != 0) return {};
  std::string path = installed.output;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  path = path.substr(path.rfind('\n') == std::string::npos ? 0 : path.rfind('\n') + 1);
  return path;
}

std::string pythonPeer() { return "/usr/bin/python3 " + kTestdata + "/ws_python_peer.py"; }

std::string nodePeer() {
  const std::string modules = nodeModules();
  EXPECT_FALSE(modules.empty()) << "npm could not install the ws package";
  return "env NODE_PATH=" + modules + " node " + kTestdata + "/ws_node_peer.js";
}

void checkClientOfOurServer(const std::string& peer) {
  PeerServer server;
  const CommandRun result = run("timeout 300 " + peer + " client " + std::to_string(server.port()));
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("ok"), std::string::npos) << result.output;
  EXPECT_TRUE(test_support::eventually([&] { return server.floodEnded(); }));
  EXPECT_TRUE(server.floodDropped());
}

// Starts the peer's server, runs our client against it, stops it.
void checkServerForOurClient(const std::string& peer) {
  test_support::PeerProcess process("timeout 120 " + peer + " server");
  ASSERT_TRUE(process.started());
  const auto line = process.readLine();
  ASSERT_TRUE(line);
  const auto port = static_cast<std::uint16_t>(std::atoi(line->c_str()));
  {
    auto connected = WebSocket::connect("127.0.0.1", port, "/", {}, test_support::kPatienceSeconds);
    ASSERT_TRUE(connected.isOk()) << connected.error().description();
    auto ws = connected.value();
    ws->sendText("안녕");
    EXPECT_EQ(ws->receive(), std::optional(WebSocketMessage::text("안녕")));
    ws->sendBinary(std::string("\0\xff", 2));
    EXPECT_EQ(ws->receive(), std::optional(WebSocketMessage::binary(std::string("\0\xff", 2))));
    ws->sendText("fragment-me");
    EXPECT_EQ(ws->receive(), std::optional(WebSocketMessage::text("abc")));
    // The peer pings every 0.2 s; our receive answers while it waits.
    std::this_thread::sleep_for(500ms);
    ws->sendText("still there");
    EXPECT_EQ(ws->receive(), std::optional(WebSocketMessage::text("still there")));
    ws->sendText("close-me");
    EXPECT_EQ(ws->receive(), std::nullopt);
    EXPECT_TRUE(ws->isClosed());
  }
  {
    auto ws = WebSocket::connect("127.0.0.1", port, "/", {}, test_support::kPatienceSeconds).releaseValue();
    ws->sendText("big-me");
    EXPECT_EQ(ws->receive(), std::nullopt);  // over 16 MiB: we drop the connection
  }
  auto stopper = WebSocket::connect("127.0.0.1", port, "/", {}, test_support::kPatienceSeconds);
  if (stopper.isOk()) {
    stopper.value()->sendText("stop");
    // The peer ends the connection as it stops (pings are answered meanwhile).
    while (stopper.value()->receive()) {
    }
    stopper.value()->close();
  }
  process.wait();
}

TEST(Peers, PythonWebSocketsClient) { checkClientOfOurServer(pythonPeer()); }
TEST(Peers, PythonWebSocketsServer) { checkServerForOurClient(pythonPeer()); }
TEST(Peers, NodeWsClient) { checkClientOfOurServer(nodePeer()); }
TEST(Peers, NodeWsServer) { checkServerForOurClient(nodePeer()); }

// Slow-loris: many connections each dribbling a head one byte every 2 s, while a measured
// client keeps being answered quickly; the dribblers are cut at the head deadline. Real time,
// bounded: about 12 s.
TEST(Peers, SlowLorisIsCutWhileOthersKeepTheirLatency) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const int slowCount = static_cast<int>(std::min<rlim_t>(2000, (limit.rlim_cur - 100) / 2));
  ASSERT_GE(slowCount, 200) << "too few descriptors for the run";

  HTTPServer server({.timeouts = {.head = 10, .bodyIdle = 30}, .limits = {.maxConnections = 4096}},
                    [](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request) {
                      connection->respond(HTTPServer::Response::text("{}", 200));
                    });
  const auto port = server.start().value();
  std::vector<std::shared_ptr<Socket>> slow;
  for (int i = 0; i < slowCount; ++i) {
    auto socket = Socket::connect("127.0.0.1", port);
    if (socket.isOk()) slow.push_back(socket.releaseValue());
  }
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    const std::string head = "GET /slow HTTP/1.1\r\nX: " + std::string(64, 'a');
    for (std::size_t step = 0; step < head.size() && !stop; ++step) {
      for (auto& socket : slow) (void)socket->write(head.substr(step, 1));
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<double> latencies;
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < 12s) {
    const auto start = std::chrono::steady_clock::now();
    auto response = HTTPClient::send("127.0.0.1", port, "POST", "/hook", {}, "{}", 5);
    ASSERT_TRUE(response.isOk()) << response.error().description();
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  dribbler.join();
  std::sort(latencies.begin(), latencies.end());
  const double p99 = latencies[latencies.size() * 99 / 100];
  // Generous for a loaded test machine; an accept loop starved by the dribblers would take
  // seconds.
  EXPECT_LT(p99, 250.0) << "p99 " << p99 << " ms over " << latencies.size() << " requests";
  // Every dribbler was cut at its head deadline.
  EXPECT_EQ(server.openConnections(), 0u);
  std::size_t closed = 0;
  for (auto& socket : slow) closed += socket->peerClosed() ? 1 : 0;
  EXPECT_EQ(closed, slow.size());
}

}  // namespace
}  // namespace varnel::http
