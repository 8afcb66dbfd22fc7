/*
 * Checks the machine list's text alone, then the MCP endpoint end to end with a real node and HTTP
 * server on the loopback address. The fixture lays out a home and a project in a test folder,
 * starts the server before each test and stops it afterwards, and `post` sends requests with the
 * token of their session. Sessions are added, looked up and closed through base::blocking on the
 * node's executor, while the requests come in over HTTP.
 */
#include "node/kit/mcp/node_tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/async/blocking.h"
#include "base/async/clock.h"
#include "base/testing/eventually.h"
#include "http/client/http_client.h"
#include "node/core/launch/hook_token.h"
#include "node/kit/access/admin_secret.h"
#include "node/kit/node/node.h"
#include "node/kit/node/test_folder.h"
#include "node/kit/server/node_server.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using base::WireJSON;
using http::HTTPClient;

TEST(NodeToolsMachineList, ThisPCAloneWithTheNote) {
  // The Korean name must come out as plain UTF-8 and the slashes unescaped. Keys are sorted, so
  // "files" leads although machineList sets it sixth.
  const std::string text = NodeTools::machineList(
      {.name = "책상 PC", .os = "Linux", .home = "/home/me", .folders = {"/home/me/a", "/w/b"}});
  EXPECT_EQ(text,
            R"({"machines":[{"files":true,"folders":["/home/me/a","/w/b"],"home":"/home/me",)"
            R"("id":"this","name":"책상 PC","online":true,"os":"Linux","thisPC":true}],)"
            R"("note":"This PC is not connected to the user's other PCs (Varnel device network is off)."})");
}

// The node's own server: a listed, hosted session is served its tools; the tool answers
// with this PC's folders. No agent CLI is configured, so none is launched.
class NodeToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = folder.path() / "home";
    workspace = folder.path() / "project";
    fs::create_directories(home);
    fs::create_directories(workspace);
    NodeFolders folders{folder.path() / "data", folder.path() / "settings", folder.path() / "p"};
    fs::create_directories(folders.settingsDirectory);
    Node::Configuration configuration;
    configuration.claudePath = (folder.path() / "no-claude").string();
    // HOME is the value that the tool later has to report as "home".
    configuration.environment = {{"HOME", home.string()}, {"PATH", "/nonexistent"}};
    node = Node::create(folders, configuration, clock, pool, platform::LogLines{});
    server = std::make_unique<NodeServer>(
        node, AdminSecret::loadOrCreate(folders.dataDirectory).value(), std::nullopt, pool,
        platform::LogLines{});
    // Port 0 lets the system pick a free port, and the number it chose is kept for the requests.
    port = server->start("127.0.0.1", 0).value();
  }
  void TearDown() override {
    server->stop();
    server.reset();
  }

  // The token is made for the session in the path, even for an id the node does not know, so a 404
  // is not down to a missing token.
  HTTPClient::Response post(const base::Uuid& session, const std::string& body) {
    auto response = HTTPClient::send(
        "127.0.0.1", port, "POST", "/mcp/" + session.lowerText(),
        {{"X-Varnel-Token", core::HookToken::forRoute(node->hookToken(), session)}}, body,
        test_support::kPatienceSeconds);
    EXPECT_TRUE(response.isOk());
    // EXPECT does not end the function, so a failed result must be kept away from value().
    return response.isOk() ? response.value() : HTTPClient::Response{};
  }

  // Declared first and so destroyed last, after the node that works with its paths.
  testing::TestFolder folder;
  fs::path home, workspace;
  base::SystemClock clock;
  base::BlockingPool pool{clock};
  std::shared_ptr<Node> node;
  std::unique_ptr<NodeServer> server;
  std::uint16_t port = 0;
};

TEST_F(NodeToolsTest, AHostedSessionListsAndCallsTheNodesTools) {
  const base::Uuid stranger = base::Uuid::random();
  EXPECT_EQ(post(stranger, R"({"id":1,"method":"tools/list"})").status, 404);

  auto added = base::blocking(node->executor(),
                              node->sessions().addWorkspace(workspace.string(), std::nullopt));
  // addWorkspace gives back a text when it fails and nothing when it succeeds.
  ASSERT_FALSE(added) << *added;
  // Relies on the added workspace having brought a hosted session with it; no other was added, so
  // the first entry is the one.
  const base::Uuid session = base::blocking(node->executor(), [&] {
    return node->sessions().hosts().begin()->first;
  });

  HTTPClient::Response listed = post(session, R"({"id":1,"method":"tools/list"})");
  ASSERT_EQ(listed.status, 200);
  auto list = WireJSON::parse(listed.body).releaseValue();
  const WireJSON::Array& tools = *(*list["result"])["tools"]->arrayValue();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(*tools[0]["name"]->stringValue(), "varnel_list_machines");

  HTTPClient::Response called = post(
      session, R"({"id":2,"method":"tools/call","params":{"name":"varnel_list_machines"}})");
  ASSERT_EQ(called.status, 200);
  auto answer = WireJSON::parse(called.body).releaseValue();
  const WireJSON& result = *answer["result"];
  EXPECT_EQ(result["isError"]->boolValue(), false);
  // The tool's answer is itself JSON inside a text member, so it takes a second parse.
  auto machines =
      WireJSON::parse(*(*(*result["content"]->arrayValue())[0]["text"]).stringValue()).releaseValue();
  const WireJSON& here = (*machines["machines"]->arrayValue())[0];
  EXPECT_EQ(*here["name"]->stringValue(), node->identity().name);
  EXPECT_EQ(*here["home"]->stringValue(), home.string());
  ASSERT_EQ(here["folders"]->arrayValue()->size(), 1u);
  // The reported folder is expected in resolved form, which can differ from the path passed in
  // when the test folder lies behind a symbolic link.
  EXPECT_EQ(fs::path(*(*here["folders"]->arrayValue())[0].stringValue()),
            fs::weakly_canonical(workspace));
  EXPECT_EQ(*machines["note"]->stringValue(), NodeTools::kNetworkOff);

  // A tool the session is not offered is refused by the endpoint, never run.
  HTTPClient::Response refused = post(
      session, R"({"id":3,"method":"tools/call","params":{"name":"varnel_run","arguments":{}}})");
  // The colon matters: NodeTools::call words its own refusal "Unknown tool varnel_run" without
  // one, so this text shows that the call was stopped before it got there.
  EXPECT_NE(refused.body.find("Unknown tool: varnel_run"), std::string::npos);

  // A closed session is no longer served.
  base::blocking(node->executor(), [&] { node->sessions().closeSession(session); });
  // A ping involves no tool, so the 404 is about the session itself.
  EXPECT_EQ(post(session, R"({"id":4,"method":"ping"})").status, 404);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
