/*
 * Runs each window query against a real loopback server that gives a canned reply, then checks
 * both what the query returned and what the server was sent. A test is mostly a table of cases,
 * and each case gets a server of its own, so the list of seen requests holds that case's traffic
 * alone. The queries block, so once one returns its request can be read without waiting. Handlers
 * borrow the current case by reference, which works because the tables outlive the servers. The
 * health check is tested against a plain HTTP server instead, since it asks a control server and
 * not the window.
 */
#include "node/kit/net/window_queries.h"

#include <gtest/gtest.h>

#include "base/testing/free_port.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "node/kit/net/test_window.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Seen = testing::TestWindow::Seen;

// What the stand-in window answers: a whole answer, or raw bytes instead of one.
struct Reply {
  int status = 200;
  std::string body;
  // When set, status and body are ignored, so the 200 in a row such as {200, "", raw} never
  // reaches the wire.
  std::optional<std::string> raw;
};
// Adapts a function from request to Reply into the handler that TestWindow calls with the socket.
// The function is copied into the handler, but whatever it captured by reference must still
// outlive the window.
testing::TestWindow::Answer replying(std::function<Reply(const Seen&)> reply) {
  return [reply](const Seen& seen, http::Socket& socket) {
    const Reply r = reply(seen);
    // The write's result is dropped because the client may give up on an oversized head before it
    // has taken every byte; the test judges only what the query returns.
    if (r.raw) (void)socket.write(*r.raw, 30);
    else testing::TestWindow::answer(socket, r.status, {}, r.body);
  };
}
NetWindow at(const testing::TestWindow& window) { return NetWindow{"127.0.0.1", window.port()}; }

const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Separates the two ways a status can fail: the exchange (wrong status, unreadable head, refused
// connection) and the decoder (a 200 whose body is no whole record).
TEST(WindowQueries, TheStatusIsOnlyA200AnswerThatDecodesWhole) {
  struct Case {
    const char* name;
    Reply answer;
    std::optional<std::string> failure;  // the exact text, when it is the exchange's
    // Kept apart from failure: a row with fails true and no failure text expects the decoder's
    // error, whose wording is left open.
    bool fails;
    WindowStatus expected{};
  };
  // The 500 row carries a valid body, so the status must decide before the body is decoded.
  // Members the record lacks, such as ips, are ignored, while a missing or null peers spoils the
  // record. The hardware "x" is no 32-digit tag, yet it must come back unchanged: decoding does
  // not filter tags. The last row sends 20 + 70,000 bytes without the blank line that ends a head,
  // which is past the limit of 65,536.
  const std::vector<Case> cases = {
      {"no peers, no user, no control", {200, R"({"id":"n1","hostname":"me","peers":[],"ips":["100.64.0.1"]})"},
       std::nullopt, false, WindowStatus{.id = "n1", .hostname = "me"}},
      {"every member",
       {200, R"({"id":"n1","hostname":"me","user":"u","peers":[{"id":"n2","hostname":"desk","os":"linux",)"
             R"("online":false,"direct":true,"relay":"fra","hardware":"x","ips":[]}],)"
             R"("control":{"online":false,"offlineFor":12,"resumedAt":"t","slept":3}})"},
       std::nullopt, false,
       WindowStatus{.id = "n1", .hostname = "me", .user = "u",
                    .peers = {{"n2", "desk", "linux", false, true, "fra", "x"}},
                    .control = JoinWatchdog::Control{false, 12, "t", 3}}},
      {"204", {204, ""}, "답을 읽지 못했어요", true},
      {"500", {500, R"({"id":"n1","hostname":"me","peers":[]})"}, "답을 읽지 못했어요", true},
      {"peers null", {200, R"({"id":"n1","hostname":"me","peers":null})"}, std::nullopt, true},
      {"peers missing", {200, R"({"id":"n1","hostname":"me"})"}, std::nullopt, true},
      {"a peer without online", {200, R"({"id":"n1","hostname":"me","peers":[{"id":"n2","hostname":"d"}]})"},
       std::nullopt, true},
      {"a number as a peer's host name",
       {200, R"({"id":"n1","hostname":"me","peers":[{"id":"n2","hostname":7,"online":true}]})"}, std::nullopt, true},
      {"control without online", {200, R"({"id":"n1","hostname":"me","peers":[],"control":{"slept":1}})"},
       std::nullopt, true},
      {"not JSON", {200, "peers"}, std::nullopt, true},
      {"a head over 64 KiB", {200, "", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a')}, "답을 읽지 못했어요",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestWindow window(kSecret, replying([&](const Seen&) { return c.answer; }));
    auto status = WindowStatus::fetch(at(window), kSecret);
    // Must stop the test on a mismatch, because the lines below read error() or value() according
    // to c.fails.
    ASSERT_EQ(status.isError(), c.fails);
    if (c.fails) {
      EXPECT_FALSE(status.error().empty());
      // A decoder failure must not read like the exchange's "unreadable" text, or the two causes
      // could not be told apart.
      if (c.failure) EXPECT_EQ(status.error(), *c.failure);
      else EXPECT_NE(status.error(), "답을 읽지 못했어요");
    } else {
      EXPECT_EQ(status.value(), c.expected);
    }
    // Exactly one request, even after a failure, shows that the query does not retry. The
    // assertion also guards front(), which needs a non-empty list.
    ASSERT_EQ(window.seen().size(), 1u);
    Seen request = window.seen().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/status");
    EXPECT_EQ(request.headers["x-varnel-mesh"], kSecret);
  }
  // Nothing is expected to listen on this port, so the connection is refused and the error has to
  // name the address that was tried.
  const std::uint16_t port = test_support::freeLoopbackPort();
  auto refused = WindowStatus::fetch(NetWindow{"127.0.0.1", port}, kSecret);
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.error(), "127.0.0.1:" + std::to_string(port) + "에 연결하지 못했어요");
}

TEST(WindowQueries, APeersNameIsTakenOnlyWhenItIsAValidNodeName) {
  struct Case {
    const char* name;
    Reply answer;
    std::optional<std::string> expected;
  };
  // Inside the raw literals \n is a JSON escape, so the decoded name holds a real line break:
  // trimmed at the end, refused in the middle. The length limit lies between 40 and 41. The line
  // separator is U+2028 as UTF-8 bytes, and its literal is split before b because b is a hex digit
  // and would otherwise join the \xA8 escape.
  const std::vector<Case> cases = {
      {"trimmed", {200, R"({"name":"  Desk PC \n"})"}, "Desk PC"},
      {"other members ignored", {200, R"({"id":"x","version":3,"name":"작업실","features":["a"]})"}, "작업실"},
      {"40 characters", {200, R"({"name":")" + std::string(40, 'a') + R"("})"}, std::string(40, 'a')},
      {"41 characters", {200, R"({"name":")" + std::string(41, 'a') + R"("})"}, std::nullopt},
      {"empty", {200, R"({"name":"   "})"}, std::nullopt},
      {"a line break inside", {200, R"({"name":"a\nb"})"}, std::nullopt},
      {"a line separator inside", {200, "{\"name\":\"a\xE2\x80\xA8" "b\"}"}, std::nullopt},
      {"no name", {200, R"({"id":"x"})"}, std::nullopt},
      {"not 200", {404, R"({"name":"Desk"})"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestWindow window(kSecret, replying([&](const Seen&) { return c.answer; }));
    EXPECT_EQ(PeerInfo::name("n2", at(window), kSecret), c.expected);
    ASSERT_EQ(window.seen().size(), 1u);
    EXPECT_EQ(window.seen().front().target, "/peer/n2/api/info");
    EXPECT_EQ(window.seen().front().headers["x-varnel-mesh"], kSecret);
  }
}

TEST(WindowQueries, EachPeerQuestionEscapesTheIdByItsOwnRule) {
  struct Case {
    const char* id;
    std::optional<std::string> namePath;
    std::string lanPath;
  };
  // An escaped slash keeps the id a single path segment, so "n/../logout" cannot lead out of
  // /peer/ to another route. For "한1" the name path keeps the letter as it is, while the LAN path
  // escapes its three UTF-8 bytes. The lone byte FF is not UTF-8: the name path refuses it, the
  // LAN path still writes %FF.
  const std::vector<Case> cases = {
      {"a-b.c_d~e", "/peer/a%2Db%2Ec%5Fd%7Ee/api/info", "/peer/a-b.c_d~e/api/power/info"},
      {"n/../logout", "/peer/n%2F%2E%2E%2Flogout/api/info", "/peer/n%2F..%2Flogout/api/power/info"},
      {"한1", "/peer/한1/api/info", "/peer/%ED%95%9C1/api/power/info"},
      {"a b?c", "/peer/a%20b%3Fc/api/info", "/peer/a%20b%3Fc/api/power/info"},
      {"\xFF", std::nullopt, "/peer/%FF/api/power/info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(PeerInfo::namePath(c.id), c.namePath);
    EXPECT_EQ(PeerInfo::lanPath(c.id, "/api/power/info"), c.lanPath);
  }
  // As sent: a name asked of an id that is no text goes nowhere.
  testing::TestWindow window(kSecret, replying([](const Seen& r) {
    // "/api/power/info" does not end with "/api/info", so this test tells the two questions apart.
    return Reply{200, r.target.ends_with("/api/info") ? R"({"name":"Desk"})" : R"({"lan":[],"other":1})"};
  }));
  EXPECT_EQ(PeerInfo::name("p-1.x", at(window), kSecret), "Desk");
  // An empty list is an answer in its own right and must not turn into nothing.
  EXPECT_EQ(PeerInfo::lan("p-1.x", at(window), kSecret), std::vector<wire::WireLAN>{});
  EXPECT_EQ(PeerInfo::name("\xFF", at(window), kSecret), std::nullopt);
  const auto requests = window.seen();
  // Three questions but two requests: the one with the FF id was never sent.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/peer/p%2D1%2Ex/api/info");
  EXPECT_EQ(requests[1].target, "/peer/p-1.x/api/power/info");
}

TEST(WindowQueries, APeersLanListNeedsItsLanMember) {
  struct Case {
    const char* name;
    Reply answer;
    std::optional<std::vector<wire::WireLAN>> expected;
  };
  // A body without lan gives nothing rather than an empty list, and a 503 is refused although its
  // body would decode.
  const std::vector<Case> cases = {
      {"one wired interface",
       {200, R"({"lan":[{"mac":"aa:bb:cc:dd:ee:01","ip":"192.168.1.10","prefix":24,"wired":true}]})"},
       std::vector<wire::WireLAN>{{.mac = "aa:bb:cc:dd:ee:01", .ip = "192.168.1.10", .prefix = 24, .wired = true}}},
      {"no lan", {200, R"({"abilities":{}})"}, std::nullopt},
      {"not 200", {503, R"({"lan":[]})"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestWindow window(kSecret, replying([&](const Seen&) { return c.answer; }));
    EXPECT_EQ(PeerInfo::lan("n2", at(window), kSecret), c.expected);
  }
}

TEST(WindowQueries, TheShareWindowIsReadAndItsPassesAreReplaced) {
  struct Case {
    const char* name;
    Reply answer;
    std::optional<ShareWindow> expected;
  };
  // Unknown members such as more are skipped, but one share without exp spoils the whole answer.
  const std::vector<Case> gets = {
      {"key and one share",
       {200, R"({"key":"k1","shares":[{"node":"n9","owner":"o@x","online":true,"exp":1700000000,"more":1}]})"},
       ShareWindow{"k1", {{"n9", "o@x", true, 1700000000}}}},
      {"no key", {200, R"({"shares":[]})"}, std::nullopt},
      {"a share without exp", {200, R"({"key":"k","shares":[{"node":"n","owner":"o","online":true}]})"},
       std::nullopt},
      {"not 200", {500, R"({"key":"k","shares":[]})"}, std::nullopt},
  };
  for (const Case& c : gets) {
    SCOPED_TRACE(c.name);
    testing::TestWindow window(kSecret, replying([&](const Seen&) { return c.answer; }));
    EXPECT_EQ(ShareWindow::fetch(at(window), kSecret), c.expected);
    ASSERT_EQ(window.seen().size(), 1u);
    EXPECT_EQ(window.seen().front().method, "GET");
    EXPECT_EQ(window.seen().front().target, "/shares");
  }
  struct Put {
    std::vector<std::string> passes;
    // The exact body text expected, so member order and spacing count too.
    std::string sent;
    Reply answer;
    std::optional<std::vector<SharedNodeStatus>> expected;
  };
  // An empty list is still sent as [], and "p2" before "p1" shows that passes are not sorted.
  // These answers have no key, which GET would refuse: after a PUT only shares is needed. A null
  // shares is a failure, not an empty list.
  const std::vector<Put> puts = {
      {{}, R"({"passes":[]})", {200, R"({"shares":[]})"}, std::vector<SharedNodeStatus>{}},
      {{"p2", "p1"}, R"({"passes":["p2","p1"]})",
       {200, R"({"shares":[{"node":"n","owner":"o","online":false,"exp":5}]})"},
       std::vector<SharedNodeStatus>{{"n", "o", false, 5}}},
      {{"p"}, R"({"passes":["p"]})", {200, R"({"shares":null})"}, std::nullopt},
  };
  for (const Put& c : puts) {
    SCOPED_TRACE(c.sent);
    testing::TestWindow window(kSecret, replying([&](const Seen&) { return c.answer; }));
    EXPECT_EQ(ShareWindow::setPasses(at(window), kSecret, c.passes), c.expected);
    ASSERT_EQ(window.seen().size(), 1u);
    Seen request = window.seen().front();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, "/shares");
    EXPECT_EQ(request.body, c.sent);
    EXPECT_EQ(request.headers["content-type"], "application/json");
    EXPECT_EQ(request.headers["x-varnel-mesh"], kSecret);
  }
}

TEST(WindowQueries, AControlServerAnswersOnlyWith200OnItsHealthPath) {
  struct Case {
    std::string path;  // after the server's address
    int status;
    std::string asked;
    bool answers;
  };
  // An empty path and "/" must both ask for /health, without a doubled slash.
  const std::vector<Case> cases = {
      {"", 200, "/health", true},
      {"/", 200, "/health", true},
      {"/ctl", 200, "/ctl/health", true},
      {"", 503, "/health", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.status));
    // The mutex and the list are declared before the server, so they are destroyed after it and
    // its handler never outlives them.
    std::mutex lock;
    std::vector<std::string> asked;
    // The target is recorded before the response goes out, so it is in the list by the time
    // controlAnswers returns. A request with the mesh header gets 400, which would fail the rows
    // that expect true.
    http::HTTPServer server({}, [&](std::shared_ptr<http::HTTPConnection> connection, http::HTTPServer::Request r) {
      {
        std::lock_guard guard(lock);
        asked.push_back(r.target);
      }
      // The health check carries no mesh mark: the control server is not the window.
      connection->respond(http::HTTPServer::Response::text(r.headers.contains("x-varnel-mesh") ? "mark" : "ok",
                                                           r.headers.contains("x-varnel-mesh") ? 400 : c.status));
    });
    const std::uint16_t port = server.start().value();
    EXPECT_EQ(controlAnswers("http://127.0.0.1:" + std::to_string(port) + c.path, {}), c.answers);
    std::lock_guard guard(lock);
    EXPECT_EQ(asked, std::vector<std::string>{c.asked});
  }
  EXPECT_FALSE(controlAnswers("http://127.0.0.1:" + std::to_string(test_support::freeLoopbackPort()), {}));
  // Text that is no URL counts as a server that does not answer.
  EXPECT_FALSE(controlAnswers("auto", {}));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
