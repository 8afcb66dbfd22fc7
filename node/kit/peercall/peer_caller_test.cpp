// The calling side's shared steps on a manual clock: the slice a wait asks for, the tick's drop
// of ended calls, and steps that resume after their caller went.
#include "node/kit/peercall/peer_caller.h"

#include <gtest/gtest.h>

#include "base/async/manual_executor.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

// The parts of a call the map's housekeeping reads.
struct FakeCall {
  base::Uuid caller;
  bool ended = false;
  std::optional<base::Date> endedAt;
  bool delivered = false;
  std::shared_ptr<PeerLink> link;
  bool running() const { return !ended; }
};

class PeerCallerTest : public ::testing::Test {
 protected:
  std::unique_ptr<PeerCaller> make() {
    return std::make_unique<PeerCaller>(PeerCaller::Services{
        .executor = executor,
        .clock = clock,
        .log = {},
        .waits = waits,
        .callSlice = 45s,
        .openReply = 30s,
        .waitCheck = 1s,
        .callerRefusal = {},
        .machine = {},
        // Refuses after a second of the manual clock.
        .open = [](std::string, double) -> base::Task<PeerSession::Opened> {
          co_await base::sleepFor(1s);
          co_return Gateway::Unreachable{"길이 없어요", std::nullopt};
        },
        .nodeName = [] { return std::string("A"); },
        .hosted = {}});
  }
  static base::Date at(double seconds) { return base::Date::fromSecondsSince1970(1'000'000 + seconds); }

  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  base::Waiters<base::Uuid> waits;
};

TEST_F(PeerCallerTest, AWaitAsksForAShorterSliceOnly) {
  auto peer = make();
  struct Case {
    const char* arguments;
    std::chrono::milliseconds slice;
  };
  for (const Case& c : std::vector<Case>{{R"({})", 45s},
                                         {R"({"timeoutSeconds":10})", 10s},
                                         {R"({"timeoutSeconds":2.5})", 2500ms},
                                         {R"({"timeoutSeconds":0})", 1s},
                                         {R"({"timeoutSeconds":-3})", 1s},
                                         {R"({"timeoutSeconds":600})", 45s},
                                         {R"({"timeoutSeconds":"10"})", 45s}}) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(peer->waitSlice(base::WireJSON::parse(c.arguments).value()), c.slice);
  }
}

TEST_F(PeerCallerTest, TheTickDropsEndedCallsInTime) {
  const base::Uuid hosted = base::Uuid::random();
  struct Case {
    const char* name;
    FakeCall call;
    double now;  // seconds after the end
    bool stays;
  };
  for (const Case& c : std::vector<Case>{
           {"running", {.caller = hosted, .ended = false}, 5000, true},
           {"delivered, 599 s", {.caller = hosted, .ended = true, .endedAt = at(0), .delivered = true}, 599, true},
           {"delivered, 600 s", {.caller = hosted, .ended = true, .endedAt = at(0), .delivered = true}, 600, false},
           {"undelivered, 1799 s", {.caller = hosted, .ended = true, .endedAt = at(0)}, 1799, true},
           {"undelivered, 1800 s", {.caller = hosted, .ended = true, .endedAt = at(0)}, 1800, false},
           {"no end time", {.caller = hosted, .ended = true}, 5000, true},
           {"caller gone", {.caller = base::Uuid::random(), .ended = true, .endedAt = at(0)}, 1, false},
           {"caller gone, running", {.caller = base::Uuid::random(), .ended = false}, 1, true},
       }) {
    SCOPED_TRACE(c.name);
    std::map<base::Uuid, std::shared_ptr<FakeCall>> calls{{base::Uuid::random(), std::make_shared<FakeCall>(c.call)}};
    PeerCaller::dropEnded(calls, at(c.now), [&](const base::Uuid& id) { return id == hosted; });
    EXPECT_EQ(calls.size(), c.stays ? 1u : 0u);
  }
}

// Each step suspends; the caller goes meanwhile (the node stopping): the step ends without it.
TEST_F(PeerCallerTest, StepsEndWhenTheCallerWentMeanwhile) {
  using Step = PeerCaller::Connected::Step;
  const auto attempt = [] {
    return PeerCaller::Attempt{.machine = "m1",
                               .feature = "remoteRun",
                               .deadline = {},
                               .settingsBy = PeerCaller::SettingsBy::Deadline,
                               .attach = {},
                               .filed = [] { return true; },
                               .greeted = {},
                               .ended = {}};
  };
  // While it stays, the open's refusal comes back as it is.
  auto peer = make();
  std::optional<PeerCaller::Connected> connected;
  base::spawn(executor, "connect", [&]() -> base::Task<void> {
    auto connecting = peer->connect(attempt());
    connected = co_await connecting;
  });
  executor.runReady();
  executor.advance(1s);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->step, Step::Unreachable);
  EXPECT_EQ(connected->reason, "길이 없어요");

  std::optional<bool> arrived;
  std::optional<bool> waited;
  connected.reset();
  base::spawn(executor, "arrive", [&]() -> base::Task<void> {
    auto arriving = peer->arrive();
    arrived = co_await arriving;
  });
  base::spawn(executor, "wait", [&]() -> base::Task<void> {
    auto waiting = peer->wait(base::Uuid::random(), clock.steadyNow() + 10s, waits.notifiedCount());
    waited = co_await waiting;
  });
  base::spawn(executor, "connect", [&]() -> base::Task<void> {
    auto connecting = peer->connect(attempt());
    connected = co_await connecting;
  });
  // The roots start: the arrival's hop is queued, the wait and the open suspend.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(executor.runOne());
  peer.reset();
  executor.advance(11s);
  ASSERT_TRUE(arrived && waited && connected);
  EXPECT_FALSE(*arrived);
  EXPECT_FALSE(*waited);
  EXPECT_EQ(connected->step, Step::Gone);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
