#include "node/kit/remote/node_tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/async/blocking.h"
#include "base/async/clock.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "http/client/http_client.h"
#include "http/server/http_server.h"
#include "node/kit/mcp/mcp_route.h"
#include "node/kit/remote/machine_list.h"
#include "node/core/launch/hook_token.h"
#include "node/kit/session/test_hub.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using base::WireJSON;
using http::HTTPClient;

// The tools over a real sessions hub, served at /mcp/<route id> by the endpoint on a real
// HTTP server: a listed, hosted session is served its tools; the tool answers with this PC's
// folders. No agent CLI is configured, so none is launched. Once the desk is gone no session
// is served.
class NodeToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(workspace);
    sessions.make();
    desk = RemoteDesk::create(RemoteDesk::Services{.executor = sessions.executor,
                                                   .clock = clock,
                                                   .sessions = *sessions.hub,
                                                   .network = nullptr,
                                                   .here = std::make_shared<Here>(),
                                                   .environment = sessions.environment()});
    tools = std::make_shared<NodeTools>(
        NodeTools::Services{.executor = sessions.executor, .runSecret = runSecret, .desk = desk});
    server = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{},
        http::HTTPServer::onExecutor(
            sessions.executor, [host = tools](std::shared_ptr<http::HTTPConnection> connection,
                                              http::HTTPServer::Request request) {
              return serve(host, std::move(connection), std::move(request));
            }));
    port = server->start().value();
  }
  void TearDown() override {
    server.reset();
    sessions.end([&] {
      tools.reset();
      desk.reset();
    });
  }

  class Here final : public RemoteDesk::Here {
   public:
    std::string nodeName() const override { return "서재 PC"; }
  };

  static base::Task<void> serve(std::shared_ptr<NodeTools> host,
                                std::shared_ptr<http::HTTPConnection> connection,
                                http::HTTPServer::Request request) {
    const std::string route = request.path.substr(std::string_view("/mcp/").size());
    co_await MCPRoute::serve(std::move(connection), std::move(request), route, host, "1.30.0");
  }

  HTTPClient::Response post(const base::Uuid& session, const std::string& body) {
    auto response = HTTPClient::send(
        "127.0.0.1", port, "POST", "/mcp/" + session.lowerText(),
        {{"X-Varnel-Token", core::HookToken::forRoute(runSecret, session)}}, body,
        test_support::kPatienceSeconds);
    EXPECT_TRUE(response.isOk());
    return response.isOk() ? response.value() : HTTPClient::Response{};
  }

  test_support::TempFolder folder{"varnel-tools"};
  fs::path home = folder.path() / "home";
  fs::path workspace = folder.path() / "project";
  base::SystemClock clock;
  testing::TestHub sessions{clock, folder.path(), {{"HOME", home.string()}, {"PATH", "/nonexistent"}}};
  // The hub's: its sessions' tokens are made from it.
  const std::string runSecret = "run-secret";
  std::shared_ptr<RemoteDesk> desk;
  std::shared_ptr<NodeTools> tools;
  std::unique_ptr<http::HTTPServer> server;
  std::uint16_t port = 0;
};

TEST_F(NodeToolsTest, AHostedSessionListsAndCallsTheNodesTools) {
  const base::Uuid stranger = base::Uuid::random();
  EXPECT_EQ(post(stranger, R"({"id":1,"method":"tools/list"})").status, 404);

  auto added = base::blocking(sessions.executor, sessions.hub->addWorkspace(workspace.string(), std::nullopt));
  ASSERT_FALSE(added) << *added;
  const base::Uuid session = base::blocking(sessions.executor, [&] { return sessions.hub->hosts().begin()->first; });

  HTTPClient::Response listed = post(session, R"({"id":1,"method":"tools/list"})");
  ASSERT_EQ(listed.status, 200);
  auto list = WireJSON::parse(listed.body).releaseValue();
  const WireJSON::Array& offered = *(*list["result"])["tools"]->arrayValue();
  std::vector<std::string> names;
  for (const WireJSON& tool : offered) names.push_back(*tool["name"]->stringValue());
  EXPECT_EQ(names, (std::vector<std::string>{"varnel_list_machines", "varnel_open_session", "varnel_wait",
                                             "varnel_send", "varnel_read", "varnel_close", "varnel_send_files",
                                             "varnel_fetch_files", "varnel_run",
                                             "varnel_run_wait", "varnel_run_stop", "varnel_put_files",
                                             "varnel_get_files", "varnel_files_wait"}));

  HTTPClient::Response called = post(
      session, R"({"id":2,"method":"tools/call","params":{"name":"varnel_list_machines"}})");
  ASSERT_EQ(called.status, 200);
  auto answer = WireJSON::parse(called.body).releaseValue();
  const WireJSON& result = *answer["result"];
  EXPECT_EQ(result["isError"]->boolValue(), false);
  auto machines =
      WireJSON::parse(*(*(*result["content"]->arrayValue())[0]["text"]).stringValue()).releaseValue();
  const WireJSON& here = (*machines["machines"]->arrayValue())[0];
  EXPECT_EQ(*here["name"]->stringValue(), "서재 PC");
  EXPECT_EQ(*here["home"]->stringValue(), home.string());
  ASSERT_EQ(here["folders"]->arrayValue()->size(), 1u);
  EXPECT_EQ(fs::path(*(*here["folders"]->arrayValue())[0].stringValue()),
            fs::weakly_canonical(workspace));
  EXPECT_EQ(*machines["note"]->stringValue(), kNetworkOff);

  // A tool the session is not offered is refused by the endpoint, never run.
  HTTPClient::Response refused = post(
      session, R"({"id":3,"method":"tools/call","params":{"name":"varnel_teleport","arguments":{}}})");
  EXPECT_NE(refused.body.find("Unknown tool: varnel_teleport"), std::string::npos);
  // A command for another PC while this one is in no device network: the agent is told.
  HTTPClient::Response run = post(
      session,
      R"({"id":5,"method":"tools/call","params":{"name":"varnel_run","arguments":{"machine":"B","command":"ls"}}})");
  ASSERT_EQ(run.status, 200);
  const WireJSON ran = WireJSON::parse(run.body).releaseValue();
  EXPECT_EQ((*ran["result"])["isError"]->boolValue(), true);
  EXPECT_EQ(*(*(*(*ran["result"])["content"]->arrayValue())[0]["text"]).stringValue(),
            "This PC is not connected to the user's other PCs.");

  // A closed session is no longer served.
  base::blocking(sessions.executor, [&] { sessions.hub->closeSession(session); });
  EXPECT_EQ(post(session, R"({"id":4,"method":"ping"})").status, 404);
}

TEST_F(NodeToolsTest, NoSessionIsServedOnceTheDeskIsGone) {
  auto added = base::blocking(sessions.executor, sessions.hub->addWorkspace(workspace.string(), std::nullopt));
  ASSERT_FALSE(added) << *added;
  const base::Uuid session = base::blocking(sessions.executor, [&] { return sessions.hub->hosts().begin()->first; });
  EXPECT_EQ(post(session, R"({"id":1,"method":"ping"})").status, 200);
  base::blocking(sessions.executor, [&] { desk.reset(); });
  EXPECT_EQ(post(session, R"({"id":1,"method":"ping"})").status, 404);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
