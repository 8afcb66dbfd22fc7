#include "node/main/port_command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "http/server/http_server.h"
#include "node/kit/access/admin_secret.h"
#include "node/kit/testing/test_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// A stand-in node on the loopback that records each request and answers as the test says.
class PortCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secret = AdminSecret::loadOrCreate(data()).value();
    server = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{}, [this](std::shared_ptr<http::HTTPConnection> connection,
                                            http::HTTPServer::Request request) {
          std::lock_guard guard(lock);
          requests.push_back(request);
          connection->respond(answer);
        });
    port = server->start().value();
  }
  void TearDown() override { server->stop(); }

  fs::path data() const { return folder.path() / "data"; }
  void answerWith(int status, std::string body, std::string type = "application/json") {
    std::lock_guard guard(lock);
    answer = http::HTTPServer::Response::text(body, status);
    answer.headers["Content-Type"] = type;
  }
  std::vector<http::HTTPServer::Request> seen() {
    std::lock_guard guard(lock);
    return requests;
  }
  base::Result<std::string, PortCommandLine::Failure> run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "port");
    return PortCommandLine::run(arguments, data(), port);
  }

  testing::TestFolder folder;
  std::string secret;
  std::unique_ptr<http::HTTPServer> server;
  std::uint16_t port = 0;
  std::mutex lock;
  http::HTTPServer::Response answer;                 // guarded by lock
  std::vector<http::HTTPServer::Request> requests;   // guarded by lock
};

constexpr std::string_view kRecord =
    R"({"id":"1A2B3C4D-0000-4000-8000-000000000001","machine":"nodekey:b","machineName":"desk",)"
    R"("port":3000,"localPort":3001,"label":"web","connections":0,"keep":true})";

TEST_F(PortCommandLineTest, WrongArgumentsFailBeforeTheNodeIsAsked) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::string needsPort = "기기와 포트가 필요해요: varnel-node port open <기기 이름|ID> <포트> [--label 이름]";
  const std::vector<Case> cases = {
      {{}, std::string(PortCommandLine::kUsage)},
      {{"forward"}, std::string(PortCommandLine::kUsage)},
      {{"open", "desk"}, needsPort},
      {{"open", "desk", "abc"}, needsPort},
      {{"open", "desk", "--label", "3000"}, needsPort},
      {{"close"}, "닫을 포트 연결이 필요해요: varnel-node port close <id|로컬 포트> (목록은 varnel-node port list)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    auto said = run(c.arguments);
    ASSERT_TRUE(said.isError());
    EXPECT_EQ(said.error().message, c.message);
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(PortCommandLineTest, OpenSendsTheMachinePortAndLabelAndSaysWhereItWent) {
  answerWith(200, std::string(kRecord));
  auto said = run({"open", "--label", "web", "desk", "+3000"});
  ASSERT_TRUE(said.isOk()) << said.error().message;
  EXPECT_EQ(said.value(),
            "desk의 3000 포트를 이 PC의 127.0.0.1:3001로 이었어요.\n"
            "브라우저라면 http://127.0.0.1:3001 · 닫기: varnel-node port close 1a2b3c4d");
  ASSERT_EQ(seen().size(), 1u);
  const auto request = seen()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/admin/ports/open");
  EXPECT_EQ(request.headers.at("x-varnel-admin"), secret);
  EXPECT_EQ(request.body, R"({"label":"web","machine":"desk","port":3000})");
}

TEST_F(PortCommandLineTest, TheNodesRefusalOrAnUnreadableAnswerIsTheFailure) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {409, "기기 네트워크에 그런 기기가 없어요: desk\n", {"open", "desk", "3000"}, "기기 네트워크에 그런 기기가 없어요: desk"},
      {500, "", {"list"}, "노드가 거절했어요 (HTTP 500)"},
      {200, "[{\"id\":1}]", {"list"}, "노드의 답을 읽지 못했어요"},
      {200, "{}", {"open", "desk", "3000"}, "노드의 답을 읽지 못했어요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    answerWith(c.status, c.body);
    auto said = run(c.arguments);
    ASSERT_TRUE(said.isError());
    EXPECT_EQ(said.error().message, c.message);
  }
}

TEST_F(PortCommandLineTest, CloseSaysWhatItClosedOrJustThatItDid) {
  answerWith(200, std::string(kRecord));
  EXPECT_EQ(run({"close", "3001"}).value(), "포트 연결을 닫았어요 (desk의 3000 → 127.0.0.1:3001).");
  EXPECT_EQ(seen().back().body, R"({"id":"3001"})");
  answerWith(200, "");
  EXPECT_EQ(run({"close", "1a2b"}).value(), "포트 연결을 닫았어요.");
}

TEST_F(PortCommandLineTest, AStoppedNodeIsNamedByItsPort) {
  server->stop();
  auto said = run({"list"});
  ASSERT_TRUE(said.isError());
  EXPECT_EQ(said.error().message, "노드(포트 " + std::to_string(port) +
                                      ")에 연결하지 못했어요. varnel-node run으로 켜져 있는지 확인해 주세요.");
}

TEST(PortCommandLineListing, DescribesEachPortWithItsClosingMinutes) {
  const base::Date now = base::Date::fromSecondsSince1970(1'800'000'000);
  wire::WirePort kept{.id = *base::Uuid::parse("1A2B3C4D-0000-4000-8000-000000000001"), .machineName = "desk",
                      .port = 3000, .localPort = 3001, .label = "web", .keep = true};
  wire::WirePort idle{.id = *base::Uuid::parse("99887766-0000-4000-8000-000000000002"), .machineName = "laptop",
                      .port = 22, .localPort = 10022, .connections = 0, .closesAt = now.adding(61)};
  wire::WirePort past = idle;
  past.closesAt = now.adding(-5);
  EXPECT_EQ(PortCommandLine::describe({kept, idle}, now),
            "1a2b3c4d  desk:3000 → 127.0.0.1:3001  web  연결 0\n"
            "99887766  laptop:22 → 127.0.0.1:10022  연결 0  쓰지 않으면 2분 뒤 닫힘");
  EXPECT_EQ(PortCommandLine::describe({past}, now),
            "99887766  laptop:22 → 127.0.0.1:10022  연결 0  쓰지 않으면 1분 뒤 닫힘");
  EXPECT_EQ(PortCommandLine::describe({}, now), "연 포트 연결이 없어요. varnel-node port open <기기 이름|ID> <포트>로 열어요.");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
