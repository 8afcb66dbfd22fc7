/*
 * Runs the HTTP client and the probes against real loopback listeners, and the two reply readers
 * against literal bodies. CannedNode answers each request from a callback and keeps the request
 * heads, so a test can check both what came back and what was sent. The probe tests write run.json
 * first, because identifyNode takes its port from there, and add node.json and admin.secret where
 * the outcome depends on them.
 */
#include "desktop/local_node/node_http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/testing/temp_folder.h"
#include "desktop/local_node/testing/canned_node.h"
#include "platform/process/testing/other_account_listener.h"

namespace varnel::desktop {
namespace VARNEL_UNITY_ID {

using testing::CannedNode;
using testing::writeFile;


// What the node answers is read as an HTTP answer should be, whatever its framing; what is
// no answer fails as unreadable, in both UI languages.
TEST(NodeHttp, ReadsTheAnswersOfARealListener) {
  // One row per framing: a body ended by Content-Length, by the close of the connection, or by the
  // last chunk, then three status lines that cannot be used.
  struct Case {
    const char* what;
    std::string answer;
    std::optional<HttpAnswer> read;  // nothing: unreadable
  };
  const Case cases[] = {
      {"a sized body", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"x\":1}", HttpAnswer{200, "{\"x\":1}"}},
      {"a body until the close", "HTTP/1.1 404 X\r\nA: b\r\n\r\nnone", HttpAnswer{404, "none"}},
      {"a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       HttpAnswer{200, "hello"}},
      {"no status", "HTTP/1.1 OK\r\n\r\n", std::nullopt},
      {"a status too large", "HTTP/1.1 70000 X\r\n\r\n", std::nullopt},
      {"garbage", "not http at all\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new listener for each row. Its callback refers to the row, which outlives it because both
    // end within the loop body.
    CannedNode node([&](const std::string&) { return c.answer; });
    auto answer = nodeHttpRequest(node.port(), "GET", "/api/info", std::nullopt);
    if (c.read) {
      // ASSERT rather than EXPECT: the lines below take value(), which exists only in a successful
      // result.
      ASSERT_TRUE(answer.isOk()) << answer.error().description();
      EXPECT_EQ(answer.value().status, c.read->status);
      EXPECT_EQ(answer.value().body, c.read->body);
    } else {
      ASSERT_TRUE(answer.isError());
      EXPECT_EQ(failureText(answer.error()),
                (TwoLanguageText{"답을 읽지 못했어요", "couldn't read the answer"}));
    }
  }
}

// The first request goes out without a secret and the second with one, so the header must be
// missing from heads[0] and present in heads[1].
TEST(NodeHttp, TheRequestCarriesTheSecretOnly) {
  CannedNode node([](const std::string&) { return CannedNode::answer(200, "{}"); });
  ASSERT_TRUE(nodeHttpRequest(node.port(), "GET", "/api/info", std::nullopt).isOk());
  ASSERT_TRUE(nodeHttpRequest(node.port(), "POST", "/api/admin/pair-code", std::string("s3")).isOk());
  auto heads = node.heads();
  ASSERT_EQ(heads.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(node.port()) + "\r\n";
  EXPECT_TRUE(heads[0].starts_with("GET /api/info HTTP/1.1\r\n" + host)) << heads[0];
  EXPECT_EQ(heads[0].find("X-Varnel-Admin"), std::string::npos);
  EXPECT_TRUE(heads[1].starts_with("POST /api/admin/pair-code HTTP/1.1\r\n" + host)) << heads[1];
  EXPECT_NE(heads[1].find("\r\nX-Varnel-Admin: s3\r\n"), std::string::npos);
  // A POST with an empty body still has to state its length, so that the receiver does not wait
  // for more.
  EXPECT_NE(heads[1].find("\r\nContent-Length: 0\r\n"), std::string::npos);
}

// The first case differs only in letter case ("ABC" and "abc") and is ours; "abd" differs in a
// letter and is not. The last case reuses the matching body under status 404, which shows that the
// status is judged before the body.
TEST(NodeHttp, JudgesTheInfoAnswer) {
  const HttpAnswer answer{200, R"({"nodeID":"ABC","version":"1.30.0"})"};
  std::optional<std::string> version;
  EXPECT_EQ(judgeInfo(answer, std::string("abc"), &version), ProbeKind::Ours);
  EXPECT_EQ(version, "1.30.0");
  // The null version pointer is allowed: a caller that wants only the judgement passes nullptr.
  EXPECT_EQ(judgeInfo(answer, std::nullopt, nullptr), ProbeKind::Other);
  EXPECT_EQ(judgeInfo(answer, std::string("abd"), nullptr), ProbeKind::Other);
  EXPECT_EQ(judgeInfo({200, R"({"version":"1"})"}, std::string("abc"), nullptr), ProbeKind::Other);
  EXPECT_EQ(judgeInfo({200, "not json"}, std::string("abc"), nullptr), ProbeKind::Other);
  EXPECT_EQ(judgeInfo({404, answer.body}, std::string("abc"), nullptr), ProbeKind::None);
}

// The third row guards the order of the two names: a negative "busy" yields nothing although a
// valid "running" stands beside it.
TEST(NodeHttp, BusyCount) {
  struct Case {
    const char* body;
    std::optional<std::int64_t> count;
  } cases[] = {{R"({"busy":2,"running":5})", 2},
               {R"({"running":5})", 5},
               {R"({"busy":-1,"running":5})", std::nullopt},
               {R"({"busy":"2"})", std::nullopt},
               {R"({})", std::nullopt},
               {"x", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(busyCount(c.body), c.count);
  }
}

// Walks the whole path from the folder's files to the answers. The ids differ in case, "ID-1"
// against "id-1", and still match; the sessions answer holds both counts, and 1 is expected
// because "busy" goes before "running".
TEST(NodeHttp, ProbesARealListener) {
  test_support::TempFolder folder("varnel-desktop");
  CannedNode node([](const std::string& head) {
    if (head.starts_with("GET /api/info "))
      return CannedNode::answer(200, R"({"nodeID":"ID-1","version":"9"})");
    if (head.starts_with("GET /api/admin/sessions "))
      return CannedNode::answer(200, R"({"running":3,"busy":1})");
    return CannedNode::answer(404, "");
  });
  writeFile(folder.path() / "run.json", "{\"port\":" + std::to_string(node.port()) + "}");
  writeFile(folder.path() / "node.json", R"({"id":"id-1"})");
  // The newline at the end must not reach the header; the last check expects "secret" followed
  // directly by the line end.
  writeFile(folder.path() / "admin.secret", "secret\n");
  NodeProbe probe = identifyNode(folder.path());
  EXPECT_EQ(probe.kind, ProbeKind::Ours);
  EXPECT_EQ(probe.port, node.port());
  EXPECT_EQ(probe.version, "9");
  EXPECT_EQ(busySessions(folder.path(), node.port()), 1);
  auto heads = node.heads();
  // Two requests in call order: the info probe first, without the secret, then the sessions query
  // with it.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].find("X-Varnel-Admin"), std::string::npos);
  EXPECT_NE(heads[1].find("\r\nX-Varnel-Admin: secret\r\n"), std::string::npos);
}

// Every account can read node.json: another account's program that repeats its id is not
// this user's node, and never receives the admin secret.
TEST(NodeHttp, AnotherAccountsListenerIsNotOursAndGetsNoSecret) {
  // Starting a listener under another account needs root, so the test stops here with the reason
  // when run as anyone else.
  ASSERT_EQ(::getuid(), 0u) << "the other account's listener needs setpriv as root";
  // The body would satisfy both readers, with a matching id and a valid count. Only the account
  // check can therefore turn the results into Other and nothing.
  const std::string body = R"({"nodeID":"id-1","version":"9","running":3,"busy":1})";
  platform::process_testing::OtherAccountListener other("HTTP/1.1 200 OK\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(other.port());
  const std::uint16_t foreign = *other.port();
  test_support::TempFolder folder("varnel-desktop");
  writeFile(folder.path() / "run.json", "{\"port\":" + std::to_string(foreign) + "}");
  writeFile(folder.path() / "node.json", R"({"id":"id-1"})");
  writeFile(folder.path() / "admin.secret", "secret\n");

  const NodeProbe probe = identifyNode(folder.path());
  EXPECT_EQ(probe.kind, ProbeKind::Other);
  EXPECT_EQ(probe.version, std::nullopt);
  EXPECT_EQ(busySessions(folder.path(), foreign), std::nullopt);
  // Only the probe's GET came, and it carried no secret.
  const auto heads = other.end();
  ASSERT_TRUE(heads);
  // Exactly one request proves that busySessions gave up before connecting, not merely that its
  // answer was dropped.
  ASSERT_EQ(heads->size(), 1u);
  EXPECT_TRUE(heads->front().starts_with("GET /api/info ")) << heads->front();
  EXPECT_EQ(heads->front().find("X-Varnel-Admin"), std::string::npos);
}

TEST(NodeHttp, NothingListeningIsNone) {
  test_support::TempFolder folder("varnel-desktop");
  std::uint16_t port;
  {
    // The listener lives only in this block. Its port was really in use a moment ago and is closed
    // by the time of the request, so the connection is refused.
    CannedNode gone([](const std::string&) { return std::string(); });
    port = gone.port();
  }
  writeFile(folder.path() / "run.json", "{\"port\":" + std::to_string(port) + "}");
  auto refused = nodeHttpRequest(port, "GET", "/api/info", std::nullopt);
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(failureText(refused.error()),
            (TwoLanguageText{"127.0.0.1:" + std::to_string(port) + "에 연결하지 못했어요",
                             "couldn't connect to 127.0.0.1:" + std::to_string(port)}));
  // No node.json is written: a failed request ends the probe before any id is read.
  EXPECT_EQ(identifyNode(folder.path()).kind, ProbeKind::None);
}

TEST(NodeHttp, AnAnswerPastTheLimitFails) {
  CannedNode flood([](const std::string&) {
    // Without a Content-Length the body runs until the close, so the client cannot reject it by a
    // declared size and has to count what arrives, here 10 bytes past the limit.
    return "HTTP/1.1 200 OK\r\n\r\n" + std::string(kAnswerLimit + 10, 'x');
  });
  auto answer = nodeHttpRequest(flood.port(), "GET", "/api/info", std::nullopt);
  ASSERT_TRUE(answer.isError());
  EXPECT_EQ(answer.error().kind, http::HTTPClientFailure::Kind::Malformed);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::desktop
