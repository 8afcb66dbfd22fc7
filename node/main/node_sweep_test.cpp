#include "node/main/node_sweep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/loopback_client.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Running = NodeSweep::Running;

TEST(NodeSweep, IsInsideNeedsAWholeFolder) {
  struct Case {
    std::string path, folder;
    bool inside;
  };
  const Case cases[] = {
      {"/opt/old/varnel-node", "/opt/old/", true}, {"/opt/old/varnel-node", "/opt", true},
      {"/opt/old/varnel-node", "/op", false},      {"/opt/old/varnel-node", "/", false},
      {"/opt/old/varnel-node", "", false},         {"/opt/old", "/opt/old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.folder);
    EXPECT_EQ(NodeSweep::isInside(c.path, c.folder), c.inside);
  }
  EXPECT_TRUE(NodeSweep::isNode(std::string("/opt/x/varnel-node")));
  EXPECT_FALSE(NodeSweep::isNode(std::string("/opt/x/varnel-node.sh")));
  EXPECT_FALSE(NodeSweep::isNode(std::nullopt));
}

TEST(NodeSweep, PlanStopsNodesOnThePortOrInTheFoldersAndNamesOtherHolders) {
  const std::vector<Running> snapshot = {
      {10, "/opt/new/varnel-node", true},    // a node on the port
      {11, "/opt/old/varnel-node", false},   // a node of an older install
      {12, "/home/u/varnel-node", false},    // another node: left alone
      {13, "/usr/bin/python3", true},        // a program on the port
      {14, std::nullopt, true},              // unreadable: a holder, never stopped
      {15, "/opt/new/varnel-node", true},    // ourselves
  };
  auto plan = NodeSweep::plan(snapshot, {"/opt/old"}, 15);
  EXPECT_EQ(plan.stop, (std::vector<Running>{snapshot[0], snapshot[1]}));
  EXPECT_EQ(plan.portHolders, (std::vector<Running>{snapshot[3], snapshot[4]}));
  EXPECT_EQ(snapshot[4].description(), "경로를 읽지 못한 프로그램 (PID 14)");

  NodeSweep::Outcome outcome;
  outcome.remaining = {snapshot[0], snapshot[1]};
  outcome.portHolders = {snapshot[3]};
  EXPECT_EQ(outcome.blockers(), (std::vector<Running>{snapshot[0], snapshot[3]}));
}

TEST(NodeSweep, RunValueParts) {
  platform::RunValue value{"/opt/v/varnel-node", "run", "--port", "+7781", "--web", "/w"};
  EXPECT_EQ(NodeSweep::program(value), "/opt/v/varnel-node");
  EXPECT_EQ(NodeSweep::folder(value), "/opt/v");
  EXPECT_EQ(NodeSweep::port(value), 7781);
  EXPECT_EQ(NodeSweep::port({"/x", "run", "--port"}), std::nullopt);
  EXPECT_EQ(NodeSweep::folder({"varnel-node"}), std::nullopt);
  EXPECT_EQ(sweepFolders({"/a"}, value), (std::vector<std::string>{"/a", "/opt/v"}));
  EXPECT_EQ(sweepFolders({}, std::nullopt), std::vector<std::string>{});
}

TEST(NodeSweep, ReportLines) {
  Running node{42, "/opt/v/varnel-node", true};
  struct Case {
    platform::StopOutcome outcome;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {platform::StopOutcome::Stopped, "켜 둔 노드 /opt/v/varnel-node (PID 42)를 껐어요."},
      {platform::StopOutcome::Killed,
       "켜 둔 노드 /opt/v/varnel-node (PID 42)가 멈추라는 알림에 답하지 않아 강제로 껐어요."},
      {platform::StopOutcome::Denied, "켜 둔 노드 /opt/v/varnel-node (PID 42)를 끌 권한이 없어요."},
      {platform::StopOutcome::NotRunning, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    EXPECT_EQ(NodeSweep::reportLine(node, {c.outcome, 42}), c.line);
  }
}

TEST(NodeSweep, PortHoldersSeeAListenerOfThisProcessOnlyWhenItIsAnother) {
  std::uint16_t port = 0;
  const int fd = test_support::listenLoopback(port, 0, 1);
  ASSERT_GE(fd, 0);
  // The calling process is never in the list, also when it holds the port itself.
  EXPECT_TRUE(NodeSweep::portHolders(port).empty());
  auto snapshot = NodeSweep::snapshot(port);
  auto self = std::find_if(snapshot.begin(), snapshot.end(),
                           [](const Running& r) { return r.pid == ::getpid(); });
  ASSERT_NE(self, snapshot.end());
  EXPECT_TRUE(self->listensOnPort);
  EXPECT_TRUE(platform::listenerOwnedBy(port, ::getuid()));
  EXPECT_FALSE(platform::listenerOwnedBy(port, ::getuid() + 1));
  ::close(fd);
  EXPECT_FALSE(platform::listenerOwnedBy(port, ::getuid()));
}

}  // namespace
}  // namespace varnel::kit
