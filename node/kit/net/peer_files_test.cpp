#include "node/kit/net/peer_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_folder.h"
#include "node/core/fileaccess/file_drop.h"
#include "node/kit/net/gateway.h"
#include "node/kit/net/test_window.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Headers = std::map<std::string, std::string>;
using testing::TestWindow;

constexpr const char* kSecret = "the-run-secret";
const Headers kPlain = {{"Content-Type", "text/plain; charset=utf-8"}};

// A pull's readers against a stand-in window that lists "nodekey:b" named "B".
class PeerFilesTest : public ::testing::Test {
 protected:
  PeerFiles::Access access() {
    return {.network = [] { return testing::joinedNetwork({{"nodekey:b", "B"}}); },
            .window = [this]() -> std::optional<NetWindow> {
              if (!open) return std::nullopt;
              return NetWindow{"127.0.0.1", window.port()};
            },
            .secret = kSecret};
  }

  int status = 200;
  Headers headers = kPlain;
  std::string body;
  bool open = true;
  TestWindow::Answer custom;  // when set, answers instead of the three fields above
  TestWindow window{kSecret, [this](const TestWindow::Seen& seen, http::Socket& socket) {
                      if (custom) return custom(seen, socket);
                      TestWindow::answer(socket, status, headers, body);
                    }};
};

std::string failureOf(const core::PullError& error) { return error.description; }

TEST_F(PeerFilesTest, PiecesOfAFileAndWhatTheirAnswersMean) {
  struct Case {
    const char* name;
    int status;
    Headers headers;
    std::string body;
    std::optional<std::string> data;
    std::optional<std::int64_t> total;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a ranged piece", 206, {{"Content-Range", "bytes 0-3/20000000"}}, "0123", "0123", 20000000, ""},
      {"a range without a total", 206, {{"Content-Range", "bytes 0-3/*"}}, "0123", "0123", std::nullopt, ""},
      {"the whole file", 200, {}, "whole", "whole", std::nullopt, ""},
      {"the other node's sentence", 404, kPlain, "없는 파일이에요\n", std::nullopt, std::nullopt, "없는 파일이에요"},
      {"an empty refusal", 500, kPlain, "", std::nullopt, std::nullopt, "B에 닿지 못했어요 (HTTP 500)"},
      {"a refusal with a text", 403, kPlain, "권한이 없어요", std::nullopt, std::nullopt, "B에 닿지 못했어요: 권한이 없어요"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    status = c.status;
    headers = c.headers;
    body = c.body;
    auto piece = PeerFiles::reader(access(), "nodekey:b")("/a b", 0, 8388608);
    if (c.data) {
      ASSERT_TRUE(piece.isOk()) << failureOf(piece.error());
      EXPECT_EQ(piece.value().data, *c.data);
      EXPECT_EQ(piece.value().total, c.total);
    } else {
      ASSERT_TRUE(piece.isError());
      EXPECT_EQ(failureOf(piece.error()), c.failure);
    }
    ASSERT_EQ(window.seen().size(), i + 1);
    EXPECT_EQ(window.seen().back().target, "/peer/nodekey%3Ab/api/files/content?length=8388608&offset=0&path=%2Fa%20b");
  }
}

// A pull of a file that the other node sends four bytes at a time, each piece with the tag of
// the file's version it was read from ("ETag"), into a plain folder.
TEST_F(PeerFilesTest, APullJoinsNoPiecesOfTwoVersionsOfAFile) {
  using State = wire::WireAttachPull::Item::State;
  struct Case {
    const char* name;
    std::vector<std::string> tags;  // of each piece in turn; "" for none
    State state;
    std::string error;
  };
  const std::string file = "0123456789";
  const std::vector<Case> cases = {
      {"one version throughout", {"\"7-10\"", "\"7-10\"", "\"7-10\""}, State::Done, ""},
      {"rewritten at its size after the first piece", {"\"7-10\"", "\"8-10\"", "\"8-10\""}, State::Failed,
       "파일이 받는 동안 바뀌었어요"},
      {"a node that tags no version", {"", "", ""}, State::Done, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    custom = [&](const TestWindow::Seen& seen, http::Socket& socket) {
      const std::size_t at = seen.target.find("offset=");
      const std::size_t offset = at == std::string::npos ? 0 : std::stoul(seen.target.substr(at + 7));
      const std::string piece = file.substr(offset, 4);
      Headers sent = {{"Content-Range", "bytes " + std::to_string(offset) + "-" +
                                            std::to_string(offset + piece.size() - 1) + "/10"}};
      if (const std::string& tag = c.tags.at(offset / 4); !tag.empty()) sent["ETag"] = tag;
      TestWindow::answer(socket, 206, sent, piece);
    };
    test_support::TempFolder temp{"varnel-peer-pull"};
    auto drop = core::FileDrop::prepare(temp.path() / "in");
    ASSERT_TRUE(drop.isOk());
    auto pull = core::AttachmentPull::create({.request = "r1",
                                              .machine = "nodekey:b",
                                              .sink = drop.releaseValue(),
                                              .read = PeerFiles::reader(access(), "nodekey:b"),
                                              .readTree = PeerFiles::treeReader(access(), "nodekey:b", false),
                                              .report = [](wire::WireAttachPull) {}},
                                             {core::AttachmentPull::item("/docs/a.txt", "a.txt", false)});
    pull->run();
    const auto item = pull->snapshot().items.at(0);
    EXPECT_EQ(item.state, c.state);
    EXPECT_EQ(item.error.value_or(""), c.error);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path() / "in"))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, c.state == State::Done ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{});
  }
}

TEST_F(PeerFilesTest, FolderTreesAndAnOldNode) {
  struct Case {
    const char* name;
    bool all;
    int status;
    std::string body;
    std::optional<wire::WireFolderTree> tree;
    std::string failure;
    std::string target;
  };
  const std::string path = "/peer/nodekey%3Ab/api/files/tree?path=%2Fdocs";
  const std::vector<Case> cases = {
      {"a tree", false, 200, R"({"files":[{"path":"a.txt","size":3}],"skipped":[]})",
       wire::WireFolderTree{.files = {{"a.txt", 3}}}, "", path},
      {"every file", true, 200, R"({"files":[],"skipped":[]})", wire::WireFolderTree{},
       "", "/peer/nodekey%3Ab/api/files/tree?all=1&path=%2Fdocs"},
      {"a node without the route", false, 404, "없는 API예요\n", std::nullopt,
       "B의 Varnel가 오래돼 폴더를 가져올 수 없어요. 그 PC를 업데이트해 주세요", path},
      {"another 404", false, 404, "없는 경로예요", std::nullopt, "없는 경로예요", path},
      {"an unreadable list", false, 200, "[1,2", std::nullopt, "B이 알 수 없는 폴더 목록을 보냈어요", path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    headers = c.status == 200 ? Headers{{"Content-Type", "application/json"}} : kPlain;
    body = c.body;
    auto tree = PeerFiles::treeReader(access(), "nodekey:b", c.all)("/docs");
    if (c.tree) {
      ASSERT_TRUE(tree.isOk()) << failureOf(tree.error());
      EXPECT_EQ(tree.value(), *c.tree);
    } else {
      ASSERT_TRUE(tree.isError());
      EXPECT_EQ(failureOf(tree.error()), c.failure);
    }
    EXPECT_EQ(window.seen().back().target, c.target);
    EXPECT_EQ(window.seen().back().headers["x-varnel-mesh"], kSecret);
  }
}

TEST_F(PeerFilesTest, NoWindowOrAnUnlistedMachineNeverReachesTheWindow) {
  struct Case {
    const char* name;
    bool open;
    std::string machine;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"not in the device network", false, "nodekey:b", "기기 네트워크에 들어가 있지 않아요"},
      {"a machine the network does not list", true, "nodekey:x", std::string(Gateway::kUnknownMachine)},
      {"a path for a machine", true, "../logout", std::string(Gateway::kUnknownMachine)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open = c.open;
    auto piece = PeerFiles::reader(access(), c.machine)("/a", 0, 10);
    ASSERT_TRUE(piece.isError());
    EXPECT_EQ(failureOf(piece.error()), c.failure);
    auto tree = PeerFiles::treeReader(access(), c.machine, false)("/a");
    ASSERT_TRUE(tree.isError());
    EXPECT_EQ(failureOf(tree.error()), c.failure);
  }
  EXPECT_TRUE(window.seen().empty());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
