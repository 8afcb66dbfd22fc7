#include "node/kit/terminal/terminal_registry.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/server/server_websocket.h"
#include "node/kit/terminal/terminal_test_support.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Size = TerminalRegistry::Size;
using Vote = TerminalRegistry::Vote;

TEST(TerminalRegistry, SmallestTakesVisibleVotesColumnsAndRowsApart) {
  const base::Uuid a = base::Uuid::random(), b = base::Uuid::random(), c = base::Uuid::random();
  struct Case {
    const char* name;
    std::map<base::Uuid, Vote> votes;
    std::optional<Size> expected;
  };
  for (const Case& k : std::vector<Case>{
           {"none", {}, std::nullopt},
           {"only hidden", {{a, {80, 24, false}}}, std::nullopt},
           {"one", {{a, {80, 24, true}}}, Size{80, 24}},
           {"minimum of each",
            {{a, {80, 50, true}}, {b, {120, 30, true}}, {c, {40, 10, false}}},
            Size{80, 30}},
       }) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(TerminalRegistry::smallest(&k.votes), k.expected);
  }
  EXPECT_EQ(TerminalRegistry::smallest(nullptr), std::nullopt);
}

TEST(TerminalRegistry, ClientSizesAreClampedBeforeTheyReachTheTerminal) {
  TerminalRegistry registry;
  const base::Uuid id = base::Uuid::random(), client = base::Uuid::random();
  auto terminal = SessionTerminal::create(100, 30);
  registry.replace({{id, {terminal}}});
  struct Case {
    int columns, rows;
    std::optional<bool> visible;
    Size expected;
  };
  for (const Case& k : std::vector<Case>{{5, 2, true, {20, 5}},
                                         {100000, 100000, true, {500, 200}},
                                         {90, 40, std::nullopt, {90, 40}},
                                         {0, 40, std::nullopt, {90, 40}},   // ignored
                                         {-3, -1, true, {90, 40}}}) {     // ignored
    SCOPED_TRACE(std::to_string(k.columns) + "x" + std::to_string(k.rows));
    EXPECT_TRUE(registry.resize(id, client, k.columns, k.rows, k.visible));
    EXPECT_EQ(terminal->size(), k.expected);
  }
  EXPECT_FALSE(registry.resize(base::Uuid::random(), client, 80, 24, true));
}

TEST(TerminalRegistry, VotesFollowClientsAndANewProcessGetsTheVotedSize) {
  TerminalRegistry registry;
  const base::Uuid id = base::Uuid::random(), ann = base::Uuid::random(),
                   bob = base::Uuid::random();
  auto first = SessionTerminal::create(120, 40);
  registry.replace({{id, {first}}});
  registry.resize(id, ann, 100, 50, true);
  registry.resize(id, bob, 80, 60, true);
  EXPECT_EQ(first->size(), (Size{80, 50}));
  // Bob leaves: Ann's vote alone decides.
  registry.dropVotes(bob);
  EXPECT_EQ(first->size(), (Size{100, 50}));
  // A relaunch: the new terminal takes the vote at once; the last vote gone keeps the size.
  auto second = SessionTerminal::create(120, 40);
  registry.replace({{id, {second}}});
  EXPECT_EQ(second->size(), (Size{100, 50}));
  registry.dropVote(id, ann);
  EXPECT_EQ(second->size(), (Size{100, 50}));
  // A terminal that leaves the list takes its books with it.
  EXPECT_TRUE(registry.input(id, "x", base::Date::fromSecondsSince1970(5)));
  EXPECT_EQ(registry.lastInput(id), base::Date::fromSecondsSince1970(5));
  registry.replace({});
  EXPECT_FALSE(registry.lookup(id));
  EXPECT_FALSE(registry.lastInput(id));
  EXPECT_FALSE(registry.input(id, "x", base::Date::fromSecondsSince1970(6)));
}

// The terminal bytes of payloads [from, to).
std::string textOf(const std::vector<std::string>& payloads, std::size_t from = 0,
                   std::size_t to = SIZE_MAX) {
  std::string out;
  for (std::size_t i = from; i < std::min(to, payloads.size()); ++i) out += payloads[i].substr(16);
  return out;
}

// Followers on real sockets: a client attached to a session follows its terminal through a
// relaunch (a new terminal under the same id) until it detaches; a client that leaves is
// released from everything.
TEST(TerminalRegistry, FollowersSeeEveryProcessOfATerminalUntilTheyDetach) {
  std::mutex lock;
  std::vector<std::shared_ptr<http::ServerWebSocket>> sockets;  // guarded by lock
  http::HTTPServer server({}, [&](std::shared_ptr<http::HTTPConnection> connection,
                                  http::HTTPServer::Request request) {
    auto socket = http::ServerWebSocket::accept(*connection, request, {.onMessage = {}, .onClose = {}});
    std::lock_guard guard(lock);
    sockets.push_back(socket);
  });
  const auto port = server.start().value();
  TerminalRig rig(server.reactor());
  TerminalRegistry registry;
  const base::Uuid id = base::Uuid::random(), ann = base::Uuid::random(),
                   bob = base::Uuid::random();

  FrameClient annClient(port), bobClient(port);
  ASSERT_TRUE(annClient.ok() && bobClient.ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    {
      std::lock_guard guard(lock);
      if (sockets.size() == 2) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto contains = [](std::string_view text) {
    return [text](const std::vector<std::string>& payloads) {
      return textOf(payloads).find(text) != std::string::npos;
    };
  };

  // Followed before its process starts: every byte from the first.
  auto first = SessionTerminal::create(80, 24);
  registry.replace({{id, {first}}});
  EXPECT_FALSE(registry.attach(base::Uuid::random(), ann, sockets[0]));
  ASSERT_TRUE(registry.attach(id, ann, sockets[0]));
  ASSERT_TRUE(first->start(rig.services(), id, TerminalRig::shell("echo FIRST-RUN")).isOk());
  ASSERT_TRUE(annClient.readUntil(contains("FIRST-RUN")));
  for (const std::string& payload : annClient.payloads()) {
    ASSERT_GE(payload.size(), 16u);
    EXPECT_EQ(std::memcmp(payload.data(), id.bytes().data(), 16), 0);
  }

  // The relaunch: the same follower, no new attach.
  auto second = SessionTerminal::create(80, 24);
  registry.replace({{id, {second}}});
  ASSERT_TRUE(second->start(rig.services(), id,
                            TerminalRig::shell("stty -echo; echo SECOND-RUN; read x; "
                                               "echo AFTER-$x; sleep 600"))
                  .isOk());
  ASSERT_TRUE(annClient.readUntil(contains("SECOND-RUN")));

  // A late follower gets the replay; a detached one nothing more until it comes back.
  ASSERT_TRUE(registry.attach(id, bob, sockets[1]));
  ASSERT_TRUE(bobClient.readUntil(contains("SECOND-RUN")));
  EXPECT_TRUE(registry.detach(id, ann));
  EXPECT_FALSE(registry.detach(base::Uuid::random(), ann));
  EXPECT_TRUE(registry.followed(ann).empty());
  ASSERT_TRUE(second->send("go\r"));
  ASSERT_TRUE(bobClient.readUntil(contains("AFTER-go")));
  const std::size_t before = annClient.payloads().size();
  ASSERT_TRUE(registry.attach(id, ann, sockets[0]));
  ASSERT_TRUE(annClient.readUntil(contains("AFTER-go")));
  // The first frame after coming back is the replay: nothing of the output in between
  // reached the detached client.
  ASSERT_GT(annClient.payloads().size(), before);
  EXPECT_EQ(textOf(annClient.payloads(), 0, before).find("AFTER-go"), std::string::npos);
  EXPECT_TRUE(textOf(annClient.payloads(), before).starts_with("SECOND-RUN"));

  registry.release(bob);
  registry.release(ann);
  EXPECT_TRUE(registry.followed(ann).empty());
  EXPECT_TRUE(registry.followed(bob).empty());
  second->terminate(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace varnel::kit
