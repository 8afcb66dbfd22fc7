// The import command against a real node and server on a loopback port: what it sends, what
// it says, and its failures in one line.
#include "node/main/import_command.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/testing/eventually.h"
#include "http/client/http_client.h"
#include "node/core/workspace/workspace_list.h"
#include "node/kit/access/admin_secret.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/server/node_program.h"
#include "node/kit/testing/test_folder.h"
#include "node/kit/server/node_server.h"
#include "platform/instance/state_files.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using http::HTTPClient;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class NodeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeFolders folders{folder.path() / "data", folder.path() / "settings", folder.path() / "p"};
    fs::create_directories(folders.settingsDirectory);
    secret = AdminSecret::loadOrCreate(folders.dataDirectory).value();
    node = NodeProgram::create(folders, {}, clock, pool, {});
    server = std::make_unique<NodeServer>(node, secret, std::nullopt, pool, platform::LogLines{});
    port = server->start("127.0.0.1", 0).value();
  }
  void TearDown() override {
    server->stop();
    server.reset();
  }
  HTTPClient::Response send(const std::string& method, const std::string& target,
                            const std::string& body = "",
                            std::map<std::string, std::string> headers = {}) {
    auto response = HTTPClient::send("127.0.0.1", port, method, target, headers, body,
                                     test_support::kPatienceSeconds);
    EXPECT_TRUE(response.isOk()) << method << " " << target;
    return response.isOk() ? response.value() : HTTPClient::Response{};
  }
  HTTPClient::Response admin(const std::string& method, const std::string& target,
                             const std::string& body = "") {
    return send(method, target, body, {{"X-Varnel-Admin", secret}});
  }

  testing::TestFolder folder;
  base::SystemClock clock;
  base::BlockingPool pool{clock};
  std::string secret;
  NodeProgram node;
  std::unique_ptr<NodeServer> server;
  std::uint16_t port = 0;
};

TEST_F(NodeServerTest, ImportBringsInWorkspacesWhoseFoldersExistOnce) {
  fs::create_directories(folder.path() / "proj");
  const base::Uuid session = base::Uuid::random();
  core::WorkspaceSession delegated(session, base::Uuid::random(), std::string("가져올 세션"), false);
  delegated.openedBy = core::SessionOrigin{.node = base::Uuid::random(), .machineName = "맥",
                                           .session = base::Uuid::random(), .sessionTitle = std::nullopt,
                                           .at = base::Date::fromSecondsSince1970(1700000000)};
  core::WorkspaceList list;
  list.workspaces.push_back(core::Workspace{.id = base::Uuid::random(), .name = "proj",
                                            .folderPath = (folder.path() / "proj").string(),
                                            .sessions = {delegated}});
  list.workspaces.push_back(core::Workspace{.id = base::Uuid::random(), .name = "gone",
                                            .folderPath = (folder.path() / "gone").string(),
                                            .sessions = {core::WorkspaceSession(
                                                base::Uuid::random(), base::Uuid::random(), std::nullopt, false)}});
  const fs::path file = folder.path() / "old-workspaces.json";
  writeFile(file, list.encoded());
  const fs::path data = folder.path() / "data";

  auto first = ImportCommand::run({"import", file.string()}, data, port);
  ASSERT_TRUE(first.isOk()) << first.error().text;
  EXPECT_EQ(first.value(),
            "새 워크스페이스 1개, 새 세션 1개를 가져왔어요.\n이 PC에 폴더가 없는 워크스페이스 1개는 건너뛰었어요.");
  auto entry = base::blocking(node.executor(), [&] { return node.areas().sessions.list().session(session); });
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->openedBy, std::nullopt);  // never counts as delegated here
  auto saved = core::WorkspaceList::decode(*platform::readStateFile(data / "workspaces.json").value());
  ASSERT_TRUE(saved.isOk());
  EXPECT_TRUE(saved.value().session(session).has_value());

  auto second = ImportCommand::run({"import", "--port", std::to_string(port), file.string()}, data, port);
  ASSERT_TRUE(second.isOk()) << second.error().text;
  EXPECT_EQ(second.value(),
            "새 워크스페이스 0개, 새 세션 0개를 가져왔어요.\n이 PC에 폴더가 없는 워크스페이스 1개는 "
            "건너뛰었어요.\n이미 모두 가져온 목록이에요.");

  auto refused = admin("POST", "/api/admin/import", "{\"workspaces\": 3}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "워크스페이스 목록(workspaces.json)을 읽지 못했어요");
  EXPECT_EQ(send("POST", "/api/admin/import", list.encoded()).status, 403);
}

TEST_F(NodeServerTest, ImportCommandFailuresAreOneLine) {
  const fs::path data = folder.path() / "data";
  struct Case {
    std::vector<std::string> arguments;
    std::string failure;
  } cases[] = {
      {{"import"}, "파일이 필요해요: varnel-node import <workspaces.json>"},
      {{"import", "--json"}, "파일이 필요해요: varnel-node import <workspaces.json>"},
  };
  for (const Case& c : cases) {
    auto said = ImportCommand::run(c.arguments, data, port);
    ASSERT_TRUE(said.isError());
    EXPECT_EQ(said.error().text, c.failure);
  }
  writeFile(folder.path() / "bad.json", "not json");
  auto bad = ImportCommand::run({"import", (folder.path() / "bad.json").string()}, data, port);
  ASSERT_TRUE(bad.isError());
  EXPECT_TRUE(bad.error().text.starts_with("워크스페이스 목록을 읽지 못했어요 (")) << bad.error().text;
  // No admin secret yet: nothing is sent.
  writeFile(folder.path() / "empty.json", core::WorkspaceList{}.encoded());
  auto noSecret = ImportCommand::run({"import", (folder.path() / "empty.json").string()},
                                     folder.path() / "elsewhere", port);
  ASSERT_TRUE(noSecret.isError());
  EXPECT_EQ(noSecret.error().text,
            "노드를 한 번 켠 뒤에 다시 해 주세요. (찾아본 데이터 폴더: " + (folder.path() / "elsewhere").string() + ")");
  // An answer that is not the counts is said as the node said it.
  EXPECT_EQ(ImportCommand::answer(403, "권한이 없어요\n").error().text, "권한이 없어요");
  EXPECT_EQ(ImportCommand::answer(500, "").error().text, "노드가 거절했어요 (HTTP 500)");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
