#include "node/kit/server/node_server.h"
#include "node/kit/server/origin_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/async/clock.h"
#include "base/files/atomic_file.h"
#include "base/json/wire_json.h"
#include "base/testing/loopback_client.h"
#include "base/testing/process_probe.h"
#include "http/client/http_client.h"
#include "http/io/socket.h"
#include "http/websocket/websocket_codec.h"
#include "base/async/blocking.h"
#include "node/kit/access/admin_secret.h"
#include "node/core/launch/hook_token.h"
#include "platform/instance/state_files.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/node/node.h"
#include "node/wire/message/client_message.h"
#include "node/kit/testing/test_folder.h"
#include "node/kit/net/test_window.h"

#include "base/testing/eventually.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using http::HTTPClient;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Holds every thread that logs a line beginning with its prefix until opened: a blocking step
// of a route (a pool job that has done its work and logs it) that a test holds and counts.
class LogGate {
 public:
  void close(std::string prefix) {
    std::lock_guard guard(lock_);
    prefix_ = std::move(prefix);
  }
  void open() {
    std::lock_guard guard(lock_);
    prefix_.clear();
    changed_.notify_all();
  }
  int held() {
    std::lock_guard guard(lock_);
    return held_;
  }
  void pass(const std::string& line) {
    std::unique_lock guard(lock_);
    if (prefix_.empty() || !line.starts_with(prefix_)) return;
    ++held_;
    changed_.wait(guard, [this] { return prefix_.empty(); });
    --held_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::string prefix_;  // empty: open
  int held_ = 0;
};

// A real node and server on a loopback port of its own, over a temporary data folder.
class NodeServerTest : public ::testing::Test {
 protected:
  explicit NodeServerTest(base::BlockingPool::Options poolOptions = {}) : pool(clock, poolOptions) {}
  // Held threads go on before anything they touch is destroyed.
  ~NodeServerTest() override { gate.open(); }

  void SetUp() override { startServer(folder.path() / "web"); }

  void startServer(std::optional<fs::path> web) {
    writeFile(folder.path() / "web" / "index.html", "<h1>app</h1>");
    writeFile(folder.path() / "web" / "assets" / "index-4f2a.js", "js();");
    writeFile(folder.path() / "web" / "manifest.webmanifest", "{}");
    writeFile(folder.path() / "web" / "logo.PNG", "png");
    writeFile(folder.path() / "secret.txt", "outside");
    NodeFolders folders{folder.path() / "data", folder.path() / "settings", folder.path() / "p"};
    fs::create_directories(folders.settingsDirectory);
    secret = AdminSecret::loadOrCreate(folders.dataDirectory).value();
    node = Node::create(folders, configuration, clock, pool, log());
    server = std::make_unique<NodeServer>(node, secret, web, pool, log());
    port = server->start("127.0.0.1", 0).value();
  }

  platform::LogLines log() {
    return platform::LogLines{[this](platform::LogLevel level, const std::string& message) {
      gate.pass(message);
      std::lock_guard guard(linesLock);
      lines.push_back(std::string(platform::NodeLog::levelText(level)) + " " + message);
    }};
  }

  HTTPClient::Response send(const std::string& method, const std::string& target,
                            const std::string& body = "",
                            std::map<std::string, std::string> headers = {}) {
    auto response = HTTPClient::send("127.0.0.1", port, method, target, headers, body, test_support::kPatienceSeconds);
    EXPECT_TRUE(response.isOk()) << method << " " << target;
    return response.isOk() ? response.value() : HTTPClient::Response{};
  }
  HTTPClient::Response admin(const std::string& method, const std::string& target,
                             const std::string& body = "") {
    return send(method, target, body, {{"X-Varnel-Admin", secret}});
  }
  base::WireJSON parsed(const HTTPClient::Response& response) {
    auto value = base::WireJSON::parse(response.body);
    EXPECT_TRUE(value.isOk()) << response.body;
    return value.isOk() ? value.releaseValue() : base::WireJSON();
  }

  testing::TestFolder folder;
  Node::Configuration configuration;
  base::SystemClock clock;
  LogGate gate;
  base::BlockingPool pool;
  std::mutex linesLock;
  std::vector<std::string> lines;
  std::string secret;
  NodeOwner node;
  std::unique_ptr<NodeServer> server;
  std::uint16_t port = 0;
};

TEST_F(NodeServerTest, RouteTable) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/vnc", 410, "이 PC는 이제 영상 원격 화면만 써요. 보는 쪽 Varnel Code를 업데이트해 주세요"},
      {"GET", "/vnc/x", 200, "<h1>app</h1>"},
      {"GET", "//api//info/", 200, ""},
      {"PUT", "/", 404, "없는 경로예요"},
      {"OPTIONS", "/", 404, "없는 경로예요"},
      {"POST", "/hook/abc", 401, ""},  // the hook route: no session's token
      {"GET", "/api", 404, "없는 API예요"},
      {"PUT", "/api/x", 404, "없는 API예요"},
      {"GET", "/api/admin/pair-code", 404, "없는 API예요"},
      {"POST", "/api/admin/net", 404, "없는 API예요"},
      {"GET", "/API/info", 200, "<h1>app</h1>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto response = send(c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    }
  }
}

TEST_F(NodeServerTest, InfoNamesTheNodeInDeclarationOrder) {
  auto response = send("GET", "/api/info");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers["content-type"], "application/json");
  platform::NodeIdentity identity = node->identity();
  EXPECT_EQ(response.body, "{\"nodeID\":\"" + identity.id.text() + "\",\"name\":\"" +
                               identity.name +
                               "\",\"os\":\"Linux\",\"version\":\"1.30.0\",\"protocolVersion\":1}");
}

TEST_F(NodeServerTest, PowerInfoIsForPairedDevicesOnly) {
  auto refused = send("GET", "/api/power/info");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "짝지은 기기만 볼 수 있어요");
  auto issued = parsed(admin("POST", "/api/admin/app-token", R"({"app":"desktop"})"));
  std::string token = *issued["token"]->stringValue();
  auto wrong = send("GET", "/api/power/info", "", {{"Authorization", "Bearer x" + token}});
  EXPECT_EQ(wrong.status, 401);
  // The node of this test has no power operations: no LAN to tell.
  for (const auto& [target, headers] :
       std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
           {"/api/power/info", {{"Authorization", "Bearer " + token}}},
           {"/api/power/info?token=" + token, {}}}) {
    SCOPED_TRACE(target);
    auto answer = send("GET", target, "", headers);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"lan":[]})");
  }
}

TEST_F(NodeServerTest, PairingThroughTheRoutes) {
  auto none = send("POST", "/api/pair", R"({"code":"123456"})");
  EXPECT_EQ(none.status, 429);
  EXPECT_EQ(none.body, "지금 유효한 코드가 없어요. 노드에서 새 코드를 받아 주세요.");
  for (const char* body : {"", "{", R"({"name":"x"})", R"({"code":5})", R"({"code":"1","name":3})"}) {
    SCOPED_TRACE(body);
    auto bad = send("POST", "/api/pair", body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "코드가 필요해요");
  }
  auto first = parsed(admin("POST", "/api/admin/pair-code"));
  auto second = parsed(admin("POST", "/api/admin/pair-code"));
  std::string code = *second["code"]->stringValue();
  EXPECT_EQ(code.size(), 6u);
  if (*first["code"]->stringValue() != code) {
    auto wrong = send("POST", "/api/pair", R"({"code":")" + *first["code"]->stringValue() + "\"}");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, "코드가 맞지 않아요.");
  }
  auto paired = send("POST", "/api/pair", "{\"code\":\" \\t" + code + " \",\"name\":null}");
  ASSERT_EQ(paired.status, 200) << paired.body;
  auto answer = parsed(paired);
  std::string token = *answer["token"]->stringValue();
  EXPECT_EQ(*answer["nodeID"]->stringValue(), node->identity().id.text());
  auto device = node->areas().pairing.authenticate(token);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "이름 없는 기기");
  EXPECT_EQ(*answer["deviceID"]->stringValue(), device->id.text());
  auto stored = platform::readStateFile(folder.path() / "data" / "devices.json").value();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(Pairing::hash(token)), std::string::npos);
  EXPECT_EQ(stored->find(token), std::string::npos);  // only the hash is kept
  std::lock_guard guard(linesLock);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO 새 기기를 짝지었어요: 이름 없는 기기"),
            lines.end());
}

// The admin routes list the paired devices and remove one by its id or its name: its token
// stops working, and the app windows that signed in with it are closed at once.
TEST_F(NodeServerTest, PairedDevicesAreListedAndRemovedByTheAdmin) {
  const auto pairDevice = [&](const std::string& name) {
    const std::string code = *parsed(admin("POST", "/api/admin/pair-code"))["code"]->stringValue();
    return *parsed(send("POST", "/api/pair", R"({"code":")" + code + R"(","name":")" + name + "\"}"))["token"]
                ->stringValue();
  };
  const std::string phone = pairDevice("전화");
  const std::string laptop = pairDevice("노트북");
  pairDevice("태블릿");
  pairDevice("태블릿");
  const auto listed = admin("GET", "/api/admin/devices");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const base::WireJSON list = parsed(listed);
  ASSERT_TRUE(list["devices"] && list["devices"]->arrayValue()) << listed.body;
  std::vector<std::string> names;
  for (const auto& device : *list["devices"]->arrayValue()) {
    names.push_back(*device["name"]->stringValue());
    EXPECT_TRUE(device["id"] && base::Uuid::parse(*device["id"]->stringValue()));
    EXPECT_TRUE(device["pairedAt"] && device["pairedAt"]->stringValue());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"전화", "노트북", "태블릿", "태블릿"}));

  auto socket = std::make_shared<testing::RecordingSocket>();
  auto window = ClientConnection::create(socket, {.onThisPC = false}, clock);
  base::blocking(node->executor(), node->areas().clientDesk.connect(window));
  base::blocking(node->executor(), node->areas().clientDesk.receive(wire::ClientMessage::Auth{phone}, window));
  ASSERT_TRUE(window->isAuthenticated());

  const std::string laptopID = node->areas().pairing.authenticate(laptop)->id.lowerText();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;  // the body, or the removed device's name
  } cases[] = {
      {"by name", R"({"device":" 전화 "})", 200, "전화"},
      {"by id in lower case", R"({"device":")" + laptopID + "\"}", 200, "노트북"},
      {"gone already", R"({"device":"전화"})", 404, "그런 기기가 짝지어져 있지 않아요"},
      {"a name of two", R"({"device":"태블릿"})", 409, "그 이름의 기기가 여럿이에요. id로 골라 주세요"},
      {"no device", "{}", 400, "기기(device)가 필요해요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = admin("POST", "/api/admin/unpair", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200)
      EXPECT_EQ(parsed(answer)["name"] ? *parsed(answer)["name"]->stringValue() : "", c.answer);
    else
      EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_EQ(send("POST", "/api/admin/unpair", R"({"device":"태블릿"})").status, 403);
  EXPECT_FALSE(node->areas().pairing.authenticate(phone));
  EXPECT_FALSE(node->areas().pairing.authenticate(laptop));
  EXPECT_EQ(node->areas().pairing.devices().size(), 2u);
  ASSERT_TRUE(test_support::eventually([&] { return socket->closed(); }));
  EXPECT_EQ(socket->closeCode(), 1008);
}

TEST_F(NodeServerTest, AdminRoutesNeedTheSecretExactly) {
  struct Case {
    std::optional<std::string> header;
    int status;
  };
  const Case cases[] = {{std::nullopt, 403}, {"wrong", 403}, {secret + "x", 403},
                        {secret.substr(1), 403}, {secret, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    std::map<std::string, std::string> headers;
    if (c.header) headers["X-Varnel-Admin"] = *c.header;
    auto response = send("GET", "/api/admin/sessions", "", headers);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(response.body, "권한이 없어요");
    }
    if (c.status == 200) {
      EXPECT_EQ(response.body, R"({"running":0,"busy":0})");
    }
  }
}

// Only this run's mesh mark says a request came through the device network: the admin routes
// refuse it (but the pair code), /mcp refuses it, the file and power routes and /screen admit
// it as they admit a paired device. A forged mark or one of another run (a stale secret) is
// no mark: the request is judged as any other.
TEST_F(NodeServerTest, RoutesTellThisRunsMeshMarkFromForgedAndStaleOnes) {
  const base::Uuid route = base::Uuid::random();
  const std::string mcp = "/mcp/" + route.text();
  const std::string mcpToken = core::HookToken::forRoute(node->areas().hookToken, route);
  struct Mark {
    const char* name;
    std::string secret;
    bool right;
  };
  const Mark marks[] = {{"right", node->areas().mark.secret(), true},
                        {"forged", node->areas().mark.secret().substr(1) + "0", false},
                        {"stale", MeshMark().secret(), false}};
  for (const auto& mark : marks) {
    SCOPED_TRACE(mark.name);
    const std::map<std::string, std::string> marked = {
        {"X-Varnel-Mesh", mark.secret}, {"X-Varnel-Peer-ID", "42"}, {"X-Varnel-Peer-Name", "office"}};
    auto with = [&](std::map<std::string, std::string> extra) {
      extra.insert(marked.begin(), marked.end());
      return extra;
    };
    EXPECT_EQ(send("GET", "/api/admin/sessions", "", with({{"X-Varnel-Admin", secret}})).status,
              mark.right ? 403 : 200);
    EXPECT_EQ(send("POST", "/api/admin/pair-code", "", with({{"X-Varnel-Admin", secret}})).status, 200);
    EXPECT_EQ(send("DELETE", mcp, "", with({{"X-Varnel-Token", mcpToken}})).status, mark.right ? 401 : 200);
    auto power = send("GET", "/api/power/info", "", marked);
    EXPECT_EQ(power.status, mark.right ? 200 : 401) << power.body;
    auto files = send("GET", "/api/files/content", "", marked);
    EXPECT_EQ(files.body, mark.right ? "path가 필요해요" : NodeServer::filesNotPaired);
    auto screen = send("GET", "/screen", "", marked);
    EXPECT_EQ(screen.status == 401, !mark.right) << screen.status << " " << screen.body;
  }
}

// A page of another web site in a browser on this PC (or one reached through the mesh) may
// open a WebSocket or post without asking; the browser names its origin, and the node acts
// only for its own web app's. Programs send no origin and are judged as before.
TEST_F(NodeServerTest, AForeignBrowserOriginNeverOpensTheClientSocketOrChangesState) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::map<std::string, std::string> upgrade = {
      {"Connection", "Upgrade"}, {"Upgrade", "websocket"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}};
  const std::map<std::string, std::string> marked = {
      {"X-Varnel-Mesh", node->areas().mark.secret()}, {"X-Varnel-Peer-ID", "42"}, {"X-Varnel-Peer-Name", "office"}};
  auto with = [](std::map<std::string, std::string> headers, const std::map<std::string, std::string>& more) {
    headers.insert(more.begin(), more.end());
    return headers;
  };
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    bool refused;
  };
  const std::string portText = std::to_string(port);
  const Case cases[] = {
      {"/ws from another site", "GET", "/ws", with(upgrade, {{"Origin", "http://evil.example"}}), true},
      {"/ws from another site whose name points here (DNS rebinding)", "GET", "/ws",
       with(upgrade, {{"Origin", "http://evil.example:" + portText}, {"Host", "evil.example:" + portText}}), true},
      {"/ws from the node's page at its LAN address", "GET", "/ws",
       with(upgrade, {{"Origin", "http://192.168.1.5:" + portText}, {"Host", "192.168.1.5:" + portText}}), false},
      {"/ws from a page at another address than the request's", "GET", "/ws",
       with(upgrade, {{"Origin", "http://192.168.1.5:" + portText}}), true},
      {"/ws from another site with the mesh mark", "GET", "/ws",
       with(with(upgrade, marked), {{"Origin", "https://evil.example"}}), true},
      {"/ws from a page of another port", "GET", "/ws",
       with(upgrade, {{"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}}), true},
      {"/ws from a sandboxed page", "GET", "/ws", with(upgrade, {{"Origin", "null"}}), true},
      {"/screen from another site", "GET", "/screen", with(upgrade, {{"Origin", "http://evil.example"}}), true},
      {"a post from another site", "POST", "/api/pair", {{"Origin", "http://evil.example"}}, true},
      {"a delete from another site", "DELETE", "/api/files/x", {{"Origin", "http://evil.example"}}, true},
      {"/ws from the node's own web app", "GET", "/ws", with(upgrade, {{"Origin", own}}), false},
      {"/ws from the own app named localhost", "GET", "/ws",
       with(upgrade, {{"Origin", "http://localhost:" + portText}, {"Host", "localhost:" + portText}}), false},
      {"/ws from a program", "GET", "/ws", upgrade, false},
      {"/ws of another PC, no origin", "GET", "/ws", with(upgrade, marked), false},
      {"a read from another site", "GET", "/api/info", {{"Origin", "http://evil.example"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Raw: an accepted upgrade answers 101 and keeps the connection.
    auto socket = http::Socket::connect("127.0.0.1", port).value();
    std::map<std::string, std::string> headers = c.headers;
    headers.emplace("Host", "127.0.0.1:" + portText);
    std::string request = c.method + " " + c.target + " HTTP/1.1\r\nContent-Length: 0\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    ASSERT_TRUE(socket->write(request + "\r\n").isOk());
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answer.find(c.refused ? OriginCheck::refusal : "\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      if (!socket->waitReadable(0.2)) continue;
      auto piece = socket->read(65536);
      if (piece.isError() || !piece.value()) break;
      answer += *piece.value();
    }
    socket->close();
    if (c.refused) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
      EXPECT_NE(answer.find(OriginCheck::refusal), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer.find(OriginCheck::refusal), std::string::npos) << answer;
      if (c.target == "/ws") {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
      }
    }
  }
}

// The device network's admin routes: admin-checked like the other admin rows (the secret, no
// mesh mark), then the supervisor's record or command.
TEST_F(NodeServerTest, NetworkAdminRoutes) {
  enum class Caller { Nobody, Admin, MarkedAdmin };
  struct Case {
    std::string method, target;
    Caller caller;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", "/api/admin/net", Caller::Nobody, "", 403, "권한이 없어요"},
      {"GET", "/api/admin/net", Caller::MarkedAdmin, "", 403, "권한이 없어요"},
      {"GET", "/api/admin/net", Caller::Admin, "", 200, R"({"phase":"off","machines":[]})"},
      {"GET", "/api/admin/net/", Caller::Admin, "", 200, R"({"phase":"off","machines":[]})"},
      {"GET", "/api/admin/net/x", Caller::Admin, "", 404, "없는 API예요"},
      {"POST", "/api/admin/net", Caller::Admin, "", 404, "없는 API예요"},
      {"POST", "/api/admin/net/internet", Caller::Nobody, "", 403, "권한이 없어요"},
      {"POST", "/api/admin/net/internet", Caller::Admin, "", 404, "없는 API예요"},
      {"POST", "/api/admin/net/login", Caller::MarkedAdmin, R"({"account":"a@b.c","local":true})", 403,
       "권한이 없어요"},
      {"POST", "/api/admin/net/login", Caller::Admin, R"({"local":true})", 400,
       "계정 정보(account, invite·network 또는 local)가 필요해요"},
      {"POST", "/api/admin/net/login", Caller::Admin, R"({"account":"a@b.c","invite":"varnel1.a"})", 400,
       "계정 정보(account, invite·network 또는 local)가 필요해요"},
      {"POST", "/api/admin/net/login", Caller::Admin, R"({"account":"a@b.c","local":true,"session":5})", 400,
       "계정 정보(account, invite·network 또는 local)가 필요해요"},
      {"POST", "/api/admin/net/login", Caller::Admin, R"({"account":"a@b.c","invite":"nope","network":"n"})", 409,
       "Varnel Code 초대 코드가 아니에요 (varnel1.로 시작해요)"},
      {"POST", "/api/admin/net/login", Caller::Admin,
       R"({"account":"a@b.c","invite":"varnel1.a","network":"Not A Name"})", 409,
       "Varnel Code 계정 정보가 이상해요. 다시 로그인해 주세요."},
      {"POST", "/api/admin/net/join/x", Caller::Admin, R"({"invite":"varnel1.a"})", 404, "없는 API예요"},
      {"POST", "/api/admin/net/join", Caller::MarkedAdmin, R"({"invite":"varnel1.a"})", 403,
       "권한이 없어요"},
      {"POST", "/api/admin/net/join", Caller::Admin, "", 400, "초대 코드(invite)가 필요해요"},
      {"POST", "/api/admin/net/join", Caller::Admin, R"({"invite":5})", 400, "초대 코드(invite)가 필요해요"},
      {"POST", "/api/admin/net/join", Caller::Admin, R"({"code":"varnel1.a"})", 400,
       "초대 코드(invite)가 필요해요"},
      {"POST", "/api/admin/net/join", Caller::Admin, R"({"invite":"nope","other":1})", 409,
       "Varnel Code 초대 코드가 아니에요 (varnel1.로 시작해요)"},
      {"POST", "/api/admin/net/invite", Caller::Admin, "", 409,
       "이 기기는 제어 PC가 아니에요. 초대 코드는 제어 PC에서 만들어요."},
      {"POST", "/api/admin/net/control", Caller::Admin, R"({"url":"ftp://host"})", 409,
       "제어 PC 주소가 이상해요: ftp://host (예: http://192.168.1.11:8443)"},
      // A login for this PC only, on a PC in no network: signed in at once.
      {"POST", "/api/admin/net/login", Caller::Admin, R"({"account":"a@b.c","local":true})", 200,
       R"({"phase":"off","machines":[],"account":{"email":"a@b.c","remote":false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    std::map<std::string, std::string> headers;
    if (c.caller != Caller::Nobody) headers["X-Varnel-Admin"] = secret;
    if (c.caller == Caller::MarkedAdmin) {
      headers["X-Varnel-Mesh"] = node->areas().mark.secret();
      headers["X-Varnel-Peer-ID"] = "42";
    }
    auto response = send(c.method, c.target, c.body, headers);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
    if (c.status == 200) {
      EXPECT_EQ(response.headers["content-type"], "application/json");
    }
  }
}

// A node that is a control PC (net.json) with a scripted network helper: its control server
// says ready at once, and its invite command prints one invite.
class NodeServerControlPCTest : public NodeServerTest {
 protected:
  void SetUp() override {
    const fs::path helper = folder.path() / "varnel-net";
    writeFile(helper,
              "#!/bin/sh\n"
              "case \"$1 $2\" in\n"
              "  'control serve') echo '{\"event\":\"ready\",\"localURL\":\"http://127.0.0.1:8443\"}'; "
              "cat >/dev/null ;;\n"
              "  'control invite') echo '{\"code\":\"varnel1.fromhelper\",\"expiresAt\":\"2026-12-19T03:04:00Z\"}' ;;\n"
              "  *) cat >/dev/null ;;\n"
              "esac\n");
    fs::permissions(helper, fs::perms::owner_all);
    configuration.netHelperPath = helper.string();
    writeFile(folder.path() / "data" / "net.json", R"({"controlURL":"http://127.0.0.1:8443"})");
    startServer(folder.path() / "web");
  }
};

TEST_F(NodeServerControlPCTest, NetworkAdminRoutesAnswerTheSupervisorsReply) {
  ASSERT_TRUE(test_support::eventually([&] {
    const auto control = node->areas().net->current().control;
    return control && control->running;
  })) << node->areas().net->current().message.value_or("");
  auto invite = admin("POST", "/api/admin/net/invite", "");
  EXPECT_EQ(invite.status, 200);
  EXPECT_EQ(invite.headers["content-type"], "application/json");
  EXPECT_EQ(invite.body, R"({"code":"varnel1.fromhelper","expiresAt":"2026-12-19T03:04:00Z"})");
  // The same address again changes nothing and answers the record; another scope is refused.
  auto same = admin("POST", "/api/admin/net/control", R"({"url":"http://127.0.0.1:8443"})");
  EXPECT_EQ(same.status, 200);
  auto record = parsed(same);
  const base::WireJSON* control = record["control"];
  ASSERT_NE(control, nullptr) << same.body;
  EXPECT_EQ(*(*control)["url"]->stringValue(), "http://127.0.0.1:8443");
  EXPECT_EQ(admin("GET", "/api/admin/net").body, same.body);
  auto internet = admin("POST", "/api/admin/net/control", R"({"scope":"internet"})");
  EXPECT_EQ(internet.status, 409);
  EXPECT_EQ(internet.body, "이미 같은 네트워크의 제어 PC예요.");
}

TEST_F(NodeServerTest, RenameAndAppToken) {
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "가";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case renames[] = {{R"({"name":"  "})", 400, "이름은 1~40자로 적어 주세요."},
                          {R"({"x":1})", 400, "이름(name)이 필요해요"},
                          {"{\"name\":\"" + forty + "가\"}", 400, "이름은 1~40자로 적어 주세요."},
                          {"{\"name\":\" " + forty + " \"}", 200, "{\"name\":\"" + forty + "\"}"}};
  for (const auto& c : renames) {
    SCOPED_TRACE(c.body);
    auto response = admin("POST", "/api/admin/rename", c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
  }
  EXPECT_EQ(node->identity().name, forty);
  auto onDisk = platform::NodeIdentity::decode(*platform::readStateFile(folder.path() / "data" / "node.json").value());
  EXPECT_EQ(onDisk->name, forty);

  const Case tokens[] = {{R"({"app":"  "})", 400, "앱 이름(app)은 1~40자로 적어 주세요"},
                         {R"({"name":"x"})", 400, "앱 이름(app)이 필요해요"}};
  for (const auto& c : tokens) {
    SCOPED_TRACE(c.body);
    auto response = admin("POST", "/api/admin/app-token", c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
  }
  auto first = parsed(admin("POST", "/api/admin/app-token", R"({"app":" desktop "})"));
  auto second = parsed(admin("POST", "/api/admin/app-token", R"({"app":"desktop"})"));
  EXPECT_FALSE(node->areas().pairing.authenticate(*first["token"]->stringValue()));
  auto device = node->areas().pairing.authenticate(*second["token"]->stringValue());
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "이 PC의 Varnel Code 앱");
  EXPECT_EQ(device->app, "desktop");
}

TEST_F(NodeServerTest, FailedSavesAreAnsweredAsFailures) {
  // A folder where devices.json should be: every save fails.
  fs::create_directories(folder.path() / "data" / "devices.json" / "x");
  std::string code = *parsed(admin("POST", "/api/admin/pair-code"))["code"]->stringValue();
  auto paired = send("POST", "/api/pair", R"({"code":")" + code + "\"}");
  EXPECT_EQ(paired.status, 500);
  EXPECT_TRUE(paired.body.starts_with("짝지은 기기를 저장하지 못했어요: ")) << paired.body;
  EXPECT_EQ(paired.body.find("token"), std::string::npos);
  EXPECT_TRUE(node->areas().pairing.devices().empty());
  auto app = admin("POST", "/api/admin/app-token", R"({"app":"desktop"})");
  EXPECT_EQ(app.status, 500);
  // node.json replaced by a folder: the rename cannot be written.
  fs::remove(folder.path() / "data" / "node.json");
  fs::create_directories(folder.path() / "data" / "node.json" / "x");
  std::string before = node->identity().name;
  auto renamed = admin("POST", "/api/admin/rename", R"({"name":"new"})");
  EXPECT_EQ(renamed.status, 500);
  EXPECT_TRUE(renamed.body.starts_with("이름을 저장하지 못했어요: ")) << renamed.body;
  EXPECT_EQ(node->identity().name, before);
}

// Requests each sent on a connection of its own and left unread, so that many are open at
// once; closed on every path.
struct UnreadRequests {
  std::uint16_t port = 0;
  std::vector<int> fds;
  ~UnreadRequests() {
    for (int fd : fds) ::close(fd);
  }
  bool send(const std::string& method, const std::string& target,
            const std::map<std::string, std::string>& headers, const std::string& body) {
    const int fd = test_support::connectLoopback(port, 1 << 16);
    if (fd < 0) return false;
    fds.push_back(fd);
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "\r\n" + body;
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The status of each answer, read to its end (0 for one that does not come in time).
  std::vector<int> statuses() {
    std::vector<int> out;
    for (int fd : fds) {
      timeval wait{static_cast<time_t>(test_support::kPatienceSeconds), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string got;
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
      out.push_back(got.starts_with("HTTP/1.1 ") && got.size() >= 12 ? std::stoi(got.substr(9, 3)) : 0);
    }
    return out;
  }
};

// A pool with fewer threads than one caller's burst, so a burst that took them all would leave
// every other caller's blocking work queued behind its own.
class NodeServerBurstTest : public NodeServerTest {
 protected:
  NodeServerBurstTest() : NodeServerTest({.maxThreads = 4, .maxPerLane = 2}) {}

  // `count` app-token requests of the admin, each held on its pool thread once its token is
  // issued (where it logs it); true once each of them is held there or queued in the pool.
  bool holdAdminBurst(UnreadRequests& burst, int count) {
    gate.close("이 PC의 앱에 기기 토큰을 새로 줬어요");
    burst.port = port;
    for (int i = 0; i < count; ++i)
      if (!burst.send("POST", "/api/admin/app-token", {{"X-Varnel-Admin", secret}}, R"({"app":"burst"})")) return false;
    return test_support::eventually([&] {
      return gate.held() > 0 && gate.held() + static_cast<int>(pool.counts().queued) == count;
    });
  }
};

TEST_F(NodeServerBurstTest, OneCallersHeldBurstDelaysNoOtherCaller) {
  const auto issued = parsed(admin("POST", "/api/admin/app-token", R"({"app":"viewer"})"));
  const std::string device = *issued["token"]->stringValue();
  UnreadRequests burst;
  ASSERT_TRUE(holdAdminBurst(burst, 8));
  const struct {
    const char* name;
    std::string method, target, body;
    std::map<std::string, std::string> headers;
    int status;
    std::string answer;
  } others[] = {
      {"a stranger's pairing attempt", "POST", "/api/pair", "{}", {}, 400, "코드가 필요해요"},
      {"a stranger's web-app file", "GET", "/", "", {}, 200, "<h1>app</h1>"},
      {"a paired device's file request", "GET", "/api/files/content", "", {{"Authorization", "Bearer " + device}},
       400, "path가 필요해요"},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    auto answer = send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  // The burst's own lane runs no more than its limit at once, whatever threads are free.
  EXPECT_EQ(gate.held(), 2);
  gate.open();
  EXPECT_EQ(burst.statuses(), std::vector<int>(8, 200));
}

TEST_F(NodeServerBurstTest, ACallerPastItsBoundIsToldToComeBackAndOthersAreNot) {
  UnreadRequests burst;
  ASSERT_TRUE(holdAdminBurst(burst, NodeServer::kCallerRequests));
  auto refused = admin("POST", "/api/admin/app-token", R"({"app":"one more"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers["retry-after"], "1");
  EXPECT_EQ(refused.body, NodeServer::tooManyRequests);
  // The bound is the caller's own.
  EXPECT_EQ(send("GET", "/").status, 200);
  gate.open();
  EXPECT_EQ(burst.statuses(), std::vector<int>(NodeServer::kCallerRequests, 200));
  // Requests that ended gave their places back.
  EXPECT_EQ(admin("POST", "/api/admin/app-token", R"({"app":"again"})").status, 200);
}

// A share guest comes through the relay helper on 127.0.0.1, as this PC's browser does: its
// held requests fill a lane of its own, not the address's.
TEST_F(NodeServerBurstTest, AGuestsHeldRequestsDelayNotThisPCsBrowser) {
  const std::map<std::string, std::string> guest{{"X-Varnel-Guest", node->areas().mark.secret()},
                                                 {"X-Varnel-Guest-Account", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"},
                                                 {"X-Varnel-Guest-Name", "guest"}};
  gate.close("새 기기를 짝지었어요");
  UnreadRequests burst;
  burst.port = port;
  // As many as its lane runs at once, each held as it logs its new device.
  for (int held = 1; held <= 2; ++held) {
    const std::string code = node->areas().pairing.issueCode();
    ASSERT_TRUE(burst.send("POST", "/api/pair", guest, R"({"code":")" + code + R"(","name":"guest"})"));
    ASSERT_TRUE(test_support::eventually([&] { return gate.held() == held; }));
  }
  EXPECT_EQ(send("GET", "/").body, "<h1>app</h1>");
  gate.open();
  EXPECT_EQ(burst.statuses(), std::vector<int>(2, 200));
}

TEST_F(NodeServerTest, StaticWebApp) {
  struct Case {
    std::string method, target;
    int status;
    std::string type, cache, body;
  };
  const std::string html = "text/html; charset=utf-8";
  const Case cases[] = {
      {"GET", "/", 200, html, "no-cache", "<h1>app</h1>"},
      {"GET", "/sessions/abc", 200, html, "no-cache", "<h1>app</h1>"},
      {"GET", "/assets", 200, html, "no-cache", "<h1>app</h1>"},
      {"GET", "/assets/index-4f2a.js", 200, "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable", "js();"},
      {"GET", "/assets/missing.js", 404, "", "", "없는 파일이에요"},
      {"GET", "/../secret.txt", 404, "", "", "없는 파일이에요"},
      {"GET", "/assets/../../secret.txt", 404, "", "", "없는 파일이에요"},
      {"GET", "/%2e%2e/secret.txt", 404, "", "", "없는 파일이에요"},
      {"GET", "/index.html%00.png", 404, "", "", "없는 파일이에요"},
      {"HEAD", "/manifest.webmanifest", 200, "application/manifest+json", "no-cache", ""},
      {"GET", "/logo.PNG", 200, "image/png", "no-cache", "png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto response = send(c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    if (!c.type.empty()) {
      EXPECT_EQ(response.headers["content-type"], c.type);
    }
    if (!c.cache.empty()) {
      EXPECT_EQ(response.headers["cache-control"], c.cache);
    }
  }
}

TEST_F(NodeServerTest, WebFilesAreStreamedWithTheirRealLength) {
  std::string big(5 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  writeFile(folder.path() / "web" / "big.bin", big);
  auto got = send("GET", "/big.bin");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers["content-length"], std::to_string(big.size()));
  EXPECT_TRUE(got.body == big);
  // HEAD reads nothing and still tells the real length.
  auto head = send("HEAD", "/big.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(big.size()));
  EXPECT_EQ(head.body, "");
}

// Twenty clients ask for a 50 MB file and read almost nothing: each connection holds about
// two pieces of it, never the file.
TEST_F(NodeServerTest, ClientsThatDoNotReadABigFileHoldLittleMemory) {
  writeFile(folder.path() / "web" / "huge.bin", std::string(50 << 20, 'h'));
  const std::size_t before = test_support::residentBytes();
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) {
    const int fd = test_support::connectLoopback(port, 4096);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    clients.push_back(fd);
  }
  // Once every client sees the start of its answer, every handler is streaming.
  std::size_t most = 0;
  for (int fd : clients) {
    char byte;
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ASSERT_EQ(::recv(fd, &byte, 1, 0), 1);
    most = std::max(most, test_support::residentBytes());
  }
  most = std::max(most, test_support::residentBytes());
  for (int fd : clients) ::close(fd);
  EXPECT_LT(most - std::min(most, before), std::size_t{64} << 20);
  // The server serves on after they left.
  EXPECT_EQ(send("GET", "/").body, "<h1>app</h1>");
}

TEST_F(NodeServerTest, SymbolicLinksCannotLeaveTheWebFolder) {
  fs::create_symlink(folder.path() / "secret.txt", folder.path() / "web" / "leak.txt");
  fs::create_directory_symlink(folder.path(), folder.path() / "web" / "up");
  fs::create_symlink(folder.path() / "web" / "assets" / "index-4f2a.js",
                     folder.path() / "web" / "inside.js");
  EXPECT_EQ(send("GET", "/leak.txt").status, 404);
  EXPECT_EQ(send("GET", "/up/secret.txt").status, 404);
  auto inside = send("GET", "/inside.js");
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, "js();");
}

TEST(NodeServerStatic, CacheRuleLooksOnlyInsideTheWebFolder) {
  testing::TestFolder folder;
  // The web folder itself lies under a folder named "assets".
  fs::path web = folder.path() / "assets" / "web";
  writeFile(web / "index.html", "<h1>app</h1>");
  writeFile(web / "assets" / "a.css", "a{}");
  base::SystemClock clock;
  base::BlockingPool pool(clock);
  auto node = Node::create({folder.path() / "data", {}, {}}, {}, clock, pool, {});
  NodeServer server(node, "s", web, pool, {});
  const auto port = server.start("127.0.0.1", 0).value();
  auto get = [&](const std::string& target) {
    return HTTPClient::send("127.0.0.1", port, "GET", target, {}, "", 10).releaseValue();
  };
  EXPECT_EQ(get("/").headers["cache-control"], "no-cache");
  EXPECT_EQ(get("/assets/a.css").headers["cache-control"], "public, max-age=31536000, immutable");
  server.stop();

  auto other = Node::create({folder.path() / "data2", {}, {}}, {}, clock, pool, {});
  NodeServer bare(other, "s", std::nullopt, pool, {});
  const auto barePort = bare.start("127.0.0.1", 0).value();
  auto missing = HTTPClient::send("127.0.0.1", barePort, "GET", "/", {}, "", 10).releaseValue();
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.starts_with("Varnel Code 노드가 돌고 있어요. 화면 파일이 없어요"));
  bare.stop();
}

TEST(NodeServerStatic, AdminNeedsALoopbackPeerAndTheSecret) {
  NodeServer::Request admin{.method = "POST", .path = "/api/admin/pair-code",
                            .headers = {{"x-varnel-admin", "s"}}};
  NodeServer::Request wrong{.method = "POST", .path = "/api/admin/pair-code",
                            .headers = {{"x-varnel-admin", "t"}}};
  const struct {
    const NodeServer::Request* request;
    std::optional<std::string> remote;
    bool allowed;
  } cases[] = {{&admin, "192.168.1.5", false},
               {&admin, std::nullopt, false},
               {&admin, "127.0.0.1", true},
               {&wrong, "127.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote.value_or("none"));
    EXPECT_EQ(NodeServer::adminAllowed(*c.request, c.remote, "s", MeshMark("m")), c.allowed);
  }
}

TEST(NodeServerStatic, BundledWebDirectory) {
  testing::TestFolder folder;
  fs::path program = folder.path() / "bin" / "varnel-node";
  EXPECT_EQ(NodeServer::bundledWebDirectory(program), std::nullopt);
  EXPECT_EQ(NodeServer::bundledWebDirectory(std::nullopt), std::nullopt);
  writeFile(folder.path() / "Resources" / "web" / "index.html", "r");
  EXPECT_EQ(NodeServer::bundledWebDirectory(program), folder.path() / "Resources" / "web");
  writeFile(folder.path() / "bin" / "web" / "index.html", "w");
  EXPECT_EQ(NodeServer::bundledWebDirectory(program), folder.path() / "bin" / "web");
}

TEST(NodeServerStatic, SecondStartAfterATakenPortBindsNormally) {
  testing::TestFolder folder;
  Node::Configuration configuration;
  base::SystemClock clock;
  base::BlockingPool pool(clock);
  auto node = Node::create({folder.path() / "data", {}, {}}, {}, clock, pool, {});
  NodeServer holder(node, "s", std::nullopt, pool, {});
  std::uint16_t taken = holder.start("127.0.0.1", 0).value();
  auto other = Node::create({folder.path() / "data2", {}, {}}, {}, clock, pool, {});
  NodeServer server(other, "s", std::nullopt, pool, {});
  auto failed = server.start("127.0.0.1", taken);
  ASSERT_TRUE(failed.isError());
  EXPECT_EQ(failed.error().code(), EADDRINUSE);
  EXPECT_TRUE(server.start("127.0.0.1", 0).isOk());
}

// The font route serves the node's terminal font (here fontconfig's monospace face from
// the installed fonts) to paired devices only, by its hash in any letter case.
TEST_F(NodeServerTest, FilesOfTheRootsForPairedDevices) {
  server->stop();
  server.reset();
  node.reset();
  const fs::path root = fs::weakly_canonical(folder.path() / "root");
  writeFile(root / "notes.txt", "0123456789");
  writeFile(root / "big.bin", std::string(9 << 20, 'b'));
  configuration.fileRoots = {root.string()};
  startServer(folder.path() / "web");
  const std::string notes = "/api/files/content?path=" + (root / "notes.txt").string();
  EXPECT_EQ(send("GET", notes).status, 401);
  auto code = parsed(admin("POST", "/api/admin/pair-code"));
  auto paired = parsed(send("POST", "/api/pair", "{\"code\":\"" + *code["code"]->stringValue() + "\"}"));
  const std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + *paired["token"]->stringValue()}};

  EXPECT_EQ(send("GET", notes, "", auth).body, "0123456789");
  auto ranged = send("GET", notes, "", {{"Authorization", auth.at("Authorization")}, {"Range", "bytes=5-"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "56789");
  EXPECT_EQ(ranged.headers["content-range"], "bytes 5-9/10");
  auto past = send("GET", notes, "", {{"Authorization", auth.at("Authorization")}, {"Range", "bytes=10-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers["content-range"], "bytes */10");
  // A streamed range stops at 8 MiB.
  auto big = send("GET", "/api/files/content?path=" + (root / "big.bin").string() + "&offset=0&length=99999999", "", auth);
  EXPECT_EQ(big.status, 206);
  EXPECT_EQ(big.body.size(), std::size_t{8 << 20});
  EXPECT_EQ(send("GET", "/api/files/content?path=" + (folder.path() / "secret.txt").string(), "", auth).status, 403);
  EXPECT_EQ(send("GET", "/api/files/content", "", auth).body, "path가 필요해요");
  // Another machine's file is never this PC's file of the same path: it is that machine's,
  // through the device network this node has not joined; this PC's own id is this PC.
  const std::string self = node->identity().id.text();
  const std::string notJoined = "기기 네트워크에 들어가 있지 않아요";
  const struct {
    const char* name;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  } machines[] = {
      {"another machine", notes + "&machine=0f3c2a1b-1111-4222-8333-944455556666", auth, 502, notJoined},
      {"a name, not an id", notes + "&machine=office", auth, 502, notJoined},
      {"another machine, ranged", notes + "&machine=office",
       {{"Authorization", auth.at("Authorization")}, {"Range", "bytes=5-"}}, 502, notJoined},
      {"a tree of another machine", "/api/files/tree?machine=office&path=" + root.string(), auth, 502, notJoined},
      {"another machine, unpaired", notes + "&machine=office", {}, 401, "짝지은 기기만 파일을 볼 수 있어요"},
      {"another machine, from the device network", notes + "&machine=office",
       {{"X-Varnel-Mesh", node->areas().mark.secret()}}, 400, "기기 네트워크 요청은 다른 기기로 잇지 않아요"},
      {"another machine's window logout", "/api/files/..%2F..%2Flogout?machine=office", auth, 400,
       "잘못된 파일 경로예요"},
      {"this PC by its id", notes + "&machine=" + self, auth, 200, "0123456789"},
      {"this PC as local", notes + "&machine=local", auth, 200, "0123456789"},
  };
  for (const auto& c : machines) {
    SCOPED_TRACE(c.name);
    auto answer = send("GET", c.target, "", c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_EQ(send("PUT", notes, "new", auth).status, 204);
  EXPECT_EQ(send("GET", notes, "", auth).body, "new");
  EXPECT_EQ(send("POST", "/api/files/attachments?session=0f3c2a1b-1111-4222-8333-944455556666&name=a&size=1", "", auth)
                .status,
            404);
}

// Another PC's copy reads in the shell scope: its node, marked, reads as that PC (anywhere
// here while shells from other devices are allowed, failures in English); without the scope,
// or for a paired device asking for it, the roots of this PC's clients hold.
TEST_F(NodeServerTest, AnotherPCsCopiesReadInTheShellScope) {
  const std::string secret = fs::weakly_canonical(folder.path() / "secret.txt").string();
  auto code = parsed(admin("POST", "/api/admin/pair-code"));
  auto paired = parsed(send("POST", "/api/pair", "{\"code\":\"" + *code["code"]->stringValue() + "\"}"));
  const std::map<std::string, std::string> device = {{"Authorization", "Bearer " + *paired["token"]->stringValue()}};
  const std::map<std::string, std::string> peer = {
      {"X-Varnel-Mesh", node->areas().mark.secret()}, {"X-Varnel-Peer-ID", "42"}, {"X-Varnel-Peer-Name", "office"}};
  const struct {
    const char* name;
    std::string query;
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {"a peer's copy", "&scope=shell&offset=0", peer, 206},
      {"a peer's whole read", "&scope=shell", peer, 200},
      {"a peer outside the scope", "&offset=0", peer, 403},
      {"a paired device naming the scope", "&scope=shell&offset=0", device, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send("GET", "/api/files/content?path=" + secret + c.query, "", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status < 300) {
      EXPECT_EQ(answer.body, "outside");
    }
  }
  auto tree = send("GET", "/api/files/tree?scope=shell&path=" + fs::weakly_canonical(folder.path() / "web").string(), "", peer);
  EXPECT_EQ(tree.status, 200) << tree.body;
  auto missing = send("GET", "/api/files/tree?scope=shell&path=" + secret + "-gone", "", peer);
  EXPECT_EQ(missing.status, 400);
  // English, for the agent on the other PC.
  EXPECT_EQ(missing.body.find("\xEA"), std::string::npos) << missing.body;
}

// A file partly out of the page cache: what is cached goes as file segments, the rest is read
// on the pool, and the answer is the file's bytes in order whichever way each part went.
TEST_F(NodeServerTest, AFilePartlyOutOfThePageCacheIsServedWhole) {
  server->stop();
  server.reset();
  node.reset();
  const fs::path root = fs::weakly_canonical(folder.path() / "root");
  std::string content(20 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 29 + i / 4099);
  writeFile(root / "big.bin", content);
  {
    // Every other MiB dropped from the cache (where the file system can drop it).
    const int fd = ::open((root / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    for (off_t at = 0; at < static_cast<off_t>(content.size()); at += 2 << 20)
      (void)::posix_fadvise(fd, at + (1 << 20), 1 << 20, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  configuration.fileRoots = {root.string()};
  startServer(folder.path() / "web");
  auto token = parsed(admin("POST", "/api/admin/app-token", R"({"app":"files"})"));
  const std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + *token["token"]->stringValue()}};
  const std::string target = "/api/files/content?path=" + (root / "big.bin").string();
  const struct {
    const char* name;
    std::string query;
    std::size_t from, count;
  } reads[] = {
      {"a range off the page boundaries", "&offset=1000001&length=8000000", 1000001, 8000000},
      {"the whole file", "", 0, content.size()},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    auto answer = send("GET", target + read.query, "", auth);
    ASSERT_EQ(answer.body.size(), read.count);
    EXPECT_TRUE(answer.body == content.substr(read.from, read.count));
  }
}

// From outside with a paired token, through a link inside the root to the node's data folder:
// behind a component whose links cannot be followed (too long, a loop) or a missing one, a
// ".." judged on the text would leave "into/devices.json" inside the root. Nor does a hard
// link to the admin secret or a path cut at a NUL reach anything of the node's.
TEST_F(NodeServerTest, FileRoutesReachNothingOfTheNodesOwn) {
  server->stop();
  server.reset();
  node.reset();
  const fs::path root = fs::weakly_canonical(folder.path() / "root");
  const fs::path data = fs::weakly_canonical(folder.path() / "data");
  writeFile(root / "a.txt", "plain");
  fs::create_directory_symlink(data, root / "into");
  fs::create_symlink(root / "loop", root / "loop");
  fs::create_hard_link(data / "admin.secret", root / "secret-copy");
  configuration.fileRoots = {root.string()};
  startServer(folder.path() / "web");
  auto code = parsed(admin("POST", "/api/admin/pair-code"));
  auto paired = parsed(send("POST", "/api/pair", "{\"code\":\"" + *code["code"]->stringValue() + "\"}"));
  const std::string bearer = "Bearer " + *paired["token"]->stringValue();
  const std::map<std::string, std::string> auth = {{"Authorization", bearer}};
  const std::string devices = base::readWholeFile(data / "devices.json").value();

  const std::string tooLong = (root / std::string(300, 'a')).string() + "/../into";
  const std::string loop = (root / "loop").string() + "/../into";
  const std::string missing = (root / "missing").string() + "/../into";
  const struct {
    std::string name;
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {"a write behind a long component", "PUT", "/api/files/content?path=" + tooLong + "/devices.json", auth, 400},
      {"a write behind a loop", "PUT", "/api/files/content?path=" + loop + "/devices.json", auth, 400},
      {"a write behind a missing component", "PUT", "/api/files/content?path=" + missing + "/devices.json", auth, 403},
      {"a folder behind a long component", "POST", "/api/files/folder?path=" + tooLong + "/made", auth, 400},
      {"a folder behind a missing component", "POST", "/api/files/folder?path=" + missing + "/made", auth, 403},
      {"a tree behind a loop", "GET", "/api/files/tree?path=" + loop, auth, 400},
      {"a hard link to the secret", "GET", "/api/files/content?path=" + (root / "secret-copy").string(), auth, 403},
      {"a hard link to the secret, ranged", "GET", "/api/files/content?path=" + (root / "secret-copy").string(),
       {{"Authorization", bearer}, {"Range", "bytes=0-"}}, 403},
      {"a hard link to the secret, by offset", "GET",
       "/api/files/content?offset=0&length=64&path=" + (root / "secret-copy").string(), auth, 403},
      {"a read cut at a NUL", "GET", "/api/files/content?path=" + (root / "a.txt").string() + "%00.png", auth, 400},
      {"a ranged read cut at a NUL", "GET", "/api/files/content?offset=0&path=" + (root / "a.txt").string() + "%00.png",
       auth, 400},
      {"a write cut at a NUL", "PUT", "/api/files/content?path=" + (root / "x").string() + "%00.bak", auth, 400},
      {"a folder cut at a NUL", "POST", "/api/files/folder?path=" + (root / "y").string() + "%00.d", auth, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send(c.method, c.target, "{\"devices\":[]}", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.body.find(secret), std::string::npos);
  }
  EXPECT_EQ(send("GET", "/api/files/content?path=" + (root / "a.txt").string() + "%00.png", "", auth).body,
            "절대 경로가 아니에요");
  EXPECT_EQ(base::readWholeFile(data / "devices.json").value(), devices);
  EXPECT_FALSE(fs::exists(data / "made"));
  EXPECT_FALSE(fs::exists(root / "x"));
  EXPECT_FALSE(fs::exists(root / "y"));
  // The same places by their own paths are still what they were.
  EXPECT_EQ(send("GET", "/api/files/content?path=" + (root / "a.txt").string(), "", auth).body, "plain");
  EXPECT_EQ(send("PUT", "/api/files/content?path=" + (root / "x").string(), "x", auth).status, 204);
  EXPECT_EQ(send("POST", "/api/files/folder?path=" + (root / "y").string(), "", auth).status, 204);
}

// With join ready and its window listing another PC, that PC's files come through the window:
// the node's own token stays here, the mesh secret goes with the request.
TEST_F(NodeServerTest, AnotherPCsFilesComeThroughTheWindow) {
  server->stop();
  server.reset();
  node.reset();
  NodeFolders folders{folder.path() / "data", folder.path() / "settings", folder.path() / "p"};
  writeFile(folders.dataDirectory / "net" / "control.json", R"({"controlURL":"http://127.0.0.1:9"})");
  const fs::path helper = folder.path() / "varnel-net";
  configuration.netHelperPath = helper.string();
  const fs::path root = fs::weakly_canonical(folder.path() / "root");
  writeFile(root / "here.txt", "from here");
  configuration.fileRoots = {root.string()};
  node = Node::create(folders, configuration, clock, pool, log());
  testing::TestWindow window(node->areas().mark.secret(), [](const testing::TestWindow::Seen& seen, http::Socket& socket) {
    if (seen.target == "/status") {
      testing::TestWindow::answer(socket, 200, {{"Content-Type", "application/json"}},
                                  R"({"id":"id-a","hostname":"varnel-a","peers":[{"id":"id-b","hostname":"varnel-0b0b0b0b","online":true}]})");
    } else if (seen.target.starts_with("/peer/id-b/api/files/")) {
      testing::TestWindow::answer(
          socket, 206, {{"Content-Type", "application/octet-stream"}, {"Content-Range", "bytes 0-5/9"}}, "from B");
    } else {
      testing::TestWindow::answer(socket, 404, {{"Content-Type", "text/plain; charset=utf-8"}}, "없는 경로예요");
    }
  });
  // `join`: ready at once with the stand-in window, then runs until its input closes.
  writeFile(helper, window.readyJoinScript());
  fs::permissions(helper, fs::perms::owner_all);
  server = std::make_unique<NodeServer>(node, secret, std::nullopt, pool, log());
  port = server->start("127.0.0.1", 0).value();
  ASSERT_TRUE(test_support::eventually([&] { return node->areas().net->current().machineName("id-b").has_value(); }));

  auto code = parsed(admin("POST", "/api/admin/pair-code"));
  auto paired = parsed(send("POST", "/api/pair", "{\"code\":\"" + *code["code"]->stringValue() + "\"}"));
  const std::string token = *paired["token"]->stringValue();
  auto got = send("GET", "/api/files/content?machine=id-b&path=/x&scope=all", "",
                  {{"Authorization", "Bearer " + token}, {"Range", "bytes=0-5"}});
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.body, "from B");
  EXPECT_EQ(got.headers["content-range"], "bytes 0-5/9");
  std::optional<testing::TestWindow::Seen> relayed;
  for (const auto& seen : window.seen())
    if (seen.target.starts_with("/peer/id-b/api/files/")) relayed = seen;
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->target, "/peer/id-b/api/files/content?path=%2Fx");
  EXPECT_EQ(relayed->headers["x-varnel-mesh"], node->areas().mark.secret());
  EXPECT_EQ(relayed->headers["range"], "bytes=0-5");
  EXPECT_FALSE(relayed->headers.contains("authorization"));
  // A machine the window does not list never reaches it.
  auto unknown = send("GET", "/api/files/content?machine=id-x&path=/x", "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(unknown.status, 404);
  for (const auto& seen : window.seen()) EXPECT_FALSE(seen.target.starts_with("/peer/id-x")) << seen.target;
  // A machine is read as a pull reads it: this PC by its network id stays here, another PC
  // by its node id is that PC.
  const struct {
    const char* name;
    std::string machine;
    std::string path;
    std::string body;
  } named[] = {
      {"this PC by its network id", "id-a", (root / "here.txt").string(), "from here"},
      {"another PC by its node id", "0B0B0B0B-0000-4000-8000-000000000000", "/x", "from B"},
  };
  for (const auto& c : named) {
    SCOPED_TRACE(c.name);
    auto answer = send("GET", "/api/files/content?machine=" + c.machine + "&path=" + c.path, "",
                       {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(NodeServerTest, TerminalFontFilesForPairedDevices) {
  const std::string unknown(64, 'a');
  auto refused = send("GET", "/api/files/font?sha256=" + unknown);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "짝지은 기기만 파일을 볼 수 있어요");
  EXPECT_EQ(send("GET", "/api/files/font?sha256=" + unknown, "", {{"Authorization", "Bearer x"}}).status,
            401);

  auto code = parsed(admin("POST", "/api/admin/pair-code"));
  auto paired = parsed(send("POST", "/api/pair", "{\"code\":\"" + *code["code"]->stringValue() + "\"}"));
  const std::string token = *paired["token"]->stringValue();

  // The node's start began a scan on a thread of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<wire::WireTerminalFont> font;
  while (std::chrono::steady_clock::now() < deadline) {
    font = node->areas().terminalFonts->current();
    if (font && !font->files.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(font && !font->files.empty());
  const auto& regular = font->files.front();
  std::string upper = regular.sha256;
  for (char& c : upper) c = char(std::toupper(std::uint8_t(c)));

  auto served = send("GET", "/api/files/font?sha256=" + upper, "",
                     {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(std::int64_t(served.body.size()), regular.size);
  EXPECT_EQ(served.headers["content-type"], "font/ttf");
  EXPECT_EQ(send("GET", "/api/files/font?sha256=" + regular.sha256 + "&token=" + token).status, 200);
  EXPECT_EQ(send("GET", "/api/files/font?sha256=" + unknown + "&token=" + token).status, 404);
  EXPECT_EQ(send("POST", "/api/files/font?sha256=" + regular.sha256 + "&token=" + token).status, 405);
  EXPECT_EQ(send("GET", "/api/files/other?token=" + token).status, 404);
}

// Counts of workspaces that are not on disk would be a promise the next start breaks: an
// import whose list cannot be written says so. (A folder where the file goes fails the
// write for root as well.)
TEST_F(NodeServerTest, AnImportWhoseListCannotBeSavedIsAFailureNotCounts) {
  fs::create_directories(folder.path() / "proj");
  core::WorkspaceList list;
  list.workspaces.push_back(core::Workspace{.id = base::Uuid::random(), .name = "proj",
                                            .folderPath = (folder.path() / "proj").string(),
                                            .sessions = {core::WorkspaceSession(
                                                base::Uuid::random(), base::Uuid::random(), std::nullopt, false)}});
  fs::create_directories(folder.path() / "data" / "workspaces.json" / "in-the-way");
  auto answered = admin("POST", "/api/admin/import", list.encoded());
  EXPECT_EQ(answered.status, 500);
  EXPECT_TRUE(answered.body.starts_with("가져온 워크스페이스 목록을 저장하지 못했어요: ")) << answered.body;
}

}  // namespace
}  // namespace varnel::kit

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using http::Socket;
using http::WebSocketCodec;

// A raw client of /ws: it sends masked frames and reads the node's bytes as they come.
std::shared_ptr<Socket> openClient(std::uint16_t port, std::string_view headers = {}) {
  auto socket = Socket::connect("127.0.0.1", port).releaseValue();
  EXPECT_TRUE(socket
                  ->write("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                          std::string(headers) + "\r\n")
                  .isOk());
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && socket->waitReadable(test_support::kPatienceSeconds)) {
    auto byte = socket->read(1);
    if (byte.isError() || !byte.value()) break;
    head += *byte.value();
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  return socket;
}

void sendText(Socket& socket, std::string_view text) {
  ASSERT_TRUE(socket.write(WebSocketCodec::encode(WebSocketCodec::Opcode::Text, text, true,
                                                  WebSocketCodec::Mask{7, 7, 7, 7}))
                  .isOk());
}

// Reads until `needle` arrived or the node closed; what arrived.
std::string readUntil(Socket& socket, std::string_view needle) {
  std::string all;
  while (all.find(needle) == std::string::npos && socket.waitReadable(test_support::kPatienceSeconds)) {
    auto bytes = socket.read(65536);
    if (bytes.isError() || !bytes.value()) break;
    all += *bytes.value();
  }
  return all;
}

// The close frame among the node's bytes: its code and reason.
std::optional<std::pair<int, std::string>> closeFrameIn(std::string_view bytes) {
  std::size_t offset = 0;
  while (true) {
    auto decoded = WebSocketCodec::decode(bytes, offset);
    if (decoded.isError() || !decoded.value()) return std::nullopt;
    offset += decoded.value()->size;
    const auto& frame = decoded.value()->frame;
    if (frame.opcode != WebSocketCodec::Opcode::Close || frame.payload.size() < 2) continue;
    return std::pair<int, std::string>((static_cast<std::uint8_t>(frame.payload[0]) << 8) |
                                           static_cast<std::uint8_t>(frame.payload[1]),
                                       frame.payload.substr(2));
  }
}

// A node with no session and no owner on a manual clock: its tick does not run, so only the
// connections' own timers can end strangers.
class NodeClientRouteTest : public ::testing::Test {
 protected:
  void SetUp() override { startNode({}); }

  void startNode(Node::Configuration configuration) {
    server.reset();
    node.reset();
    NodeFolders folders{folder.path() / "data", folder.path() / "settings", folder.path() / "p"};
    fs::create_directories(folders.settingsDirectory);
    secret = AdminSecret::loadOrCreate(folders.dataDirectory).value();
    node = Node::create(folders, std::move(configuration), clock, pool,
                        platform::LogLines{[](platform::LogLevel, const std::string&) {}});
    server = std::make_unique<NodeServer>(node, secret, std::nullopt, pool,
                                          platform::LogLines{[](platform::LogLevel, const std::string&) {}});
    port = server->start("127.0.0.1", 0).value();
  }

  std::string appToken(const std::string& app = "desktop") {
    auto answer = HTTPClient::send("127.0.0.1", port, "POST", "/api/admin/app-token", {{"X-Varnel-Admin", secret}},
                                   R"({"app":")" + app + R"("})", test_support::kPatienceSeconds);
    EXPECT_TRUE(answer.isOk());
    auto parsed = base::WireJSON::parse(answer.isOk() ? answer.value().body : "");
    EXPECT_TRUE(parsed.isOk());
    const base::WireJSON* token = parsed.isOk() ? parsed.value()["token"] : nullptr;
    return token && token->stringValue() ? *token->stringValue() : std::string();
  }

  std::shared_ptr<Socket> owner(const std::string& token, std::string_view headers = {},
                                std::string* hello = nullptr) {
    auto socket = openClient(port, headers);
    sendText(*socket, R"({"type":"auth","token":")" + token + R"("})");
    const std::string read = readUntil(*socket, R"("type":"hello")");
    EXPECT_NE(read.find(R"("type":"hello")"), std::string::npos);
    if (hello) *hello = read;
    return socket;
  }

  // A request makes the reactor take a turn, which runs the timers the clock has passed.
  void wakeReactor() {
    EXPECT_TRUE(HTTPClient::send("127.0.0.1", port, "GET", "/api/info", {}, "", test_support::kPatienceSeconds).isOk());
  }

  testing::TestFolder folder;
  base::ManualClock clock;
  base::BlockingPool pool{clock};
  std::string secret;
  NodeOwner node;
  std::unique_ptr<NodeServer> server;
  std::uint16_t port = 0;
};

TEST_F(NodeClientRouteTest, StrangersAreClosedWithACodeAtTheLoginDeadlineAndOwnersStay) {
  auto logged = owner(appToken());
  std::vector<std::shared_ptr<Socket>> strangers;
  for (int i = 0; i < 20; ++i) strangers.push_back(openClient(port));
  {
    SCOPED_TRACE("a frame before login bigger than a login needs");
    auto big = openClient(port);
    std::string header;
    WebSocketCodec::appendHeader(header, WebSocketCodec::Opcode::Text, 1 << 20, true, WebSocketCodec::Mask{1, 2, 3, 4});
    ASSERT_TRUE(big->write(header).isOk());
    const auto close = closeFrameIn(readUntil(*big, "\xFF\xFF"));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first, 1009);
  }
  clock.advance(std::chrono::milliseconds(10100));
  wakeReactor();
  for (auto& stranger : strangers) {
    const auto close = closeFrameIn(readUntil(*stranger, "login timeout"));
    ASSERT_TRUE(close);
    EXPECT_EQ(*close, std::make_pair(1008, std::string("login timeout")));
  }
  // The owner's connection has no deadline and takes full-size messages.
  sendText(*logged, R"({"type":"ping","pad":")" + std::string(8192, 'x') + R"("})");
  const std::string answer = readUntil(*logged, R"("type":")");
  EXPECT_NE(answer.find(R"("type":")"), std::string::npos);
  EXPECT_FALSE(closeFrameIn(answer));
}

// A new app token revokes the old one, and the connection logged in with the old one ends.
TEST_F(NodeClientRouteTest, ReplacingATokenClosesItsConnections) {
  auto old = owner(appToken());
  auto current = owner(appToken());
  const auto close = closeFrameIn(readUntil(*old, "token revoked"));
  ASSERT_TRUE(close);
  EXPECT_EQ(*close, std::make_pair(1008, std::string("token revoked")));
  sendText(*current, R"({"type":"ping"})");
  EXPECT_NE(readUntil(*current, R"("type":"pong")").find(R"("type":"pong")"), std::string::npos);
}

// A revoked device's connections end as a replaced token's do; another device's stay.
TEST_F(NodeClientRouteTest, RevokingADeviceClosesItsConnections) {
  auto paired = node->areas().pairing.pair(node->areas().pairing.issueCode(), "phone");
  ASSERT_TRUE(paired.isOk());
  auto phone = owner(paired.value().token);
  auto other = owner(appToken());
  ASSERT_TRUE(node->areas().pairing.revoke(paired.value().device.id).isOk());
  const auto close = closeFrameIn(readUntil(*phone, "token revoked"));
  ASSERT_TRUE(close);
  EXPECT_EQ(*close, std::make_pair(1008, std::string("token revoked")));
  sendText(*other, R"({"type":"ping"})");
  EXPECT_NE(readUntil(*other, R"("type":"pong")").find(R"("type":"pong")"), std::string::npos);
}

// Holds the node's actor in a job of its own until it goes: what clients send meanwhile
// waits in their inboxes.
class HeldActor {
 public:
  explicit HeldActor(base::Executor& actor) {
    std::promise<void> entered;
    std::future<void> in = entered.get_future();
    actor.post([gate = release_.get_future().share(), &entered] {
      entered.set_value();
      gate.wait();
    });
    in.wait();
  }
  ~HeldActor() { release_.set_value(); }

 private:
  std::promise<void> release_;
};

std::string framesOf(int count, std::string_view text) {
  std::string frames;
  for (int i = 0; i < count; ++i)
    frames += WebSocketCodec::encode(WebSocketCodec::Opcode::Text, text, true,
                                     WebSocketCodec::Mask{7, 7, 7, 7});
  return frames;
}

// Every close the node makes on its own sends a close frame with its code and reason (a
// client sees 1006 without one): a stranger's frames past 64 before login, an inbox past
// 1,024 messages while the actor is busy, an owner that pinged and then said nothing for
// more than 90 s, and the node's stop. An owner that never pinged stays until the stop.
TEST_F(NodeClientRouteTest, EachCloseOfTheNodeSendsItsCodeAndReason) {
  const std::string token = appToken();
  auto quiet = owner(token);
  struct Case {
    const char* name;
    std::function<std::string()> provoke;  // what the closed client read
    std::pair<int, std::string> close;
  };
  const std::vector<Case> cases{
      {"frames before login",
       [&] {
         auto stranger = openClient(port);
         EXPECT_TRUE(stranger->write(framesOf(65, R"({"type":"ping"})")).isOk());
         return readUntil(*stranger, "before login");
       },
       {1008, "too many frames before login"}},
      {"an inbox over its cap",
       [&] {
         auto flooding = owner(token);
         HeldActor held(node->executor());
         EXPECT_TRUE(flooding->write(framesOf(1100, R"({"type":"focus"})")).isOk());
         return readUntil(*flooding, "inbox full");
       },
       {1008, "inbox full"}},
      {"an owner silent after its pings",
       [&] {
         auto pinger = owner(token);
         sendText(*pinger, R"({"type":"ping"})");
         EXPECT_NE(readUntil(*pinger, R"("type":"pong")").find("pong"), std::string::npos);
         clock.advance(std::chrono::seconds(91));
         base::blocking(node->executor(), [&] { node->tick(); });
         return readUntil(*pinger, "silent");
       },
       {1008, "silent"}},
      {"the node stopping",
       [&] {
         base::blocking(node->executor(), node->stop());
         return readUntil(*quiet, "node stopping");
       },
       {1001, "node stopping"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(closeFrameIn(c.provoke()), c.close);
  }
}

// varnel-net's window brings another PC's client over loopback with this run's mesh mark:
// that client is the peer, logged in by its mark whatever token it sends, and never one on
// this PC (which may attach this PC's files by path). A forged or stale mark makes no peer:
// such a client needs a token, and still never counts as on this PC.
TEST_F(NodeClientRouteTest, OnlyThisRunsMeshMarkMakesAPeer) {
  const std::string token = appToken();
  std::string local;
  auto here = owner(token, {}, &local);
  EXPECT_NE(local.find(R"("onThisPC":true)"), std::string::npos) << local;
  struct Case {
    const char* name;
    std::string secret;
    bool peer;
  };
  const Case cases[] = {{"right", node->areas().mark.secret(), true},
                        {"forged", "secret-of-this-pc", false},
                        {"stale", MeshMark().secret(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string headers = "X-Varnel-Mesh: " + c.secret +
                                "\r\nX-Varnel-Peer-Id: 42\r\nX-Varnel-Peer-Name: office\r\n";
    auto tokenless = openClient(port, headers);
    sendText(*tokenless, R"({"type":"auth","token":""})");
    const std::string answer = readUntil(*tokenless, c.peer ? R"("type":"hello")" : R"("type":"unauthorized")");
    EXPECT_NE(answer.find(c.peer ? R"("type":"hello")" : R"("type":"unauthorized")"), std::string::npos)
        << answer;
    std::string marked;
    auto client = owner(token, headers, &marked);
    EXPECT_EQ(marked.find(R"("onThisPC":true)"), std::string::npos) << marked;
    EXPECT_EQ(marked.find(R"("viaPeer":true)") != std::string::npos, c.peer) << marked;
  }
}

// Only a screen attached to this PC itself changes its place in the device network: one that
// another PC's window (or the relay) brought in with this run's mesh mark is refused before
// anything runs; a direct one gets the supervisor's own answer.
TEST_F(NodeClientRouteTest, NetworkCommandsComeOnlyFromScreensAttachedHere) {
  const std::string token = appToken();
  const std::string peer = "X-Varnel-Mesh: " + node->areas().mark.secret() +
                           "\r\nX-Varnel-Peer-Id: 42\r\nX-Varnel-Peer-Name: office\r\n";
  const std::string refused = R"({"message":"기기 네트워크 설정은 그 기기에 직접 붙은 화면에서만 바꿀 수 있어요","type":"error"})";
  struct Case {
    const char* name;
    bool throughPeer;
    const char* message;
    std::string answer;
  };
  const Case cases[] = {
      {"join, direct", false, R"({"type":"net.join","invite":"hello"})",
       R"j({"message":"Varnel Code 초대 코드가 아니에요 (varnel1.로 시작해요)","type":"error"})j"},
      {"invite, direct", false, R"({"type":"net.invite"})",
       R"({"message":"이 기기는 제어 PC가 아니에요. 초대 코드는 제어 PC에서 만들어요.","type":"error"})"},
      {"join, through a peer", true, R"({"type":"net.join","invite":"hello"})", refused},
      {"invite, through a peer", true, R"({"type":"net.invite"})", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = owner(token, c.throughPeer ? peer : std::string());
    sendText(*client, c.message);
    const std::string answer = readUntil(*client, R"("type":"error")");
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    // Nothing else follows the one answer.
    sendText(*client, R"({"type":"ping"})");
    const std::string after = readUntil(*client, R"("type":"pong")");
    EXPECT_EQ(after.find(R"("type":"error")"), std::string::npos) << after;
  }
}

// A join waits for its helper's ready line (up to 90 s): meanwhile the same client's other
// messages are answered, and the join's effect arrives as the network record.
TEST_F(NodeClientRouteTest, AJoinWaitingForItsHelperHoldsNoneOfTheClientsOtherMessages) {
  const fs::path helper = folder.path() / "varnel-net";
  const fs::path started = folder.path() / "started";
  const fs::path go = folder.path() / "go";
  writeFile(helper, "#!/bin/sh\n[ \"$1\" = join ] || exit 1\nread secret; read invite\n: > '" + started.string() +
                        "'\nwhile [ ! -f '" + go.string() + "' ]; do sleep 0.01; done\n"
                        R"(echo '{"event":"ready","local":"127.0.0.1:41641","id":"n1","hostname":"varnel-pc"}')"
                        "\ncat >/dev/null\n");
  fs::permissions(helper, fs::perms::owner_all);
  Node::Configuration configuration;
  configuration.netHelperPath = helper.string();
  startNode(std::move(configuration));
  auto client = owner(appToken());
  sendText(*client, R"({"type":"net.join","invite":"varnel1.abc"})");
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(started); }));
  // A message of the node's actor (a ping is answered before it).
  sendText(*client, R"({"type":"node.rename","name":""})");
  const std::string meanwhile = readUntil(*client, "이름은 1~40자로 적어 주세요.");
  EXPECT_NE(meanwhile.find("이름은 1~40자로 적어 주세요."), std::string::npos) << meanwhile;
  EXPECT_FALSE(fs::exists(go));
  writeFile(go, "");
  const std::string joined = readUntil(*client, R"("phase":"joined")");
  EXPECT_NE(joined.find(R"("phase":"joined")"), std::string::npos) << joined;
  EXPECT_EQ(joined.find(R"("type":"error")"), std::string::npos) << joined;
}

// A share guest's request names only this PC, as a guest the mark can read.
TEST_F(NodeClientRouteTest, AGuestMarkThatCannotBeReadOrNamesAnotherPCIsRefused) {
  const std::string account = "1f0c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  struct Case {
    const char* target;
    std::string account;
  };
  const Case cases[] = {{"/ws", "not-a-uuid"}, {"/ws?machine=b", account}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = HTTPClient::send(
        "127.0.0.1", port, "GET", c.target,
        {{"X-Varnel-Guest", node->areas().mark.secret()}, {"X-Varnel-Guest-Account", c.account}}, "",
        test_support::kPatienceSeconds);
    ASSERT_TRUE(answer.isOk());
    EXPECT_EQ(answer.value().status, 403);
    EXPECT_EQ(answer.value().body, "공유받은 세션에서는 할 수 없어요");
  }
}

// A real node on the system clock, for what its clients cost it.
class NodeServerMemoryTest : public NodeServerTest {
 public:
  using NodeServerTest::admin;
  using NodeServerTest::port;
};

// A client logged in with an app token of its own; it reads up to the hello and leaves the
// rest to the test.
std::shared_ptr<Socket> loggedIn(NodeServerMemoryTest& test, const std::string& app) {
  auto answer = test.admin("POST", "/api/admin/app-token", R"({"app":")" + app + R"("})");
  auto parsed = base::WireJSON::parse(answer.body);
  EXPECT_TRUE(parsed.isOk()) << answer.body;
  const base::WireJSON* token = parsed.isOk() ? parsed.value()["token"] : nullptr;
  auto socket = openClient(test.port);
  sendText(*socket, R"({"type":"auth","token":")" +
                        (token && token->stringValue() ? *token->stringValue() : "") + R"("})");
  EXPECT_NE(readUntil(*socket, R"("type":"hello")").find(R"("type":"hello")"), std::string::npos);
  return socket;
}

// Sixteen whole reads of a 60 MiB file on connections that never read: each is streamed from
// the file as a range is, so the node holds a few pieces per connection, never the files.
TEST_F(NodeServerMemoryTest, WholeReadsNobodyReadsHoldLittleMemory) {
  server->stop();
  server.reset();
  node.reset();
  const fs::path root = fs::weakly_canonical(folder.path() / "root");
  fs::create_directories(root);
  const fs::path big = root / "big.bin";
  std::ofstream(big).put('b');
  fs::resize_file(big, 60 << 20);
  configuration.fileRoots = {root.string()};
  startServer(folder.path() / "web");
  auto token = parsed(admin("POST", "/api/admin/app-token", R"({"app":"files"})"));
  const std::string request = "GET /api/files/content?path=" + big.string() +
                              " HTTP/1.1\r\nAuthorization: Bearer " +
                              *token["token"]->stringValue() + "\r\n\r\n";
  const std::size_t before = test_support::residentBytes();
  std::vector<int> clients;
  for (int i = 0; i < 16; ++i) {
    const int fd = test_support::connectLoopback(port, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    clients.push_back(fd);
  }
  // Once every client sees the start of its answer, every read is under way.
  std::size_t most = 0;
  for (int fd : clients) {
    char head[12] = {};
    timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
    EXPECT_EQ(std::string(head, sizeof head), "HTTP/1.1 200");
    most = std::max(most, test_support::residentBytes());
  }
  most = std::max(most, test_support::residentBytes());
  std::printf("16 unread whole reads of 60 MiB: RSS %.1f -> %.1f MiB\n", before / 1048576.0,
              most / 1048576.0);
  for (int fd : clients) ::close(fd);
  EXPECT_LT(most - std::min(most, before), std::size_t{64} << 20);
  // A whole read that is read is the file, with its real length.
  auto whole = send("GET", "/api/files/content?path=" + big.string() + "&download", "",
                    {{"Authorization", "Bearer " + *token["token"]->stringValue()}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), std::size_t{60} << 20);
  EXPECT_EQ(whole.headers["content-disposition"],
            R"(attachment; filename="big.bin"; filename*=UTF-8''big%2Ebin)");
}

// A logged-in client that sends JSON pings and never reads: the pongs owed to it count
// against its queue as the memory they take, so it is closed before the node grows by more
// than a bound, and the node serves on.
TEST_F(NodeServerMemoryTest, AClientThatPingsAndNeverReadsIsClosedWithinBoundedMemory) {
  auto client = loggedIn(*this, "pinger");
  std::string burst;
  for (int i = 0; i < 4096; ++i)
    burst += WebSocketCodec::encode(WebSocketCodec::Opcode::Text, R"({"type":"ping"})", true,
                                    WebSocketCodec::Mask{1, 2, 3, 4});
  const std::size_t before = test_support::residentBytes();
  std::size_t most = before;
  int sent = 0;
  // 4,194,304 pings: past its queue of 32 MiB even if each pong counted only its 15 bytes.
  // (The node drops what comes after its close frame; a write fails once it cuts.)
  while (sent < 1024 && client->write(burst).isOk()) {
    ++sent;
    most = std::max(most, test_support::residentBytes());
  }
  most = std::max(most, test_support::residentBytes());
  std::printf("%d pings never read: RSS %.1f -> %.1f MiB at the most\n", sent * 4096,
              before / 1048576.0, most / 1048576.0);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine, so the resident size grows with every
  // ping read and dropped; the bound is read in the other builds.
  EXPECT_LT(most - std::min(most, before), std::size_t{64} << 20);
#endif
  // The client reads at last: the pongs the kernel holds, then the node's close.
  const std::string arrived = readUntil(*client, "too slow");
  EXPECT_EQ(closeFrameIn(arrived),
            std::make_optional(std::make_pair(1008, std::string("too slow"))));
  EXPECT_EQ(send("GET", "/api/info").status, 200);
}

// Three logged-in clients flood pings and never read while the owner renames the node: the
// owner's state with the new name arrives while they still flood, and none of them is dropped
// (a waiting pong answers only the latest ping).
TEST_F(NodeServerMemoryTest, ClientsThatFloodAndNeverReadDelayNoOtherClient) {
  auto owner = loggedIn(*this, "owner");
  std::vector<std::shared_ptr<Socket>> flooders;
  for (int i = 0; i < 3; ++i) flooders.push_back(loggedIn(*this, "flood" + std::to_string(i)));
  std::string burst;
  for (int i = 0; i < 8192; ++i)
    burst += WebSocketCodec::encode(WebSocketCodec::Opcode::Ping, "", true,
                                    WebSocketCodec::Mask{5, 6, 7, 8});
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, bursts{0};
  std::vector<std::thread> threads;
  for (auto& socket : flooders) {
    threads.emplace_back([&stop, &failed, &bursts, &burst, socket] {
      while (!stop) {
        if (socket->write(burst).isError()) {
          ++failed;
          return;
        }
        ++bursts;
      }
    });
  }
  // The flood is under way before the rename.
  EXPECT_TRUE(test_support::eventually([&] { return bursts.load() >= 12; }));
  sendText(*owner, R"({"type":"node.rename","name":"밀리지 않는 노드"})");
  const std::string arrived = readUntil(*owner, "밀리지 않는 노드");
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_NE(arrived.find("밀리지 않는 노드"), std::string::npos)
      << "no state reached the owner during the flood";
  EXPECT_EQ(failed.load(), 0) << "a flooding client was dropped";
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
