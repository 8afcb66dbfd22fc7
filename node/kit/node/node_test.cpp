#include "node/kit/node/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/async/blocking.h"
#include "base/testing/eventually.h"
#include "platform/instance/state_files.h"
#include "node/kit/testing/test_folder.h"
#include "node/kit/node/test_probe.h"
#include "node/kit/files/file_area.h"
#include "node/kit/net/net_supervisor.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

struct NodeFixture {
  testing::TestFolder folder;
  base::SystemClock clock;
  base::BlockingPool pool{clock};
  std::vector<std::string> errors;
  NodeFolders folders() const {
    return {folder.path() / "data", folder.path() / "settings", folder.path() / "projects"};
  }
  NodeOwner make() {
    return Node::create(folders(), {}, clock, pool,
                        platform::LogLines{[this](platform::LogLevel level, const std::string& message) {
                          if (level == platform::LogLevel::Error) errors.push_back(message);
                        }});
  }
};

TEST(Node, EmptyDataFolderGetsAnIdentityAndNoDevices) {
  NodeFixture f;
  auto node = f.make();
  auto stored = platform::readStateFile(f.folder.path() / "data" / "node.json").value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(platform::NodeIdentity::decode(*stored), node->identity());
  EXPECT_EQ(node->identity().name, platform::NodeIdentity::defaultName());
  EXPECT_TRUE(node->areas().pairing.devices().empty());
  EXPECT_EQ(node->areas().hookToken.size(), 43u);
  EXPECT_TRUE(f.errors.empty());
  // The same folder gives the same node.
  EXPECT_EQ(f.make()->identity(), node->identity());
}

TEST(Node, ForwardedPortsDecideWhetherOtherMachinesReachThisPCsPorts) {
  struct Case {
    std::optional<std::string> file;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {R"({"allowIncoming":true,"ports":[]})", false},
      {R"({"allowIncoming":false,"ports":[]})", true},
      {"{broken", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(none)"));
    NodeFixture f;
    fs::create_directories(f.folder.path() / "data");
    if (c.file) std::ofstream(f.folder.path() / "data" / "ports.json") << *c.file;
    auto node = f.make();
    const auto arguments = node->areas().net->joinArguments();
    EXPECT_EQ(std::find(arguments.begin(), arguments.end(), "--tunnel-port=0") != arguments.end(), c.blocked);
  }
}

// A job on the node's actor that locked the node from a weak handle holds its last share
// once the owner lets go: the node is destroyed off the actor, not inside the job (where its
// destructor would wait on the actor it runs on).
TEST(Node, TheOwnerLettingGoWaitsForAJobHoldingTheNodeAndItEndsOffThatJob) {
  NodeFixture f;
  auto node = f.make();
  base::blocking(node->executor(), node->start(0));
  base::blocking(node->executor(), node->stop());
  std::weak_ptr<Node> weak = node->weak_from_this();
  std::promise<void> ownerLetGo;
  std::promise<void> holding;
  // The job holds the last share when it ends: the node must not be destroyed inside it,
  // on the actor ~Node waits on.
  node->executor().post([weak, letGo = ownerLetGo.get_future().share(), &holding] {
    auto held = weak.lock();
    holding.set_value();
    letGo.wait();
  });
  holding.get_future().wait();
  std::atomic<bool> released = false;
  std::thread owner([&] {
    node.reset();
    released = true;
  });
  EXPECT_FALSE(weak.expired());
  ownerLetGo.set_value();
  owner.join();
  EXPECT_TRUE(released);
  // The owner's release returned only once the node was gone: the pool, the clock and the
  // log (the fixture's) may go now.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(f.errors.empty());
}

TEST(Node, StartStopAndRename) {
  NodeFixture f;
  fs::create_directories(f.folder.path() / "settings" / "inside");
  auto node = f.make();
  base::blocking(node->executor(), node->start(7783));
  EXPECT_EQ(base::blocking(node->executor(), [&] { return NodeProbe::port(*node); }), 7783);
  EXPECT_EQ(base::blocking(node->executor(), node->sessionCounts()), SessionCounts{});
  auto renamed = base::blocking(node->executor(), node->renameNode("  desk  "));
  EXPECT_EQ(renamed.outcome, Node::RenameOutcome::Renamed);
  EXPECT_EQ(node->identity().name, "desk");
  EXPECT_EQ(base::blocking(node->executor(), node->renameNode("a\nb")).outcome,
            Node::RenameOutcome::Invalid);
  EXPECT_EQ(node->identity().name, "desk");
  base::blocking(node->executor(), node->stop());
  EXPECT_FALSE(fs::exists(f.folder.path() / "settings"));
  // A second stop, and a settings folder already gone, are silent.
  base::blocking(node->executor(), node->stop());
}

// A started node's actor held for 1.5 s of the clock answers its probe late, and that is a
// WARN line; once stopped, no probe asks again however far the clock moves.
TEST(Node, LateAnswersOfItsActorAreLoggedUntilItStops) {
  using namespace std::chrono_literals;
  testing::TestFolder folder;
  base::ManualClock clock;
  // The pool's idle workers wait on a clock of their own, so the probe is this clock's
  // only waiter.
  base::SystemClock poolClock;
  base::BlockingPool pool{poolClock};
  std::mutex mutex;
  std::vector<std::string> warnings;
  auto node = Node::create(
      {folder.path() / "data", folder.path() / "settings", folder.path() / "projects"}, {}, clock,
      pool, platform::LogLines{[&](platform::LogLevel level, const std::string& message) {
        std::lock_guard guard(mutex);
        if (level == platform::LogLevel::Warn) warnings.push_back(message);
      }});
  base::blocking(node->executor(), node->start(7783));
  auto warningCount = [&] {
    std::lock_guard guard(mutex);
    return warnings.size();
  };
  // The node's loops (the outside-session scan, the power loop) keep a timer on the actor,
  // so an idle actor waits on this clock too, and the forwarded ports' thread waits for its
  // next sweep: with the actor idle the probe sleeps when there are three waiters; while the
  // test holds the actor, the probe is up when there is the ports' one. Each round moves the
  // clock 2 s, so the first rounds wake none of the loops.
  const auto probeSleeps = [&] { return clock.waitingCount() == 3; };
  const auto probeAwake = [&] { return clock.waitingCount() == 1; };
  // A probe that wakes just as the clock jumps on can read the later time and see no lag; such a round goes again.
  for (int round = 0; round < 20 && warningCount() == 0; ++round) {
    ASSERT_TRUE(test_support::eventually(probeSleeps));  // the probe sleeps
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    node->executor().post([&held, released] {
      held.set_value();
      released.wait();
    });
    held.get_future().wait();
    clock.advance(500ms);                                          // the probe asks
    ASSERT_TRUE(test_support::eventually(probeAwake));  // and waits for the actor
    clock.advance(1500ms);
    release.set_value();
    ASSERT_TRUE(test_support::eventually(probeSleeps));  // answered, asleep again
  }
  ASSERT_EQ(warningCount(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("노드가 1.50초 늦게 답했어요")) << warnings[0];

  // Stop ends the probe thread and the other loops without waiting for them.
  base::blocking(node->executor(), node->stop());
  test_support::eventually([&] { return clock.waitingCount() == 0; });
  EXPECT_EQ(clock.waitingCount(), 0u) << "the probe still sleeps after stop";
  clock.advance(10s);
  node.reset();
  EXPECT_EQ(warningCount(), 1u);
}

// The file service of a node never serves what carries its own or the agent's secrets, even
// below the home folder that is its root: the agent's credentials and session records where
// CLAUDE_CONFIG_DIR puts them, this run's agent settings (each with the hook token), and the
// node's data and state folders. Their neighbours stay served.
TEST(Node, TheFileServiceNeverServesTheNodesOrTheAgentsSecretPlaces) {
  testing::TestFolder folder;
  base::SystemClock clock;
  base::BlockingPool pool{clock};
  const fs::path home = folder.path() / "home";
  const fs::path agent = home / "agent-config";
  const fs::path settings = home / "run-settings";
  const fs::path state = home / ".local" / "state" / "varnel-node";
  Node::Configuration configuration;
  configuration.environment = {{"HOME", home.string()},
                               {"CLAUDE_CONFIG_DIR", agent.string()},
                               {"XDG_STATE_HOME", (home / ".local" / "state").string()}};
  struct Case {
    fs::path file;
    bool served;
  };
  const std::vector<Case> cases = {
      {agent / ".credentials.json", false},
      {agent / "sessions" / "4242.json", false},
      {agent / "sessions", false},
      {settings / "0b6e.json", false},
      {settings, false},
      {home / ".claude" / ".credentials.json", false},
      {home / ".claude" / "sessions" / "77.json", false},
      {home / "data" / "node.json", false},
      {state / "node.log", false},
      {agent / "settings.json", true},
      {agent / "projects" / "p" / "a.jsonl", true},
      {home / ".claude" / "settings.json", true},
      {home / "notes.txt", true},
  };
  for (const Case& c : cases) {
    fs::create_directories(c.file.parent_path());
    if (c.file.filename().string().find('.') != std::string::npos) std::ofstream(c.file) << "x";
    else fs::create_directories(c.file);
  }
  auto node = Node::create({home / "data", settings, agent / "projects"}, configuration, clock, pool,
                           platform::LogLines{[](platform::LogLevel, const std::string&) {}});
  const core::FileService& files = node->areas().files.service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    EXPECT_EQ(files.resolveForReading(c.file.string()).isOk(), c.served);
  }
  const auto entries = files.list(agent.string());
  ASSERT_TRUE(entries.isOk());
  std::vector<std::string> listed;
  for (const auto& entry : entries.value()) listed.push_back(entry.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"projects", "settings.json"}));
}

}  // namespace
}  // namespace varnel::kit
