#include "node/kit/hooks/hook_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "base/async/manual_executor.h"
#include "base/async/serial_executor.h"
#include "base/testing/eventually.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using core::RoutedMessage;

const base::Uuid kRouteA = base::Uuid::parse("11111111-1111-4111-8111-111111111111").value();
const base::Uuid kRouteB = base::Uuid::parse("22222222-2222-4222-8222-222222222222").value();

RoutedMessage hook(const base::Uuid& route, const std::string& prompt) {
  core::HookEnvelope envelope{.sessionID = "s", .event = core::HookEvent::UserPromptSubmit{prompt}};
  return RoutedMessage{route, RoutedMessage::Payload::Hook{envelope}, std::nullopt};
}

RoutedMessage statusLine(const base::Uuid& route, const std::string& json) {
  return RoutedMessage{route, RoutedMessage::Payload::StatusLine{base::WireJSON::parse(json).value()},
                       std::nullopt};
}

// What reached the node, as short names: the prompt of a hook, "status:<n>" of a status line
// whose member "n" says which one it was.
std::string nameOf(const RoutedMessage& message) {
  if (const auto* h = message.payload.as<RoutedMessage::Payload::Hook>())
    return h->envelope.event.as<core::HookEvent::UserPromptSubmit>()->prompt;
  const auto& value = message.payload.as<RoutedMessage::Payload::StatusLine>()->value;
  return "status:" + std::to_string(*value["n"]->integerValue());
}

struct LanesFixture {
  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  std::vector<std::string> delivered;
  std::vector<std::string> done;
  std::function<void()> whileHandling;  // runs inside the node's handling of each message
  std::shared_ptr<HookLanes> lanes = HookLanes::create(
      executor, [this](RoutedMessage m, std::shared_ptr<http::HTTPConnection>) {
        delivered.push_back(nameOf(m));
        if (auto during = std::exchange(whileHandling, nullptr)) during();
        return HookLanes::FollowUp{};
      });
  void push(RoutedMessage m) {
    std::string name = nameOf(m);
    lanes->push(std::move(m), nullptr, [this, name](const HookLanes::FollowUp&) { done.push_back(name); });
  }
};

TEST(HookLanes, OneLaneKeepsItsOrderAndLanesInterleave) {
  LanesFixture f;
  f.push(hook(kRouteA, "a1"));
  f.push(hook(kRouteB, "b1"));
  f.push(hook(kRouteA, "a2"));
  f.push(hook(kRouteB, "b2"));
  EXPECT_EQ(f.lanes->laneCount(), 2u);
  f.executor.runReady();
  EXPECT_EQ(f.delivered, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
  EXPECT_EQ(f.done, f.delivered);
  EXPECT_EQ(f.lanes->laneCount(), 0u);
}

TEST(HookLanes, APushWhileTheLastWorkIsHandledJoinsThatLane) {
  LanesFixture f;
  f.push(hook(kRouteA, "a1"));
  std::size_t lanesMeanwhile = 0;
  f.whileHandling = [&] {
    lanesMeanwhile = f.lanes->laneCount();  // a1 handled; its lane is empty but still there
    f.push(hook(kRouteA, "a2"));
  };
  f.executor.runOne();
  EXPECT_EQ(lanesMeanwhile, 1u);
  EXPECT_EQ(f.lanes->laneCount(), 1u);
  EXPECT_EQ(f.executor.readyCount(), 1u);  // the lane's own next turn, no second drain
  f.executor.runReady();
  EXPECT_EQ(f.delivered, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(f.lanes->laneCount(), 0u);
}

// A lane that reached its bound still queues every push (nothing is dropped) and says it
// is full, by count or by bytes; other lanes have their own room, and a drained lane has
// room again.
TEST(HookLanes, AFullLaneQueuesAllTheSameAndSaysSo) {
  using Room = HookLanes::Room;
  struct Push {
    const base::Uuid* route;
    const char* name;
    std::size_t bytes;
    Room room;
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
  };
  const Case cases[] = {
      {"by count",
       {{&kRouteA, "a1", 1, Room::Free},
        {&kRouteA, "a2", 1, Room::Free},
        {&kRouteA, "a3", 1, Room::Full},
        {&kRouteB, "b1", 1, Room::Free},
        {&kRouteA, "a4", 1, Room::Full}}},
      {"by bytes",
       {{&kRouteA, "a1", 60, Room::Free},
        {&kRouteA, "a2", 41, Room::Full},
        {&kRouteB, "b1", 100, Room::Free},
        {&kRouteB, "b2", 0, Room::Free}}},
      {"one body past the bound", {{&kRouteA, "a1", 101, Room::Full}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    base::ManualExecutor executor{clock};
    std::vector<std::string> delivered;
    std::vector<std::string> done;
    auto lanes = HookLanes::create(
        executor,
        [&](RoutedMessage m, std::shared_ptr<http::HTTPConnection>) {
          delivered.push_back(nameOf(m));
          return HookLanes::FollowUp{};
        },
        HookLanes::Bound{.messages = 2, .bytes = 100});
    std::vector<std::string> pushed;
    for (const Push& p : c.pushes) {
      SCOPED_TRACE(p.name);
      const std::string name = p.name;
      EXPECT_EQ(lanes->push(hook(*p.route, name), nullptr, [&, name](const HookLanes::FollowUp&) { done.push_back(name); },
                            p.bytes),
                p.room);
      pushed.push_back(name);
    }
    executor.runReady();
    std::sort(delivered.begin(), delivered.end());
    std::sort(pushed.begin(), pushed.end());
    EXPECT_EQ(delivered, pushed);
    EXPECT_EQ(done.size(), pushed.size());
    EXPECT_EQ(lanes->push(hook(kRouteA, "again"), nullptr, nullptr, 1), Room::Free);
  }
}

// On a node's own executor: a push that finds the node idle has the message handled (and
// `done` run) before it returns, on the pushing thread; while the node is busy a push only
// queues, and the lane keeps its order.
TEST(HookLanes, AnIdleNodeHandlesAPushAtOnceABusyOneInTurn) {
  base::SystemClock clock;
  base::SerialExecutor node("lanes-test", clock);
  const std::thread::id pusher = std::this_thread::get_id();
  std::vector<std::string> delivered;  // written by the node's jobs only
  std::vector<bool> onPusher;          // the same
  std::atomic<int> done{0};
  auto lanes = HookLanes::create(node, [&](RoutedMessage m, std::shared_ptr<http::HTTPConnection>) {
    delivered.push_back(nameOf(m));
    onPusher.push_back(std::this_thread::get_id() == pusher && node.isCurrent());
    return HookLanes::FollowUp{};
  });
  const auto push = [&](const std::string& prompt) {
    lanes->push(hook(kRouteA, prompt), nullptr, [&](const HookLanes::FollowUp&) { ++done; });
  };

  push("a1");
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(lanes->laneCount(), 0u);

  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  node.post([&] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  push("a2");
  push("a3");
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(lanes->laneCount(), 1u);
  release.set_value();
  ASSERT_TRUE(test_support::eventually([&] { return done.load() == 3; }));
  EXPECT_TRUE(test_support::eventually([&] { return lanes->laneCount() == 0; }));
  EXPECT_EQ(delivered, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(onPusher, (std::vector<bool>{true, false, false}));
}

// What the node leaves for after the answer goes to `done`, which answers first; without a
// `done` (a held request) the lanes run it. Either way before the lane's next message.
TEST(HookLanes, TheHandlersFollowUpGoesToDoneOrRunsWithoutOne) {
  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  std::vector<std::string> log;
  auto lanes = HookLanes::create(executor, [&](RoutedMessage m, std::shared_ptr<http::HTTPConnection>) {
    const std::string name = nameOf(m);
    log.push_back("handled " + name);
    return HookLanes::FollowUp([&log, name] { log.push_back("after " + name); });
  });
  lanes->push(hook(kRouteA, "a1"), nullptr, [&](const HookLanes::FollowUp& after) {
    log.push_back("answered a1");
    after();
  });
  lanes->push(hook(kRouteA, "a2"), nullptr, nullptr);
  executor.runReady();
  EXPECT_EQ(log, (std::vector<std::string>{"handled a1", "answered a1", "after a1", "handled a2",
                                           "after a2"}));
}

TEST(HookLanes, SupersededStatusLinesAreDroppedAndAnswered) {
  const std::string same = R"("session_name":"x","transcript_path":"/t","rate_limits":{"a":1})";
  struct Case {
    const char* name;
    std::vector<RoutedMessage> queued;  // behind a slow hook "first"
    std::vector<std::string> delivered;
  } cases[] = {
      {"three equal keys: the last only",
       {statusLine(kRouteA, "{\"n\":1," + same + "}"), statusLine(kRouteA, "{\"n\":2," + same + "}"),
        statusLine(kRouteA, "{\"n\":3," + same + "}")},
       {"first", "status:3"}},
      {"rate limits differ: both",
       {statusLine(kRouteA, R"({"n":1,"rate_limits":{"a":1}})"),
        statusLine(kRouteA, R"({"n":2,"rate_limits":{"a":2}})")},
       {"first", "status:1", "status:2"}},
      {"absent against present differs",
       {statusLine(kRouteA, R"({"n":1})"), statusLine(kRouteA, R"({"n":2,"session_name":"x"})")},
       {"first", "status:1", "status:2"}},
      {"a hook between keeps its place",
       {statusLine(kRouteA, "{\"n\":1," + same + "}"), hook(kRouteA, "between"),
        statusLine(kRouteA, "{\"n\":2," + same + "}")},
       {"first", "between", "status:2"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LanesFixture f;
    f.push(hook(kRouteA, "first"));
    for (RoutedMessage& m : c.queued) f.push(std::move(m));
    f.executor.runReady();
    EXPECT_EQ(f.delivered, c.delivered);
    // Every message is answered once, delivered or dropped.
    EXPECT_EQ(f.done.size(), c.queued.size() + 1);
  }
}

TEST(HookLanes, DroppingTheLanesDropsWhatIsQueued) {
  LanesFixture f;
  f.push(hook(kRouteA, "a1"));
  f.lanes.reset();
  f.executor.runReady();
  EXPECT_TRUE(f.delivered.empty());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
