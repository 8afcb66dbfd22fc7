/*
 * The commands run against a real HTTP server on loopback, and both directions are compared: the
 * request a command sends, and the sentence it makes of the node's answer. The fixture creates the
 * admin secret and starts the server before each test. `run` then goes through
 * `NetCommandLine::run` with the server's port, the handler records the request and replies with
 * `answer`, and the test reads the record back through `seen`. The handler and the test share
 * `answer` and `requests` under one mutex. The tests for input reading, the control lines and the
 * port choice need no server and call their functions directly.
 */
#include "node/main/net_command_line.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/base64.h"
#include "base/json/wire_json.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "node/kit/access/admin_secret.h"
#include "node/main/admin_call.h"
#include "node/kit/testing/test_folder.h"
#include "platform/process/testing/other_account_listener.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using Control = wire::WireNet::Control;
using Scope = wire::WireNet::Scope;

// A node's stand-in: a real HTTP server on a loopback port of its own that records each
// request and gives the answer the test set.
class NetCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The secret has to be in the data folder before a command runs, because commands look for it
    // there and stop without sending anything when it is absent.
    secret = AdminSecret::loadOrCreate(data()).value();
    server = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{}, [this](std::shared_ptr<http::HTTPConnection> connection,
                                            http::HTTPServer::Request request) {
          // Held across both steps, so a request is already recorded when its answer goes out:
          // once `run` has the answer, `seen` includes the request.
          std::lock_guard guard(lock);
          requests.push_back(request);
          connection->respond(answer);
        });
    port = server->start().value();
  }
  // Members are destroyed in reverse order of declaration, so `requests`, `answer` and `lock` go
  // before `server`, while the handler uses all three through `this`. Stopping here comes ahead of
  // that. One test stops the server itself, so `stop` is then called twice.
  void TearDown() override { server->stop(); }

  fs::path data() const { return folder.path() / "data"; }
  void answerWith(int status, std::string body) {
    std::lock_guard guard(lock);
    answer = http::HTTPServer::Response::text(body, status);
  }
  // Returns a copy made under the lock, so the caller can look through it while the server goes on
  // appending.
  std::vector<http::HTTPServer::Request> seen() {
    std::lock_guard guard(lock);
    return requests;
  }
  // Runs a command with an empty environment against the fixture's server. Without `input` the
  // command has no standard input text at all, which is a different case from blank text.
  base::Result<std::string, NetCommandLine::Failure> run(std::vector<std::string> arguments,
                                                         std::optional<std::string> input = std::nullopt) {
    return NetCommandLine::run(arguments, data(), port, {}, input);
  }

  testing::TestFolder folder;
  std::string secret;
  std::unique_ptr<http::HTTPServer> server;
  std::uint16_t port = 0;
  std::mutex lock;
  // The answer until a test sets another. `{}` with 200 is enough where only the request is
  // checked and the command's own result is dropped.
  http::HTTPServer::Response answer = http::HTTPServer::Response::text("{}", 200);
  std::vector<http::HTTPServer::Request> requests;
};

// Sets TZ for one test and puts back what was there.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // Copied into a string before `setenv` runs, since the pointer from `getenv` may no longer be
    // valid once the variable is changed.
    if (const char* old = std::getenv("TZ")) before_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (before_)
      ::setenv("TZ", before_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all. The destructor then unsets it, because an empty TZ is not
  // the same as none.
  std::optional<std::string> before_;
};

TEST_F(NetCommandLineTest, EachCommandSendsItsRouteAndBody) {
  struct Case {
    std::vector<std::string> arguments;
    std::string path, body;
    // The command's standard input.
    std::optional<std::string> input{};
  };
  // Bodies are compared as exact text, so member order counts: `stun` comes before `url` although
  // `--url` was typed first. The wrapped invite `  varnel1.abc\r\n def\n\n` loses its inner white
  // space too and becomes `varnel1.abcdef`. `rename` joins its operands with one space and trims
  // the ends. A `--url` with no value is left out of the body, and of two `--url` options the
  // first one counts.
  const Case cases[] = {
      // The invite comes on standard input, its white space (a line end, a wrapped line) ignored.
      {{"join"}, "/api/admin/net/join", R"({"invite":"varnel1.abc"})", "varnel1.abc\n"},
      {{"join", "--port", "7781"}, "/api/admin/net/join", R"({"invite":"varnel1.abcdef"})",
       "  varnel1.abc\r\n def\n\n"},
      {{"invite"}, "/api/admin/net/invite", "{}"},
      {{"rename", "연구실", "PC"}, "/api/admin/rename", R"({"name":"연구실 PC"})"},
      {{"rename", "  desk  "}, "/api/admin/rename", R"({"name":"desk"})"},
      {{"control", "start"}, "/api/admin/net/control", "{}"},
      {{"control", "start", "--internet"}, "/api/admin/net/control", R"({"scope":"internet"})"},
      {{"control", "start", "--url", "http://10.0.0.2:8443", "--stun", "203.0.113.7:3478"}, "/api/admin/net/control",
       R"({"stun":"203.0.113.7:3478","url":"http://10.0.0.2:8443"})"},
      {{"control", "start", "--url"}, "/api/admin/net/control", "{}"},
      {{"control", "start", "--internet", "--url", "http://10.0.0.2:8443", "--url", "http://x"},
       "/api/admin/net/control",
       R"({"scope":"internet","url":"http://10.0.0.2:8443"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.body);
    // Requests pile up over the rows, so each row checks that the count grew by exactly one and
    // then looks at the last entry.
    const std::size_t before = seen().size();
    (void)run(c.arguments, c.input);
    // Kept in a local because `request` below refers into this copy.
    const auto all = seen();
    ASSERT_EQ(all.size(), before + 1);
    const http::HTTPServer::Request& request = all.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.headers.at("x-varnel-admin"), secret);
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    // The host carries the port handed to `run`. In the row with `--port 7781` it is still the
    // server's port, so that option neither redirects the call here nor reaches the body.
    EXPECT_EQ(request.headers.at("host"), "127.0.0.1:" + std::to_string(port));
  }
}

// A connect code on standard input becomes the admin login body: its invite, account, network and certificate,
// or `local`; its one-time sign-in code goes along only with the service's endpoints.
TEST_F(NetCommandLineTest, ALoginSendsTheConnectCodesLoginAndItsSignInWithTheServicesEndpoints) {
  const std::map<std::string, std::string> endpoints = {{"VARNEL_SERVICE_URL", "https://svc.example/"},
                                                        {"VARNEL_SUPABASE_URL", "https://auth.example"},
                                                        {"VARNEL_SUPABASE_PUBLISHABLE_KEY", "pk"}};
  const std::string session(16, 's');
  const std::string network = "VC1." + base::base64UrlEncode("account=kim%40example.com&invite=varnel1.i&network=kim-net&web=c.s&session=" + session);
  const std::string local = "VC1." + base::base64UrlEncode("account=kim%40example.com&local=1");
  struct Case {
    const char* name;
    std::string input;
    std::map<std::string, std::string> environment;
    std::string body;
  };
  // The three rows separate what decides on `session`. The same network code sends it with the
  // endpoints and omits it without them. The local code omits it even with the endpoints set, as
  // it carries no session. That code is also split after its tenth character by a line end and two
  // spaces, which must vanish before decoding.
  const Case cases[] = {
      {"network login with the endpoints", network + "\n", endpoints,
       R"({"invite":"varnel1.i","account":"kim@example.com","network":"kim-net","web":"c.s","session":{"code":")" +
           session + R"(","key":"pk","service":"https://svc.example","supabase":"https://auth.example"}})"},
      {"network login without them", network, {},
       R"({"invite":"varnel1.i","account":"kim@example.com","network":"kim-net","web":"c.s"})"},
      {"local login, the code wrapped", local.substr(0, 10) + "\n  " + local.substr(10) + "\n", endpoints,
       R"({"account":"kim@example.com","local":true})"},
  };
  // One answer serves all three logins, the local one included, so the sentence expected below
  // follows from the node's answer and not from the kind of code that was sent.
  answerWith(200, R"({"phase":"joined","machines":[],"account":{"email":"kim@example.com"}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = seen().size();
    auto said = NetCommandLine::run({"login"}, data(), port, c.environment, c.input);
    ASSERT_EQ(seen().size(), before + 1);
    EXPECT_EQ(seen().back().path, "/api/admin/net/login");
    // Both sides are parsed first, so the comparison is between JSON values and not between texts.
    EXPECT_EQ(base::WireJSON::parse(seen().back().body).value(), base::WireJSON::parse(c.body).value());
    ASSERT_TRUE(said.isOk());
    EXPECT_EQ(said.value(), "Varnel Code 계정(kim@example.com)으로 로그인해 기기 네트워크에 들어왔어요");
  }
  // With phase `off` and an account present, the sentence says that the login holds on this PC
  // only.
  answerWith(200, R"({"phase":"off","machines":[],"account":{"email":"kim@example.com","remote":false}})");
  EXPECT_EQ(NetCommandLine::run({"login"}, data(), port, {}, local).value(),
            "Varnel Code 계정(kim@example.com)으로 로그인했어요 (이 PC에서만)");
  // A refusal's body is plain text, and it becomes the error message as it stands.
  answerWith(409, "기기 네트워크 작업이 이미 진행 중이에요. 잠시 뒤에 다시 해 주세요.");
  EXPECT_EQ(NetCommandLine::run({"login"}, data(), port, {}, local).error().message,
            "기기 네트워크 작업이 이미 진행 중이에요. 잠시 뒤에 다시 해 주세요.");
}

TEST_F(NetCommandLineTest, UsageFailuresSendNothing) {
  const std::string unknown = "알 수 없는 명령이에요. varnel-node만 치면 사용법이 나와요.";
  const std::string badName =
      "1~40자 이름이 필요해요: varnel-node rename <이름> (예: varnel-node rename \"연구실 PC\")";
  // The name limit counts characters and not bytes. `가` takes three bytes in UTF-8, so 41 of them
  // are 123 bytes, and the cuts further down are made in multiples of three to keep characters
  // whole.
  std::string fortyOne;
  for (int i = 0; i < 41; ++i) fortyOne += "가";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
    std::optional<std::string> input{};
  };
  // `control` takes `start` only as its very next word, so an option in between makes the command
  // unknown. Blank input counts as no invite. An invite among the arguments is refused even when
  // the input also holds one. In the last `rename` row two names of 20 characters are each within
  // the limit, but the space that joins them makes 41.
  const Case cases[] = {
      {{}, unknown},
      {{"logon"}, unknown},
      {{"login"}, std::string(NetCommandLine::kNotConnectCode)},
      {{"login", "VC1.YWNjb3VudD1hQGIuYyZsb2NhbD0x"}, std::string(NetCommandLine::kCodeOnInput)},
      {{"control"}, unknown},
      {{"control", "stop"}, unknown},
      {{"control", "--internet", "start"}, unknown},
      {{"join"}, std::string(NetCommandLine::kNoInvite)},
      {{"join", "--port", "7781"}, std::string(NetCommandLine::kNoInvite)},
      {{"join"}, std::string(NetCommandLine::kNoInvite), " \n\t"},
      // Another account of the PC reads a program's arguments and could spend the invite first.
      {{"join", "varnel1.abc"}, std::string(NetCommandLine::kInviteOnInput)},
      {{"join", "--port", "7781", "varnel1.abc"}, std::string(NetCommandLine::kInviteOnInput), "varnel1.abc"},
      {{"rename"}, badName},
      {{"rename", "   "}, badName},
      {{"rename", fortyOne}, badName},
      {{"rename", fortyOne.substr(0, 20 * 3), fortyOne.substr(0, 20 * 3)}, badName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? std::string("(none)") : c.arguments.back());
    auto said = run(c.arguments, c.input);
    ASSERT_TRUE(said.isError());
    EXPECT_EQ(said.error().message, c.message);
  }
  // Has to come before the accepted rename below, which does send a request. The server was up all
  // along, so an empty record means that each command stopped before calling it.
  EXPECT_TRUE(seen().empty());
  // Forty characters are a name.
  EXPECT_TRUE(run({"rename", fortyOne.substr(3)}).isOk());
}

// Standard input is read only for a join or login that takes its code from there: one whose
// code is on the command line is refused at once, not after input that never comes.
TEST(NetCommandLine, OnlyAJoinOrLoginWithoutOperandsReadsInput) {
  struct Case {
    std::vector<std::string> arguments;
    bool reads;
  };
  // An option's value is not an operand: `--port 7781 --env A=1` after `join` still leaves the
  // code to come from input. An empty argument list must give false as well, so the function
  // cannot take a first word for granted.
  const Case cases[] = {
      {{"join"}, true},
      {{"join", "--port", "7781", "--env", "A=1"}, true},
      {{"login", "--port", "7781"}, true},
      {{"join", "varnel1.abc"}, false},
      {{"login", "VC1.abc"}, false},
      {{"invite"}, false},
      {{"rename", "lab"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(NetCommandLine::readsInput(c.arguments), c.reads);
  }
}

TEST_F(NetCommandLineTest, AnswersBecomeTheirSentences) {
  // In POSIX notation the sign is reversed, so `KST-9` lies nine hours ahead of UTC. `03:04:59Z`
  // therefore reads 12:04 in the invite sentence, with the seconds dropped and not rounded.
  // Without a fixed zone the expected text would depend on the machine.
  LocalZone zone("KST-9");
  const std::string joinName = "기기 네트워크에 들어왔어요. 이 기기의 네트워크 안 이름: ";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string body;
    bool ok;
    std::string said;
    std::optional<std::string> input{};
  };
  // A 200 is not always a success, nor does it need a readable body. An invite answer without
  // `expiresAt` fails, while a time that cannot be parsed is repeated as it is (`soon`). A join
  // counts as done whatever the body holds, with `?` for a name that cannot be found. Refusal text
  // is trimmed, and when nothing is left after that, as with ` \n`, the HTTP status takes its
  // place.
  const Case cases[] = {
      {{"invite"},
       200,
       R"({"code":"varnel1.q","expiresAt":"2026-12-19T03:04:59Z"})",
       true,
       "초대 코드: varnel1.q\n2026-12-19 12:04까지 한 번 쓸 수 있어요. 들어올 기기에서 varnel-node "
       "join < 초대 코드를 담은 파일을 실행하세요."},
      {{"invite"},
       200,
       R"({"code":"varnel1.q","expiresAt":"soon"})",
       true,
       "초대 코드: varnel1.q\nsoon까지 한 번 쓸 수 있어요. 들어올 기기에서 varnel-node join < 초대 "
       "코드를 담은 파일을 실행하세요."},
      {{"invite"}, 200, R"({"code":"varnel1.q"})", false, "초대 코드를 읽지 못했어요"},
      {{"invite"},
       409,
       " 이 기기는 제어 PC가 아니에요. 초대 코드는 제어 PC에서 만들어요.\n",
       false,
       "이 기기는 제어 PC가 아니에요. 초대 코드는 제어 PC에서 만들어요."},
      {{"invite"}, 500, " \n", false, "노드가 거절했어요 (HTTP 500)"},
      {{"join"}, 200, R"({"phase":"joined","machines":[],"name":"lab"})", true, joinName + "lab", "varnel1.a"},
      {{"join"}, 200, R"({"phase":"joined","machines":[]})", true, joinName + "?", "varnel1.a"},
      {{"join"}, 200, "joined", true, joinName + "?", "varnel1.a"},
      {{"rename", "연구실", "PC"},
       200,
       R"({"name":"연구실 PC"})",
       true,
       "이 기기 이름을 '연구실 PC'(으)로 바꿨어요. 다른 기기 화면에는 1분 안에 보여요."},
      {{"control", "start"},
       200,
       R"({"phase":"joined","machines":[],"control":{"url":"http://10.0.0.2:8443","running":true,"scope":"local"}})",
       true,
       NetCommandLine::controlStarted(Control{.url = "http://10.0.0.2:8443"})},
      {{"control", "start"}, 200, "[]", true, NetCommandLine::controlStarted(std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + std::to_string(c.status) + " " + c.body);
    // Set before the command runs, since the handler sends whatever `answer` holds when the
    // request arrives.
    answerWith(c.status, c.body);
    auto said = run(c.arguments, c.input);
    // The text is streamed out on a mismatch, so a row that succeeds or fails unexpectedly also
    // shows what was said.
    ASSERT_EQ(said.isOk(), c.ok) << (said.isOk() ? said.value() : said.error().message);
    EXPECT_EQ(said.isOk() ? said.value() : said.error().message, c.said);
  }
}

TEST(NetCommandLine, ControlStartedLines) {
  const std::string first = "이 기기를 제어 PC로 켰어요: ";
  const std::string last = "다른 기기를 들이려면 varnel-node invite로 초대 코드를 만드세요.";
  const std::string hairpin =
      "공유기가 안쪽 되돌아가기를 지원하지 않아요. 같은 네트워크의 다른 기기는 이 주소로 들어오지 "
      "못할 수 있어요.";
  // Builds the expected router sentence. The TCP port comes from the control address and the host
  // from the local address, while UDP 3478 is the same in every row.
  auto ports = [](const std::string& port, const std::string& host) {
    return "공유기 포트를 자동으로 열지 못했어요. 공유기 설정에서 TCP " + port +
           "·UDP 3478을 이 기기(" + host + ")로 열어 주세요.";
  };
  struct Case {
    std::string name;
    std::optional<Control> control;
    std::string lines;
  };
  const Case cases[] = {
      {"none", std::nullopt, first + "?\n" + last},
      {"local: the router facts are not said",
       Control{.url = "http://10.0.0.2:8443",
               .scope = Scope::Local,
               .localURL = "http://10.0.0.2:8443",
               .mapped = false,
               .loopback = false,
               .previousURL = "http://x"},
       first + "http://10.0.0.2:8443\n" + last},
      {"internet, all went well",
       Control{.url = "http://203.0.113.5:8443",
               .scope = Scope::Internet,
               .localURL = "http://192.168.1.11:8443",
               .mapped = true,
               .loopback = true},
       first + "http://203.0.113.5:8443\n이 네트워크 주소: http://192.168.1.11:8443\n" + last},
      {"internet, before the server said ready", Control{.url = "public", .scope = Scope::Internet},
       first + "public\n" + last},
      {"internet, nothing worked",
       Control{.url = "https://203.0.113.5:9443/x",
               .scope = Scope::Internet,
               .localURL = "http://192.168.1.11:8443",
               .mapped = false,
               .loopback = false,
               .previousURL = "https://198.51.100.1:9443"},
       first + "https://203.0.113.5:9443/x\n이 네트워크 주소: http://192.168.1.11:8443\n" +
           "공인 주소가 바뀌었어요(https://198.51.100.1:9443 → https://203.0.113.5:9443/x). 다른 "
           "기기를 다시 초대해 주세요.\n" +
           ports("9443", "192.168.1.11") + "\n" + hairpin + "\n" + last},
      {"no port in the address, no local address",
       Control{.url = "http://[2001:db8::1]", .scope = Scope::Internet, .mapped = false},
       first + "http://[2001:db8::1]\n" + ports("8443", "이 기기") + "\n" + last},
      {"an address that cannot be read",
       Control{.url = "public", .scope = Scope::Internet, .localURL = "[::1]:80", .mapped = false},
       first + "public\n이 네트워크 주소: [::1]:80\n" + ports("8443", "이 기기") + "\n" + last},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetCommandLine::controlStarted(c.control), c.lines);
  }
}

// The port every admin command calls.
TEST(AdminCall, PortIsGivenThenRunRecordThenStandard) {
  struct Case {
    std::optional<std::string> runRecord;
    std::optional<std::uint16_t> given;
    std::uint16_t port;
  };
  // A given port wins by being present, not by being nonzero: 0 beats the record's 7791. A
  // recorded port that is out of range counts as absent and is not cut to 16 bits, which would
  // turn 70000 into 4464. A port written as a string, a record without one and an array at the top
  // level also lead to 7780.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 7780},
      {std::nullopt, 7790, 7790},
      {R"({"port":7791,"pid":12})", std::nullopt, 7791},
      {R"({"port":7791,"pid":12})", 0, 0},
      {R"({"port":70000})", std::nullopt, 7780},
      {R"({"port":-4})", std::nullopt, 7780},
      {R"({"port":"7791"})", std::nullopt, 7780},
      {R"({"pid":12})", std::nullopt, 7780},
      {"[7791]", std::nullopt, 7780},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runRecord.value_or("(no run.json)"));
    // A new folder for each row, so a row without a record cannot find the `run.json` of the row
    // before.
    testing::TestFolder folder;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before `AdminCall::port` reads it.
    if (c.runRecord) std::ofstream(folder.path() / "run.json") << *c.runRecord;
    EXPECT_EQ(AdminCall::port(folder.path(), c.given), c.port);
  }
}

TEST_F(NetCommandLineTest, NoSecretOrNoNodeIsSaidBeforeAnything) {
  // `SetUp` made the secret, so it is taken away here. The server is still running, which shows
  // that the missing secret alone stops the command.
  fs::remove(data() / AdminSecret::fileName);
  auto noSecret = run({"invite"});
  ASSERT_TRUE(noSecret.isError());
  EXPECT_EQ(noSecret.error().message, "노드를 한 번 켠 뒤에 다시 해 주세요. (찾아본 데이터 폴더: " + data().string() + ")");
  EXPECT_TRUE(seen().empty());

  (void)AdminSecret::loadOrCreate(data());
  // The secret is back by now, so the connection is what fails next. The port was the server's own
  // until the stop, which leaves nothing of this test listening there.
  const std::uint16_t closed = port;
  server->stop();
  auto none = NetCommandLine::run({"invite"}, data(), closed);
  ASSERT_TRUE(none.isError());
  EXPECT_EQ(none.error().message,
            "노드(포트 " + std::to_string(closed) +
                ")에 연결하지 못했어요. varnel-node run으로 켜져 있는지 확인해 "
                "주세요.");
}

// An answer head over 64 KiB is no answer from a node.
TEST_F(NetCommandLineTest, AnOversizedAnswerHeadIsAFailureToConnect) {
  {
    // Locked by hand because `answerWith` cannot set a header. The enclosing block must end before
    // `run`: the handler needs the same mutex, so with the lock still held it could never answer.
    std::lock_guard guard(lock);
    answer = http::HTTPServer::Response::text("{}", 200);
    // 70000 bytes in one header exceed the 65536 allowed for the whole head. Status and body stay
    // ordinary, so the size alone causes the failure.
    answer.headers["X-Padding"] = std::string(70000, 'x');
  }
  auto said = run({"invite"});
  ASSERT_TRUE(said.isError());
  EXPECT_EQ(said.error().message, AdminCall::unreachableText(port));
}

// Another account's program on the port never receives the secret: it is told apart
// before any byte is sent.
TEST_F(NetCommandLineTest, AnotherAccountsListenerGetsNoSecret) {
  // Fails the test, and does not skip it, when it runs without root.
  ASSERT_EQ(::getuid(), 0u) << "the other account's listener needs setpriv as root";
  platform::process_testing::OtherAccountListener other;
  ASSERT_TRUE(other.port());
  const std::uint16_t foreign = *other.port();

  // The first element spells out its type so that the braced list has one to deduce; the other
  // elements convert to it.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"invite"}, {"join"}, {"control", "start"}}) {
    SCOPED_TRACE(arguments[0]);
    // The input is there for `join`, which would otherwise stop at the missing invite and never
    // get as far as the port.
    auto said = NetCommandLine::run(arguments, data(), foreign, {}, "varnel1.abc");
    ASSERT_TRUE(said.isError());
    EXPECT_EQ(said.error().message,
              "포트 " + std::to_string(foreign) +
                  "에서 듣는 프로그램이 이 계정의 노드가 아니라서 관리 비밀을 "
                  "보내지 않았어요.");
  }
  // The listener's first connection is the one that ends it: nothing came before it.
  EXPECT_EQ(other.end(), std::vector<std::string>{});
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
