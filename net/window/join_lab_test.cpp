// varnel-net join for real: network namespaces with two PCs behind their own masquerading
// NATs and the control PC between them (net-lab/topo.sh). B runs a real varnel-node; A
// reaches it through its own local window over the mesh. Runs as root; skipped (with the
// reason) when not root or when namespaces cannot be made.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json/wire_json.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "platform/process/child_launch.h"
#include "platform/process/process_spawner.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

using JoinClock = std::chrono::steady_clock;

struct JoinRan {
  int status = -1;
  std::string output;
};

JoinRan joinRunNow(platform::ProcessSpawner& spawner, const std::vector<std::string>& command,
                   double seconds = 30) {
  auto child =
      spawner.launch({.program = command.front(),
                      .arguments = std::vector<std::string>(command.begin() + 1, command.end()),
                      .output = platform::StreamMode::Pipe,
                      .errorToOutput = true});
  if (child.isError()) return {-1, child.error().text()};
  auto done = platform::ChildLaunch::finish(
      child.value(), {.reading = child.value().takeOutput(),
                      .timeout = std::chrono::milliseconds(static_cast<int>(seconds * 1000))});
  if (done.isError()) return {-1, done.error().text()};
  return {done.value().status(), done.value().output};
}

// A long-running child whose standard input we hold and whose output lines we read.
class JoinChild {
 public:
  JoinChild(platform::ProcessSpawner& spawner, const std::vector<std::string>& command) {
    auto child =
        spawner.launch({.program = command.front(),
                        .arguments = std::vector<std::string>(command.begin() + 1, command.end()),
                        .input = platform::StreamMode::Pipe,
                        .output = platform::StreamMode::Pipe,
                        .error = platform::StreamMode::Inherit});
    if (child.isOk()) {
      child_.emplace(child.releaseValue());
      input_ = child_->takeInput();
      output_ = child_->takeOutput();
    }
  }
  ~JoinChild() { end(); }
  bool started() const { return child_.has_value(); }
  // The next line whose JSON has `key`, or nothing by the deadline or at the end of output.
  std::optional<base::WireJSON> lineWith(const std::string& key, std::chrono::seconds patience) {
    auto deadline = JoinClock::now() + patience;
    for (;;) {
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        seen_ += line + "\n";
        auto parsed = base::WireJSON::parse(line);
        if (parsed.isOk() && parsed.value()[key] != nullptr) return parsed.releaseValue();
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - JoinClock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{output_.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The next line whose `key` has the text `value`.
  std::optional<base::WireJSON> lineWhere(const std::string& key, const std::string& value,
                                          std::chrono::seconds patience) {
    auto deadline = JoinClock::now() + patience;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - JoinClock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = lineWith(key, left);
      if (!line) return std::nullopt;
      const base::WireJSON* found = (*line)[key];
      if (found->isString() && *found->stringValue() == value) return line;
    }
  }
  const std::string& seen() const { return seen_; }
  int pid() const { return child_ ? child_->pid() : -1; }
  // "running", or how the child ended: what a failure must tell of a child that went away.
  std::string state() {
    if (!child_) return "not started";
    auto status = child_->waitFor(std::chrono::milliseconds(0));
    if (status.isError()) return status.error().text();
    if (!status.value()) return "running";
    return status.value()->signal != 0 ? "killed by signal " + std::to_string(status.value()->signal)
                                       : "exited with " + std::to_string(status.value()->code);
  }
  // Closes standard input (the parent going away) and waits; the exit code.
  int end() {
    if (!child_) return -1;
    input_ = base::UniqueFd();
    auto status = child_->waitFor(std::chrono::seconds(15));
    int code = status.isOk() && status.value() ? status.value()->shellCode() : -1;
    if (code == -1) (void)child_->terminateGroup(std::chrono::seconds(2));
    child_.reset();
    return code;
  }

 private:
  std::optional<platform::Child> child_;
  base::UniqueFd input_;
  base::UniqueFd output_;
  std::string pending_;
  std::string seen_;
};

class JoinLab {
 public:
  JoinLab(platform::ProcessSpawner& spawner, std::string prefix)
      : spawner_(spawner), prefix_(std::move(prefix)) {
    JoinRan up = joinRunNow(spawner_, {"bash", VARNEL_NET_LAB, "up", prefix_});
    ok_ = up.status == 0;
    why_ = up.output;
  }
  ~JoinLab() { joinRunNow(spawner_, {"bash", VARNEL_NET_LAB, "down", prefix_}); }
  bool ok() const { return ok_; }
  // A namespace's or link's full name.
  std::string name(const std::string& host) const { return prefix_ + host; }
  const std::string& why() const { return why_; }
  std::vector<std::string> in(const std::string& host, std::vector<std::string> command) const {
    command.insert(command.begin(), {"ip", "netns", "exec", prefix_ + host});
    return command;
  }

 private:
  platform::ProcessSpawner& spawner_;
  std::string prefix_;
  bool ok_ = false;
  std::string why_;
};

std::string joinText(const base::WireJSON& record, const char* key) {
  const base::WireJSON* value = record[key];
  return value != nullptr && value->isString() ? *value->stringValue() : std::string();
}

// The crash records a node left in its data folder, for a failure's message.
std::string crashRecords(const std::filesystem::path& dataFolder) {
  std::string out;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dataFolder / "crash", error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream file(it->path());
    out += "\n" + it->path().string() + ":\n" +
           std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return out;
}

// Runs `command` again until its output holds `wanted` or `seconds` pass; the last output.
std::string untilOutputHas(platform::ProcessSpawner& spawner,
                           const std::vector<std::string>& command, const std::string& wanted,
                           int seconds) {
  auto deadline = JoinClock::now() + std::chrono::seconds(seconds);
  std::string last;
  do {
    last = joinRunNow(spawner, command, 15).output;
    if (last.find(wanted) != std::string::npos) return last;
  } while (JoinClock::now() < deadline);
  return last;
}

TEST(JoinLab, PCsBehindNATsReachEachOthersNodeThroughTheirLocalWindows) {
#ifndef VARNEL_NODE_PROGRAM
  GTEST_SKIP()
      << "sanitizer builds do not build varnel-node for this test; it runs in the default preset";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
  auto spawner = platform::ProcessSpawner::create();
  ASSERT_TRUE(spawner.isOk());
  platform::ProcessSpawner& run = *spawner.value();
  std::string prefix = "vj" + std::to_string(::getpid() % 100000);
  JoinLab lab(run, prefix);
  if (!lab.ok()) GTEST_SKIP() << "network namespaces cannot be made here: " << lab.why();
  test_support::TempFolder folder("varnel-join-lab");
  const std::string control = (folder.path() / "control").string();
  const std::string tokenFile = (folder.path() / "manage.token").string();
  const std::string token = "0123456789abcdef0123456789abcdef-join";
  std::ofstream(tokenFile) << token << "\n";

  JoinChild server(
      run, lab.in("lh", {VARNEL_NET_PROGRAM, "control", "serve", "--dir=" + control,
                         "--manage-listen=127.0.0.1:9443", "--manage-token-file=" + tokenFile,
                         "--url=http://198.51.100.1:8443", "--listen=:8443",
                         "--stun=198.51.100.1:4242", "--json", "--parent-stdin"}));
  ASSERT_TRUE(server.started());
  auto serving = server.lineWith("event", std::chrono::seconds(40));
  ASSERT_TRUE(serving && joinText(*serving, "event") == "ready") << server.seen();
  auto invite = [&] {
    JoinRan ran = joinRunNow(
        run, lab.in("lh", {VARNEL_NET_PROGRAM, "control", "invite", "--dir=" + control, "--json"}));
    auto parsed = base::WireJSON::parse(ran.output);
    return parsed.isOk() ? joinText(parsed.value(), "code") : std::string();
  };
  const std::string codeA = invite();
  const std::string codeB = invite();
  ASSERT_FALSE(codeA.empty() || codeB.empty());

  // B's own node on its loopback, with folders of its own.
  JoinChild node(run,
                 lab.in("b", {"env", "VARNEL_NODE_DIR=" + (folder.path() / "node-data").string(),
                              "VARNEL_NODE_STATE_DIR=" + (folder.path() / "node-state").string(),
                              VARNEL_NODE_PROGRAM, "run", "--port", "7780"}));
  ASSERT_TRUE(node.started());
  // A TCP echo on B's loopback, for the tunnel.
  JoinChild echo(
      run,
      lab.in("b", {"/usr/bin/python3", "-c",
                   "import socket\n"
                   "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                   "s.bind(('127.0.0.1', 9999)); s.listen(4); print('{\"echo\":1}', flush=True)\n"
                   "while True:\n"
                   "  c,_=s.accept()\n"
                   "  while True:\n"
                   "    d=c.recv(65536)\n"
                   "    if not d: break\n"
                   "    c.sendall(d)\n"
                   "  c.close()\n"}));
  ASSERT_TRUE(echo.lineWith("echo", std::chrono::seconds(10)).has_value());

  auto join = [&](const std::string& host, const std::string& code, const std::string& secret) {
    return lab.in(host, {"env", "VARNEL_MESH_SECRET=" + secret, VARNEL_NET_PROGRAM, "join",
                         "--dir=" + (folder.path() / ("pc-" + host)).string(), "--name=pc-" + host,
                         "--invite=" + code, "--json", "--parent-stdin"});
  };
  JoinChild pcA(run, join("a", codeA, "secret-of-a"));
  JoinChild pcB(run, join("b", codeB, "secret-of-b"));
  auto readyA = pcA.lineWhere("event", "ready", std::chrono::seconds(90));
  auto readyB = pcB.lineWhere("event", "ready", std::chrono::seconds(90));
  ASSERT_TRUE(readyA) << pcA.seen();
  ASSERT_TRUE(readyB) << pcB.seen();
  // The control link's first observation: online (its line is not ordered against "ready").
  for (JoinChild* pc : {&pcA, &pcB}) {
    const bool online =
        pc->seen().find("{\"event\":\"control\",\"online\":true}\n") != std::string::npos ||
        pc->lineWhere("event", "control", std::chrono::seconds(15)).has_value();
    EXPECT_TRUE(online && pc->seen().find("\"online\":false") == std::string::npos) << pc->seen();
  }
  const std::string window = joinText(*readyA, "local");
  const std::string idB = joinText(*readyB, "id");
  const base::WireJSON* ipsB = (*readyB)["ips"];
  ASSERT_TRUE(ipsB != nullptr && ipsB->isArray() && !ipsB->arrayValue()->empty());
  const std::string addressB = *ipsB->arrayValue()->front().stringValue();

  // A's node asks its window for B's node: over the mesh (through the relay) to B's inbound
  // listener, marked there, to B's node on its loopback.
  const std::string info = untilOutputHas(
      run,
      lab.in("a", {"curl", "-s", "--max-time", "10", "-H", "X-Varnel-Mesh: secret-of-a",
                   "http://" + window + "/peer/" + idB + "/api/info"}),
      "nodeID", 60);
  EXPECT_NE(info.find("\"nodeID\""), std::string::npos) << info << pcA.seen() << pcB.seen();
  // Without the secret the window refuses.
  const std::string refused =
      joinRunNow(run, lab.in("a", {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                   "http://" + window + "/peer/" + idB + "/api/info"}))
          .output;
  EXPECT_EQ(refused, "403");
  // A WebSocket to B's node upgrades through the window.
  const std::string upgraded =
      joinRunNow(run, lab.in("a", {"curl", "-s", "-i", "--http1.1", "--max-time", "5", "-H",
                                   "X-Varnel-Mesh: secret-of-a", "-H", "Connection: Upgrade", "-H",
                                   "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                   "http://" + window + "/peer/" + idB + "/ws"}))
          .output;
  EXPECT_TRUE(upgraded.starts_with("HTTP/1.1 101")) << upgraded;
  // Any other process on A (another account, a web page in A's browser) reaches B's mesh
  // address too, but holds no window key: nothing of it is marked, with no token, an empty
  // or forged one, or any Origin.
  const std::string bNode = "http://" + addressB + ":7780";
  const std::vector<std::vector<std::string>> strays = {
      {"curl", "-s", "-i", "--max-time", "5", bNode + "/api/info"},
      {"curl", "-s", "-i", "--max-time", "5", "-H", "X-Varnel-Mesh: secret-of-b", "-H",
       "X-Varnel-Peer-ID: 1", bNode + "/api/files/content?path=/etc/hostname&token="},
      {"curl", "-s", "-i", "--http1.1", "--max-time", "5", "-H", "Connection: Upgrade", "-H",
       "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H", "Origin: http://evil.example",
       bNode + "/ws?token="},
      {"curl", "-s", "-i", "--http1.1", "--max-time", "5", "-H", "Connection: Upgrade", "-H",
       "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", bNode + "/ws"},
      {"bash", "-c",
       "exec 3<>/dev/tcp/" + addressB + "/7781; printf 'CONNECT 127.0.0.1:9999 HTTP/1.1\\r\\n\\r\\n"
       "stray-bytes\\n' >&3; timeout 5 cat <&3"},
  };
  for (const auto& stray : strays) {
    SCOPED_TRACE(stray.back());
    const std::string answer = joinRunNow(run, lab.in("a", stray), 15).output;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
    EXPECT_EQ(answer.find("nodeID"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("101 Switching"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("stray-bytes"), std::string::npos) << answer;
  }
  // A page served from another origin on A, in a headless Chromium there, opens a WebSocket
  // to B's mesh address: it never opens (the page reports back to the server that served it).
  if (::access("/usr/bin/chromium", X_OK) == 0) {
    JoinChild site(
        run,
        lab.in("a", {"/usr/bin/python3", "-c",
                     "import http.server, json, sys\n"
                     "page = b\"\"\"<html><body><script>\n"
                     "const ws = new WebSocket('ws://" + addressB + ":7780/ws?token=');\n"
                     "ws.onopen = () => fetch('/report?ws=opened');\n"
                     "ws.onerror = () => fetch('/report?ws=refused');\n"
                     "</script></body></html>\"\"\"\n"
                     "class Site(http.server.BaseHTTPRequestHandler):\n"
                     "  def log_message(self, *a): pass\n"
                     "  def do_GET(self):\n"
                     "    if self.path.startswith('/report'):\n"
                     "      print(json.dumps({'report': self.path.split('=')[-1]}), flush=True)\n"
                     "    self.send_response(200); self.send_header('Content-Type', 'text/html')\n"
                     "    self.end_headers(); self.wfile.write(page)\n"
                     "server = http.server.HTTPServer(('127.0.0.1', 8765), Site)\n"
                     "print(json.dumps({'site': 1}), flush=True)\n"
                     "server.serve_forever()\n"}));
    ASSERT_TRUE(site.lineWith("site", std::chrono::seconds(10)).has_value()) << site.seen();
    JoinChild browser(run, lab.in("a", {"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                        "--no-first-run",
                                        "--user-data-dir=" + (folder.path() / "chromium").string(),
                                        "http://127.0.0.1:8765/"}));
    auto report = site.lineWith("report", std::chrono::seconds(40));
    ASSERT_TRUE(report.has_value()) << site.seen();
    EXPECT_EQ(joinText(*report, "report"), "refused");
    browser.end();
    site.end();
  }
  // CONNECT through A's window reaches the echo on B's loopback, and never B's node port.
  auto connectThrough = [&](int port, const std::string& payload, int bytes) {
    const std::string host = window.substr(0, window.rfind(':'));
    const std::string windowPort = window.substr(window.rfind(':') + 1);
    return joinRunNow(
               run,
               lab.in("a", {"bash", "-c",
                            "exec 3<>/dev/tcp/" + host + "/" + windowPort + "; printf 'CONNECT " +
                                idB + ":" + std::to_string(port) +
                                " HTTP/1.1\\r\\nX-Varnel-Mesh: secret-of-a\\r\\n\\r\\n" + payload +
                                "' >&3; timeout 10 head -c " + std::to_string(bytes) + " <&3"}),
               20)
        .output;
  };
  const std::string tunnel = connectThrough(9999, "through-the-tunnel\\n", 58);
  EXPECT_NE(tunnel.find("HTTP/1.1 200 Connection established"), std::string::npos) << tunnel;
  EXPECT_NE(tunnel.find("through-the-tunnel"), std::string::npos) << tunnel;
  const std::string intoNode = connectThrough(7780, "GET /api/info HTTP/1.1\\r\\n\\r\\n", 400);
  EXPECT_TRUE(intoNode.starts_with("HTTP/1.1 403")) << intoNode;
  EXPECT_EQ(intoNode.find("nodeID"), std::string::npos) << intoNode;
  // From outside the device network, a forged mark reaches nothing: the control PC is no
  // peer of B's, and B's LAN address has no listener.
  for (const std::string& url :
       {"http://" + addressB + ":7780/api/info", std::string("http://10.71.2.2:7780/api/info")}) {
    SCOPED_TRACE(url);
    const std::string forged = joinRunNow(run,
                                          lab.in("lh", {"curl", "-s", "--max-time", "5", "-H",
                                                        "X-Varnel-Mesh: secret-of-b", url}),
                                          15)
                                   .output;
    EXPECT_EQ(forged.find("nodeID"), std::string::npos) << forged;
  }

  // GET /status carries the control link's state.
  const std::string status =
      joinRunNow(run, lab.in("a", {"curl", "-s", "--max-time", "5", "-H",
                                   "X-Varnel-Mesh: secret-of-a", "http://" + window + "/status"}))
          .output;
  EXPECT_NE(status.find("\"control\":{\"online\":true"), std::string::npos) << status;

  // B's uplink down for 30 s (its NAT's outside link), then up again: B's watchdog says
  // offline and back, and a new request from A reaches B's node within 10 s.
  auto uplink = [&](bool up) {
    JoinRan set =
        joinRunNow(run, lab.in("nb", {"ip", "link", "set", lab.name("nb0"), up ? "up" : "down"}));
    if (up) {
      set =
          joinRunNow(run, lab.in("nb", {"ip", "route", "replace", "default", "via", "192.0.2.5"}));
    }
    return set.status == 0;
  };
  const auto downAt = JoinClock::now();
  ASSERT_TRUE(uplink(false));
  auto offline = pcB.lineWhere("event", "control", std::chrono::seconds(30));
  const bool sawOffline = offline && (*offline)["online"] != nullptr &&
                          (*offline)["online"]->boolValue() == std::optional<bool>(false);
  std::this_thread::sleep_until(downAt + std::chrono::seconds(30));  // the outage itself
  ASSERT_TRUE(uplink(true));
  const auto upAt = JoinClock::now();
  EXPECT_TRUE(sawOffline) << pcB.seen();
  const std::string again = untilOutputHas(
      run,
      lab.in("a", {"curl", "-s", "--max-time", "1", "-H", "X-Varnel-Mesh: secret-of-a",
                   "http://" + window + "/peer/" + idB + "/api/info"}),
      "nodeID", 30);
  const auto recovered =
      std::chrono::duration_cast<std::chrono::milliseconds>(JoinClock::now() - upAt);
  EXPECT_NE(again.find("nodeID"), std::string::npos)
      << again << "\nB's node: " << node.state() << crashRecords(folder.path() / "node-data");
  EXPECT_LE(recovered.count(), 10000)
      << "a request worked " << recovered.count() << " ms after the uplink came back";
  std::cerr << "uplink back: a request through the window worked after " << recovered.count()
            << " ms\n";
  auto back = pcB.lineWhere("event", "control", std::chrono::seconds(60));
  EXPECT_TRUE(back && (*back)["online"]->boolValue() == std::optional<bool>(true)) << pcB.seen();

  // A long outage while the control server answers: B's device is removed on the server (its
  // polls are refused, /health answers) and B is frozen for 40 s, as in a suspend. After the
  // wake-up the closed link is stalled in 30 s; the server answers, so B asks for a restart.
  const std::string removed =
      joinRunNow(run,
                 lab.in("lh", {"curl", "-s", "-X", "DELETE", "-H", "Authorization: Bearer " + token,
                               "http://127.0.0.1:9443/users/varnel/nodes/" + idB}))
          .output;
  ASSERT_EQ(::kill(pcB.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(40));  // the suspend itself
  ::kill(pcB.pid(), SIGCONT);
  auto resumed = pcB.lineWith("resumed", std::chrono::seconds(30));
  EXPECT_TRUE(resumed.has_value()) << removed << pcB.seen();
  auto restart = pcB.lineWhere("event", "restart", std::chrono::seconds(60));
  ASSERT_TRUE(restart.has_value()) << removed << pcB.seen();
  EXPECT_TRUE(joinText(*restart, "message")
                  .starts_with("제어 서버와 오래 끊겨 있어 다시 붙어요: 제어 서버와 "))
      << joinText(*restart, "message");
  EXPECT_EQ(pcB.end(), 3) << pcB.seen();

  EXPECT_EQ(pcA.end(), 0) << pcA.seen();
  node.end();
  echo.end();
  EXPECT_EQ(server.end(), 0);
#endif
}

// B's node runs B's join itself (B is a member: its net folder holds what a first join left):
// a request another PC sends through the mesh is marked by B's own helper with the node's
// run secret and admitted as that peer's; straight at B's node a forged mark is not, nor,
// once the node has started again, the mark of its previous run; each stop of the node ends
// its join.
TEST(JoinLab, ANodeRunsItsOwnJoinAndAdmitsWhatItsHelperMarks) {
#ifndef VARNEL_NODE_PROGRAM
  GTEST_SKIP()
      << "sanitizer builds do not build varnel-node for this test; it runs in the default preset";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
  auto spawner = platform::ProcessSpawner::create();
  ASSERT_TRUE(spawner.isOk());
  platform::ProcessSpawner& run = *spawner.value();
  JoinLab lab(run, "vn" + std::to_string(::getpid() % 100000));
  if (!lab.ok()) GTEST_SKIP() << "network namespaces cannot be made here: " << lab.why();
  test_support::TempFolder folder("varnel-node-join-lab");
  const std::string control = (folder.path() / "control").string();
  JoinChild server(run, lab.in("lh", {VARNEL_NET_PROGRAM, "control", "serve", "--dir=" + control,
                                      "--url=http://198.51.100.1:8443", "--listen=:8443",
                                      "--stun=198.51.100.1:4242", "--json", "--parent-stdin"}));
  ASSERT_TRUE(server.started());
  auto serving = server.lineWith("event", std::chrono::seconds(40));
  ASSERT_TRUE(serving && joinText(*serving, "event") == "ready") << server.seen();
  auto invite = [&] {
    JoinRan ran = joinRunNow(
        run, lab.in("lh", {VARNEL_NET_PROGRAM, "control", "invite", "--dir=" + control, "--json"}));
    auto parsed = base::WireJSON::parse(ran.output);
    return parsed.isOk() ? joinText(parsed.value(), "code") : std::string();
  };
  const std::string codeA = invite();
  const std::string codeB = invite();
  ASSERT_FALSE(codeA.empty() || codeB.empty());

  const std::filesystem::path nodeData = folder.path() / "node-data";
  const std::string netB = (nodeData / "net").string();
  std::string idB;
  {
    JoinChild first(run, lab.in("b", {"env", "VARNEL_MESH_SECRET=first-run", VARNEL_NET_PROGRAM, "join",
                                      "--dir=" + netB, "--name=varnel-b", "--invite=" + codeB, "--json",
                                      "--parent-stdin"}));
    auto ready = first.lineWhere("event", "ready", std::chrono::seconds(90));
    ASSERT_TRUE(ready) << first.seen();
    idB = joinText(*ready, "id");
    EXPECT_EQ(first.end(), 0) << first.seen();
  }
  ASSERT_TRUE(std::filesystem::exists(nodeData / "net" / "control.json"));
  // The node runs the real helper through a wrapper that notes each join's mesh secret (the
  // first line of its input) and hands the input on unchanged: what a stale mark needs.
  const std::filesystem::path wrapper = folder.path() / "varnel-net";
  const std::filesystem::path secrets = folder.path() / "secrets";
  std::ofstream(wrapper) << "#!/bin/bash\n"
                            "if [ \"$1\" = join ]; then\n"
                            "  IFS= read -r secret; IFS= read -r invite\n"
                            "  printf '%s\\n' \"$secret\" >> '" << secrets.string() << "'\n"
                            "  exec '" VARNEL_NET_PROGRAM "' \"$@\" < <(printf '%s\\n%s\\n' \"$secret\" \"$invite\"; exec cat)\n"
                            "fi\n"
                            "exec '" VARNEL_NET_PROGRAM "' \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  auto startNode = [&] {
    return std::make_unique<JoinChild>(
        run, lab.in("b", {"env", "VARNEL_NODE_DIR=" + nodeData.string(),
                          "VARNEL_NODE_STATE_DIR=" + (folder.path() / "node-state").string(),
                          "VARNEL_NET_PATH=" + wrapper.string(), VARNEL_NODE_PROGRAM, "run", "--port", "7780"}));
  };
  // The secrets the node's joins were handed, one a run, once `count` are there.
  auto secretsOfRuns = [&](std::size_t count) {
    std::vector<std::string> lines;
    (void)test_support::eventually([&] {
      lines.clear();
      std::ifstream in(secrets);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines.size() >= count;
    });
    return lines;
  };
  // The status of a request straight at B's node carrying `mark`.
  auto markedStatus = [&](const std::string& mark) {
    return joinRunNow(run, lab.in("b", {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                        "-H", "X-Varnel-Mesh: " + mark, "http://127.0.0.1:7780/api/power/info"}))
        .output;
  };
  // The node's stop ends the join it runs.
  auto stopNode = [&](JoinChild& node) {
    ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
    node.end();
    const std::string left = joinRunNow(run, lab.in("b", {"pgrep", "-f", "--", "--dir=" + netB})).output;
    EXPECT_EQ(left, "") << left;
  };
  std::unique_ptr<JoinChild> firstNode = startNode();
  JoinChild& node = *firstNode;
  ASSERT_TRUE(node.started());
  JoinChild pcA(run, lab.in("a", {"env", "VARNEL_MESH_SECRET=secret-of-a", VARNEL_NET_PROGRAM, "join",
                                  "--dir=" + (folder.path() / "pc-a").string(), "--name=pc-a",
                                  "--invite=" + codeA, "--json", "--parent-stdin"}));
  auto readyA = pcA.lineWhere("event", "ready", std::chrono::seconds(90));
  ASSERT_TRUE(readyA) << pcA.seen();
  const std::string window = joinText(*readyA, "local");

  // The power information admits a paired device or a mesh peer: B's helper marked this one.
  const std::string power = untilOutputHas(
      run,
      lab.in("a", {"curl", "-s", "--max-time", "10", "-H", "X-Varnel-Mesh: secret-of-a",
                   "http://" + window + "/peer/" + idB + "/api/power/info"}),
      "\"lan\"", 90);
  EXPECT_NE(power.find("\"lan\""), std::string::npos)
      << power << "\nB's node: " << node.state() << crashRecords(nodeData);
  // Straight at the node only its run's own secret vouches: the secret of the join run by
  // hand before it is stale, and a made-up one forged.
  const std::vector<std::string> firstSecrets = secretsOfRuns(1);
  ASSERT_EQ(firstSecrets.size(), 1u);
  const std::string forged = "5d1f0e9c2b7a4836a0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f6a7b8c9d0e1f2a3";
  struct Mark {
    const char* name;
    std::string mark;
    const char* status;
  };
  for (const Mark& m : std::vector<Mark>{{"this run's", firstSecrets[0], "200"},
                                         {"the hand-run join's", "first-run", "401"},
                                         {"forged", forged, "401"}}) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(markedStatus(m.mark), m.status);
  }
  stopNode(node);
  // Started again, the node has a secret of its own run: the previous run's mark is stale.
  std::unique_ptr<JoinChild> secondNode = startNode();
  ASSERT_TRUE(secondNode->started());
  const std::vector<std::string> bothSecrets = secretsOfRuns(2);
  ASSERT_EQ(bothSecrets.size(), 2u);
  EXPECT_NE(bothSecrets[1], bothSecrets[0]);
  EXPECT_NE(untilOutputHas(run,
                           lab.in("b", {"curl", "-s", "--max-time", "5", "-H", "X-Varnel-Mesh: " + bothSecrets[1],
                                        "http://127.0.0.1:7780/api/power/info"}),
                           "\"lan\"", 30)
                .find("\"lan\""),
            std::string::npos)
      << "the restarted node: " << secondNode->state() << crashRecords(nodeData);
  for (const Mark& m : std::vector<Mark>{{"the previous run's", bothSecrets[0], "401"}, {"forged", forged, "401"}}) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(markedStatus(m.mark), m.status);
  }
  stopNode(*secondNode);
  EXPECT_EQ(pcA.end(), 0) << pcA.seen();
  EXPECT_EQ(server.end(), 0);
#endif
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
