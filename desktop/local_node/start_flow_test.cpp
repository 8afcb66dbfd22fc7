/*
 * Tests the start flow against a canned HTTP node and files in temp folders, along with the stage
 * JSON, the run numbers, the 30 s hold and the choice of the node's command. Where the flow has to
 * sleep, it runs on a worker thread while the test thread moves a manual clock, so a minute of
 * waiting costs little real time. Where the first probe should already succeed, the flow is called
 * directly.
 */
#include "desktop/local_node/start_flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "desktop/local_node/testing/canned_node.h"

namespace varnel::desktop {
namespace VARNEL_UNITY_ID {

using testing::CannedNode;
using testing::writeFile;


// A missing log reads as empty text, so a check that something is absent needs one beside it that
// finds something.
std::string appLog(const NodeLocations& locations) {
  auto text = base::readWholeFile(locations.dataDir / "app.log");
  return text.isOk() ? text.value() : std::string();
}

// The member order matters: `locations` is built from `folder`, and `lastStart` refers to `clock`.
// flow() copies `locations` when called, so a test changes them before that, but shares the clock,
// the last start and the lock by reference.
struct FlowFixture {
  test_support::TempFolder folder{"varnel-desktop"};
  NodeLocations locations{folder.path() / "bin" / "varnel-node", folder.path() / "data",
                          folder.path() / "state"};
  base::ManualClock clock;
  LastNodeStart lastStart{clock};
  std::mutex startLock;
  StartFlow flow(bool english) {
    return StartFlow{locations, {{"HOME", folder.path().string()}}, clock, lastStart, english,
                     startLock};
  }
  // Runs `body` on a thread and moves the clock on whenever it waits, until it ends.
  template <class Body>
  void runMovingTheClock(Body body) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      body();
      done = true;
    });
    // Once per wait: a woken thread that has yet to run still counts as waiting, and moving
    // the clock again for it would pass deadlines the flow never slept through.
    std::uint64_t movedAt = 0;
    while (!done) {
      // The first wait makes the count 1, which differs from 0, so the clock moves once; it then
      // stands still until the worker begins wait 2.
      const std::uint64_t begun = clock.waitsBegun();
      if (begun != movedAt && clock.waitingCount() > 0) {
        movedAt = begun;
        // The same 300 ms as the flow's pause between probes, so one move ends one sleep and the
        // first 3 s take ten moves.
        clock.advance(std::chrono::milliseconds(300));
      }
      std::this_thread::yield();
    }
    worker.join();
  }
};

TEST(NodeStage, JsonKeepsItsKeyOrderAndEscapes) {
  EXPECT_EQ(stageJson(NodeStage::waiting("노드를 찾는 중…")),
            R"({"kind":"waiting","message":"노드를 찾는 중…"})");
  EXPECT_EQ(stageJson(NodeStage::ready("http://127.0.0.1:7780/#pair=123456", 7780)),
            R"({"kind":"ready","url":"http://127.0.0.1:7780/#pair=123456"})");
  EXPECT_EQ(stageJson(NodeStage::failed("a \"b\"\nc\x01")),
            R"({"kind":"failed","message":"a \"b\"\nc\u0001"})");
}

TEST(Shared, OnlyTheNewestRunWritesTheStage) {
  Shared shared(NodeLocations{}, true);
  EXPECT_EQ(shared.stage(), NodeStage::waiting("Looking for the Varnel Code background service…"));
  const auto first = shared.beginRun();
  const auto second = shared.beginRun();
  // `first` is run 1 and the newest is run 2, so this is refused, and the refused ready stage must
  // not leave its port behind either.
  EXPECT_FALSE(shared.publish(first, NodeStage::ready("http://127.0.0.1:1/#pair=111111", 1)));
  EXPECT_EQ(shared.nodePort(), std::nullopt);
  EXPECT_TRUE(shared.publish(second, NodeStage::failed("x")));
  EXPECT_EQ(shared.stage(), NodeStage::failed("x"));
  const auto third = shared.beginRun();
  EXPECT_EQ(shared.stage().kind, NodeStage::Kind::Waiting);
  EXPECT_TRUE(shared.publish(third, NodeStage::ready("http://127.0.0.1:7790/#pair=222222", 7790)));
  EXPECT_EQ(shared.nodePort(), 7790);
}

TEST(PairCode, SixDigitsAsText) {
  // The leading zero survives because the code is handled as text throughout.
  EXPECT_EQ(pairCodeOf(R"({"code":"012345"})"), "012345");
  for (const char* bad : {R"({"code":"12345"})", R"({"code":123456})", R"({"code":"12345a"})",
                          R"({"code":"1234567"})", R"({})", "x"})
    EXPECT_EQ(pairCodeOf(bad), std::nullopt) << bad;
}

TEST(LastNodeStart, HoldsStartsBackFor30Seconds) {
  base::ManualClock clock;
  LastNodeStart last(clock);
  base::Clock::SteadyTime first;
  ASSERT_TRUE(last.tryBegin(&first));
  clock.advance(std::chrono::seconds(5));
  base::Clock::SteadyTime second;
  EXPECT_FALSE(last.tryBegin(&second));
  // 5 s and 25 s make exactly 30 since the first start, which is enough. The refused try at 5 s
  // must not have renewed the hold, or just 25 s would have passed here.
  clock.advance(std::chrono::seconds(25));
  ASSERT_TRUE(last.tryBegin(&second));
  // A start that failed is forgotten, so a retry may start at once.
  last.clearIf(second);
  EXPECT_TRUE(last.tryBegin(&second));
  last.holdFromNow();
  EXPECT_FALSE(last.tryBegin(&second));
}

TEST(NodeCommand, TheLoginEntryWhenItNamesTheSameProgram) {
  NodeLocations locations{"/opt/v/varnel-node", "/d", "/s"};
  using Command = std::vector<std::string>;
  EXPECT_EQ(nodeCommand(locations, std::nullopt), (Command{"/opt/v/varnel-node", "run"}));
  // The paths are compared normalised, but the entry is returned in its own spelling, with the
  // `/./` still in it.
  EXPECT_EQ(nodeCommand(locations, Command{"/opt/v/./varnel-node", "run", "--web", "/w"}),
            (Command{"/opt/v/./varnel-node", "run", "--web", "/w"}));
  EXPECT_EQ(nodeCommand(locations, Command{"/other/varnel-node", "run", "--web", "/w"}),
            (Command{"/opt/v/varnel-node", "run"}));
  // The entry's own folders count too: a node of another data or state folder would never
  // write the run.json the app waits on.
  struct Case {
    const char* what;
    Command entry;
    bool taken;
  };
  // `/d/` counts as `/d` despite the slash at its end, and a variable such as LANG has no say.
  // With two values for one variable the later one decides: `/d` and then `/e` means `/e`, so the
  // entry is refused and the default command is used.
  const Case cases[] = {
      {"this data folder", {"/opt/v/varnel-node", "run", "--env", "VARNEL_NODE_DIR=/d/"}, true},
      {"this state folder", {"/opt/v/varnel-node", "run", "--env", "VARNEL_NODE_STATE_DIR=/s"}, true},
      {"another variable", {"/opt/v/varnel-node", "run", "--env", "LANG=C"}, true},
      {"another data folder", {"/opt/v/varnel-node", "run", "--env", "VARNEL_NODE_DIR=/e"}, false},
      {"another state folder", {"/opt/v/varnel-node", "run", "--env", "VARNEL_NODE_STATE_DIR=/t"}, false},
      {"the last pair wins",
       {"/opt/v/varnel-node", "run", "--env", "VARNEL_NODE_DIR=/d", "--env", "VARNEL_NODE_DIR=/e"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nodeCommand(locations, c.entry), (c.taken ? c.entry : Command{"/opt/v/varnel-node", "run"}));
  }
}

TEST(EnsureNode, AMissingProgramFailsAfterTheFirstProbesAndStartsNothing) {
  FlowFixture f;
  // Every place looked at is named, on the page and in the log.
  f.locations.nodeProgramPlaces = {f.locations.nodeProgram, f.folder.path() / "path" / "varnel-node"};
  std::vector<NodeStage> reports;
  std::variant<std::uint16_t, NodeStage> result;
  const auto before = f.clock.steadyNow();
  f.runMovingTheClock([&] {
    result = ensureNode(f.flow(false), [&](const NodeStage& s) { reports.push_back(s); });
  });
  // The program is looked for after the first 3 s of probes, so a node that already runs is found
  // even if its program file is gone.
  EXPECT_GE(f.clock.steadyNow() - before, std::chrono::seconds(3));
  ASSERT_TRUE(std::holds_alternative<NodeStage>(result));
  const std::string program =
      f.locations.nodeProgram.string() + ", " + (f.folder.path() / "path" / "varnel-node").string();
  EXPECT_EQ(std::get<NodeStage>(result), NodeStage::failed(texts::fileMissing(false, program)));
  // The missing program ends the flow before the "starting" message is reported.
  EXPECT_TRUE(reports.empty());
  EXPECT_NE(appLog(f.locations).find("노드 실행 파일이 없어요: " + program), std::string::npos);
  base::Clock::SteadyTime unused;
  EXPECT_TRUE(f.lastStart.tryBegin(&unused));  // nothing was started
}

// The clock is never moved here: the first probe has to recognise the node, as a sleep between
// probes would not end.
TEST(RequestPairCode, ARunningNodeGivesTheAddressAtOnce) {
  FlowFixture f;
  // The handler captures this by reference, so assigning to it later changes what the running node
  // answers.
  std::string pairAnswer = CannedNode::answer(200, R"({"code":"654321"})");
  CannedNode node([&](const std::string& head) {
    // `N1` here and `n1` in node.json are the same node: the ids match whatever their letter case.
    if (head.starts_with("GET /api/info ")) return CannedNode::answer(200, R"({"nodeID":"N1"})");
    if (head.starts_with("POST /api/admin/pair-code ") &&
        head.find("X-Varnel-Admin: s\r\n") != std::string::npos)
      return pairAnswer;
    return CannedNode::answer(403, "권한이 없어요");
  });
  writeFile(f.locations.dataDir / "run.json", "{\"port\":" + std::to_string(node.port()) + "}");
  writeFile(f.locations.dataDir / "node.json", R"({"id":"n1"})");
  std::vector<NodeStage> reports;
  auto report = [&](const NodeStage& s) { reports.push_back(s); };
  // No secret yet.
  EXPECT_EQ(requestPairCode(f.flow(true), report), NodeStage::failed(texts::noAdminSecret(true)));
  writeFile(f.locations.dataDir / "admin.secret", "wrong");
  EXPECT_EQ(requestPairCode(f.flow(true), report),
            NodeStage::failed(texts::pairCodeStatus(true, 403)));
  // No new node or fixture is needed: the secret is read from its file again for each request.
  writeFile(f.locations.dataDir / "admin.secret", "s");
  const std::string address = "http://127.0.0.1:" + std::to_string(node.port()) + "/#pair=654321";
  EXPECT_EQ(requestPairCode(f.flow(true), report), NodeStage::ready(address, node.port()));
  pairAnswer = CannedNode::answer(200, R"({"code":123456})");
  EXPECT_EQ(requestPairCode(f.flow(false), report), NodeStage::failed(texts::noPairCode(false)));
  EXPECT_TRUE(reports.empty());
  const std::string log = appLog(f.locations);
  EXPECT_NE(log.find("짝짓기 코드를 받지 못했어요 (HTTP 403)"), std::string::npos);
  EXPECT_NE(
      log.find("짝짓기 코드를 받아 노드 화면을 열어요 (포트 " + std::to_string(node.port()) + ")"),
      std::string::npos);
  EXPECT_EQ(log.find("654321"), std::string::npos);  // the code never reaches the log
}

TEST(EnsureNode, AStartHeldBackWaitsAndNamesAnotherInstall) {
  FlowFixture f;
  CannedNode other(
      [](const std::string&) { return CannedNode::answer(200, R"({"nodeID":"someone-else"})"); });
  writeFile(f.locations.dataDir / "run.json", "{\"port\":" + std::to_string(other.port()) + "}");
  // Lets the flow get past the check for a missing program, so that it is the hold that prevents
  // the start. No node.pid is written, so no running process is found first.
  writeFile(f.locations.nodeProgram, "#!/bin/sh\n");
  std::filesystem::permissions(f.locations.nodeProgram, std::filesystem::perms::owner_all);
  f.lastStart.holdFromNow();  // a start moments ago: this flow must not start a second node
  std::vector<NodeStage> reports;
  std::variant<std::uint16_t, NodeStage> result;
  const auto before = f.clock.steadyNow();
  f.runMovingTheClock([&] {
    result = ensureNode(f.flow(false), [&](const NodeStage& s) { reports.push_back(s); });
  });
  // 3 s of first probes and 60 s for a start held back. The other node answers all along, which
  // must not cut the wait short.
  EXPECT_GE(f.clock.steadyNow() - before, std::chrono::seconds(63));
  ASSERT_TRUE(std::holds_alternative<NodeStage>(result));
  EXPECT_EQ(std::get<NodeStage>(result),
            NodeStage::failed(texts::anotherInstall(false, other.port())));
  // "Starting" is reported before spawnNode is asked, so it comes first even though the start is
  // then skipped.
  EXPECT_EQ(reports, (std::vector<NodeStage>{NodeStage::waiting(texts::starting(false)),
                                             NodeStage::waiting(texts::waitingForStart(false))}));
  EXPECT_NE(
      appLog(f.locations).find("포트 " + std::to_string(other.port()) + "에서 다른 노드가 답해요"),
      std::string::npos);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::desktop
