/*
 * Drives ControlWatcher on a hand-moved clock over a fake link and checks what it reports, logs
 * and probes, with times placed exactly on and just past the limits. Most tests take samples by
 * calling step() on their own thread, so they need no waiting. The two that call run() use a
 * sampler thread and move the clock a tick only after it has finished a sample and waits again.
 * The fixture's inputs and counters are atomic and its records are guarded by a mutex, because
 * that thread's callbacks touch them.
 */
#include "net/mesh/control_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "net/reporter.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

struct Reported {
  ControlState state;
  std::string reason;
};

// A watcher on a ManualClock over a link the test sets, recording what it reports.
class WatchFixture {
 public:
  explicit WatchFixture(bool selfHeal = true)
      : watcher_({.link =
                      [this] {
                        ++reads;
                        return MeshHealth{inMapPoll.load(), messages.load()};
                      },
                  .reachable =
                      [this] {
                        ++probes;
                        return answers.load();
                      },
                  .selfHeal = selfHeal,
                  .log =
                      [this](std::string_view line) {
                        std::lock_guard lock(mutex_);
                        logs_.emplace_back(line);
                      },
                  .onChange =
                      [this](const ControlState& state, std::string_view reason) {
                        std::lock_guard lock(mutex_);
                        reports_.push_back({state, std::string(reason)});
                      },
                  .clock = &clock}) {}

  // Moves the clock on and takes one sample.
  ControlWatcher::Step sampleAfter(base::Clock::Duration by) {
    clock.advance(by);
    return watcher_.step(controlNow(clock));
  }
  // A frozen process: the wall clock jumps, the steady one moved only `mono`.
  ControlWatcher::Step sampleAfterSuspend(base::Clock::Duration wall, base::Clock::Duration mono) {
    clock.advance(mono);
    // advance() has already moved the wall clock by mono, so just the rest is added: a 600 s
    // suspend with 5 s of steady time adds 595 s.
    clock.setWall(clock.wallNow() + (wall - mono));
    return watcher_.step(controlNow(clock));
  }
  std::vector<Reported> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::string> logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  ControlWatcher& watcher() { return watcher_; }

  base::ManualClock clock;
  std::atomic<bool> inMapPoll = true;
  // Stays at 0 until a test raises it, so a link left alone goes silent: still open, but offline
  // after 75 s.
  std::atomic<std::int64_t> messages = 0;
  std::atomic<bool> answers = true;
  std::atomic<int> probes = 0;
  std::atomic<int> reads = 0;  // samples taken

 private:
  mutable std::mutex mutex_;
  std::vector<Reported> reports_;
  std::vector<std::string> logs_;
  // Declared last, so it is built after the members its callbacks use and destroyed before them.
  ControlWatcher watcher_;
};

TEST(ControlWatch, SteadyLinkReportsOnlineOnceAndNothingMore) {
  WatchFixture watch;
  EXPECT_EQ(watch.watcher().current(), ControlState{});  // offline before the first sample
  watch.watcher().step(controlNow(watch.clock));
  for (int sample = 1; sample <= 120; ++sample) {
    // 15 s between answers stays well inside the 75 s quiet limit through all 600 s.
    if (sample % 3 == 0) ++watch.messages;  // a node-list answer every 15 s
    EXPECT_FALSE(watch.sampleAfter(5s).restart);
  }
  ASSERT_EQ(watch.reports().size(), 1u);
  EXPECT_TRUE(watch.reports()[0].state.online);
  EXPECT_EQ(watch.reports()[0].reason, "");
  EXPECT_EQ(watch.probes, 0);
}

TEST(ControlWatch, WakeUpNeedsMoreThanIntervalPlusJump) {
  struct Case {
    const char* name;
    base::Clock::Duration gap;
    bool wakeUp;
  };
  // The limit is interval + jump = 5 + 30 = 35 s and the comparison is strict, so 35 s itself is
  // no wake-up.
  for (const Case& c : {Case{"exactly 35 s", 35s, false}, Case{"35 s and a bit", 35s + 1ms, true},
                        Case{"a 10-minute suspend", 600s, true}}) {
    SCOPED_TRACE(c.name);
    WatchFixture watch;
    watch.watcher().step(controlNow(watch.clock));
    // The steady clock moves one normal interval, so the gap shows on the wall clock alone.
    watch.sampleAfterSuspend(c.gap, 5s);
    const auto reports = watch.reports();
    ASSERT_EQ(reports.size(), c.wakeUp ? 2u : 1u);
    if (!c.wakeUp) continue;
    EXPECT_EQ(reports[1].reason, "resumed");
    // Online again only once a new node-list answer proves the link.
    EXPECT_FALSE(reports[1].state.online);
    // Cut to whole seconds, so 35 s and 1 ms gives 35.
    EXPECT_EQ(reports[1].state.slept,
              std::chrono::duration_cast<std::chrono::seconds>(c.gap).count());
    EXPECT_FALSE(reports[1].state.resumedAt.empty());
  }
}

TEST(ControlWatch, TenMinuteSuspendIsReportedAndBackOnlineWithTheNextAnswer) {
  WatchFixture watch;
  watch.watcher().step(controlNow(watch.clock));
  watch.sampleAfterSuspend(600s, 5s);
  auto reports = watch.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].state.slept, 600);
  EXPECT_EQ(reports[1].state.resumedAt, "2026-01-01T00:10:00Z");
  const std::string line = jsonLine(controlEventRecord(reports[1].state, reports[1].reason));
  // No offlineFor: the outage is counted from the wake-up sample itself, so it is 0 here.
  EXPECT_EQ(line, "{\"event\":\"control\",\"online\":false,\"resumed\":true,\"slept\":600}\n");
  ASSERT_FALSE(watch.logs().empty());
  EXPECT_EQ(watch.logs().back(),
            "잠에서 깨어났어요 (10m0s 멈춰 있었어요). 제어 서버와 끊겨 있어요");

  watch.sampleAfter(5s);
  EXPECT_EQ(watch.reports().size(), 2u);  // still waiting for a new answer
  ++watch.messages;
  watch.sampleAfter(5s);
  reports = watch.reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(reports[2].state.online);
  EXPECT_EQ(reports[2].state.slept, 600);  // the latest wake-up stays in the state
  // The reason is empty for this report, so the event leaves slept out although the state has it.
  EXPECT_EQ(jsonLine(controlEventRecord(reports[2].state, reports[2].reason)),
            "{\"event\":\"control\",\"online\":true}\n");
}

TEST(ControlWatch, SilenceOfExactlyQuietIsStillOnline) {
  WatchFixture watch;
  watch.watcher().step(controlNow(watch.clock));
  // The count does not change, so the quiet time runs from the first sample; 15 samples of 5 s
  // reach 75 s, which the limit still allows.
  for (int sample = 1; sample <= 15; ++sample) watch.sampleAfter(5s);  // 75 s unchanged
  EXPECT_EQ(watch.reports().size(), 1u);
  watch.sampleAfter(5s);  // 80 s
  const auto reports = watch.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[1].state.online);
  // Offline time starts at the sample that finds the silence, not at the last answer.
  EXPECT_EQ(reports[1].state.offlineFor, 0);
  EXPECT_EQ(jsonLine(controlEventRecord(reports[1].state, "")),
            "{\"event\":\"control\",\"online\":false}\n");
}

TEST(ControlWatch, StalledAfterExactlyStallAfterAndRestartsOnlyWhenTheServerAnswers) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "server answers" : "server unreachable");
    WatchFixture watch;
    watch.answers = answers;
    watch.watcher().step(controlNow(watch.clock));
    watch.inMapPoll = false;
    watch.sampleAfter(5s);  // offline from here
    // 29 samples bring the outage to 145 s, one sample short of the limit.
    for (int sample = 1; sample < 30; ++sample) EXPECT_FALSE(watch.sampleAfter(5s).restart);
    EXPECT_EQ(watch.probes, 0);
    const auto stalled = watch.sampleAfter(5s);  // offline for exactly 150 s
    EXPECT_EQ(watch.probes, 1);
    EXPECT_EQ(watch.watcher().current().offlineFor, 150);
    if (answers) {
      EXPECT_TRUE(stalled.restart);
      EXPECT_EQ(stalled.reason, "제어 서버와 150초째 끊겨 있는데 제어 서버는 답해요");
      continue;
    }
    EXPECT_FALSE(stalled.restart);
    // Probed again at most every 30 s, each unanswered probe logged once.
    for (int sample = 1; sample <= 12; ++sample) watch.sampleAfter(5s);
    // The 60 s more bring probes at 180 s and 210 s, after the one at 150 s.
    EXPECT_EQ(watch.probes, 3);
    const auto logs = watch.logs();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0],
              "제어 서버와 150초째 끊겨 있는데 제어 서버에 닿지 않아요. 인터넷 연결을 기다려요");
    EXPECT_EQ(logs[2],
              "제어 서버와 210초째 끊겨 있는데 제어 서버에 닿지 않아요. 인터넷 연결을 기다려요");
  }
}

TEST(ControlWatch, AfterAWakeUpTheProbeComesSooner) {
  struct Case {
    const char* name;
    bool inMapPoll;
    int probeAfterSeconds;
  };
  for (const Case& c : {Case{"link closed", false, 30}, Case{"link open but silent", true, 65}}) {
    SCOPED_TRACE(c.name);
    WatchFixture watch;
    // In the first case the link is closed before the suspend too; its 30 s still count from the
    // wake-up.
    watch.inMapPoll = c.inMapPoll;
    watch.watcher().step(controlNow(watch.clock));
    watch.sampleAfterSuspend(600s, 5s);
    int seconds = 0;
    // No new answer comes, so the link stays offline. The 200 s bound ends the loop if no probe is
    // made.
    while (watch.probes == 0 && seconds < 200) {
      watch.sampleAfter(5s);
      seconds += 5;
    }
    EXPECT_EQ(seconds, c.probeAfterSeconds);
  }
}

TEST(ControlWatch, RunSamplesOnTheClockAndEndsWithTheRestartError) {
  WatchFixture watch;
  // Closed from the first sample at 0 s, so the 31st sample, at 150 s, asks for the restart,
  // within the 40 ticks allowed.
  watch.inMapPoll = false;
  std::optional<std::string> ended;
  std::atomic<bool> done = false;
  std::thread sampler([&] {
    ended = watch.watcher().run();
    done = true;
  });
  // Moves the clock a tick at a time, each once the sampler has taken the last sample and
  // waits for the next.
  for (int tick = 0; tick < 40 && !done; ++tick) {
    // Moving the clock on while a sample is still running could make run() skip ticks, and reads
    // would no longer match the tick count.
    ASSERT_TRUE(test_support::eventually(
        [&] { return done || (watch.reads == tick + 1 && watch.clock.waitingCount() > 0); }));
    if (!done) watch.clock.advance(5s);
  }
  ASSERT_TRUE(test_support::eventually([&] { return done.load(); }));
  // The join comes before ended is read, as it is a plain optional written by the sampler.
  sampler.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(
      *ended,
      "제어 서버와 오래 끊겨 있어 다시 붙어요: 제어 서버와 150초째 끊겨 있는데 제어 서버는 답해요");
  EXPECT_EQ(watch.logs().back(), "제어 서버와 150초째 끊겨 있는데 제어 서버는 답해요. 다시 붙어요");
}

TEST(ControlWatch, RunWithoutSelfHealKeepsProbingUntilStopped) {
  WatchFixture watch(/*selfHeal=*/false);
  // The server answers, so each probe asks for a restart; without selfHeal run() ignores that and
  // goes on to the probes at 150, 180 and 210 s.
  watch.inMapPoll = false;
  std::atomic<bool> done = false;
  std::thread sampler([&] {
    EXPECT_FALSE(watch.watcher().run().has_value());
    done = true;
  });
  for (int tick = 0; watch.probes < 3; ++tick) {
    ASSERT_TRUE(test_support::eventually(
        [&] { return watch.reads == tick + 1 && watch.clock.waitingCount() > 0; }));
    watch.clock.advance(5s);
  }
  // The clock stands still from here, so it takes stop() to wake the waiting sampler.
  ASSERT_TRUE(test_support::eventually([&] { return watch.clock.waitingCount() > 0; }));
  EXPECT_FALSE(done);
  watch.watcher().stop();
  ASSERT_TRUE(test_support::eventually([&] { return done.load(); }));
  sampler.join();
}

TEST(ControlWatch, SpokenDurations) {
  EXPECT_EQ(spokenDuration(0s), "0s");
  EXPECT_EQ(spokenDuration(45s), "45s");
  // Zero units below the largest one are kept: 600 s is 10m0s, not 10m.
  EXPECT_EQ(spokenDuration(600s), "10m0s");
  EXPECT_EQ(spokenDuration(3723s), "1h2m3s");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
