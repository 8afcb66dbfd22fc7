#include "desktop/local_node/node_http.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_folder.h"
#include "desktop/local_node/testing/canned_node.h"

namespace varnel::desktop {
namespace VARNEL_UNITY_ID {

using testing::CannedNode;

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(NodeHttp, RequestHeadCarriesTheSecretOnce) {
  EXPECT_EQ(requestHead(7780, "GET", "/api/info", std::nullopt),
            "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:7780\r\nConnection: close\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(requestHead(7781, "POST", "/api/admin/pair-code", std::string("s3")),
            "POST /api/admin/pair-code HTTP/1.1\r\nHost: 127.0.0.1:7781\r\nConnection: close\r\n"
            "Content-Length: 0\r\nX-Varnel-Admin: s3\r\n\r\n");
}

TEST(NodeHttp, ParsesStatusAndBody) {
  auto ok = parseHttpResponse("HTTP/1.1 200 OK\r\nA: b\r\n\r\n{\"x\":1}");
  ASSERT_TRUE(ok.isOk());
  EXPECT_EQ(ok.value().status, 200);
  EXPECT_EQ(ok.value().body, "{\"x\":1}");
  // A chunked body is not decoded (the node never sends one).
  EXPECT_EQ(parseHttpResponse("HTTP/1.1 200 OK\r\n\r\n5\r\nhello\r\n0\r\n\r\n").value().body,
            "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(parseHttpResponse("HTTP/1.1 +404 X\r\n\r\n").value().status, 404);
  for (const char* bad : {"HTTP/1.1 200 OK\r\nA: b\r\n", "HTTP/1.1 OK\r\n\r\n",
                          "HTTP/1.1 70000 X\r\n\r\n", "HTTP/1.1\r\n\r\n", ""}) {
    SCOPED_TRACE(bad);
    auto failed = parseHttpResponse(bad);
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.error().text(), "HTTP 답을 읽지 못했어요");
  }
}

TEST(NodeHttp, JudgesTheInfoAnswer) {
  const HttpAnswer answer{200, R"({"nodeID":"ABC","version":"1.30.0"})"};
  std::optional<std::string> version;
  EXPECT_EQ(judgeInfo(answer, std::string("abc"), &version), ProbeKind::Ours);
  EXPECT_EQ(version, "1.30.0");
  EXPECT_EQ(judgeInfo(answer, std::nullopt, nullptr), ProbeKind::Other);
  EXPECT_EQ(judgeInfo(answer, std::string("abd"), nullptr), ProbeKind::Other);
  EXPECT_EQ(judgeInfo({200, R"({"version":"1"})"}, std::string("abc"), nullptr), ProbeKind::Other);
  EXPECT_EQ(judgeInfo({200, "not json"}, std::string("abc"), nullptr), ProbeKind::Other);
  EXPECT_EQ(judgeInfo({404, answer.body}, std::string("abc"), nullptr), ProbeKind::None);
}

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

TEST(NodeHttp, ProbesARealListener) {
  test_support::TempFolder folder("varnel-desktop");
  CannedNode node([](const std::string& head) {
    if (head.starts_with("GET /api/info "))
      return CannedNode::answer(200, R"({"nodeID":"ID-1","version":"9"})");
    if (head.starts_with("GET /api/admin/sessions "))
      return CannedNode::answer(200, R"({"running":3,"busy":1})");
    return CannedNode::answer(404, "");
  });
  write(folder.path() / "run.json", "{\"port\":" + std::to_string(node.port()) + "}");
  write(folder.path() / "node.json", R"({"id":"id-1"})");
  write(folder.path() / "admin.secret", "secret\n");
  NodeProbe probe = identifyNode(folder.path());
  EXPECT_EQ(probe.kind, ProbeKind::Ours);
  EXPECT_EQ(probe.port, node.port());
  EXPECT_EQ(probe.version, "9");
  EXPECT_EQ(busySessions(folder.path(), node.port()), 1);
  auto heads = node.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].find("X-Varnel-Admin"), std::string::npos);
  EXPECT_NE(heads[1].find("\r\nX-Varnel-Admin: secret\r\n\r\n"), std::string::npos);
}

TEST(NodeHttp, NothingListeningIsNone) {
  test_support::TempFolder folder("varnel-desktop");
  std::uint16_t port;
  {
    CannedNode gone([](const std::string&) { return std::string(); });
    port = gone.port();
  }
  write(folder.path() / "run.json", "{\"port\":" + std::to_string(port) + "}");
  auto refused = nodeHttpRequest(port, "GET", "/api/info", std::nullopt);
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.error().call(), "connect");
  EXPECT_EQ(identifyNode(folder.path()).kind, ProbeKind::None);
}

TEST(NodeHttp, AnAnswerPastTheLimitFails) {
  CannedNode flood([](const std::string&) {
    return "HTTP/1.1 200 OK\r\n\r\n" + std::string(kAnswerLimit + 10, 'x');
  });
  auto answer = nodeHttpRequest(flood.port(), "GET", "/api/info", std::nullopt);
  ASSERT_TRUE(answer.isError());
  EXPECT_EQ(answer.error().text(), "HTTP 답이 너무 커요");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::desktop
