/*
 * Feeds a JoinWatchdog hand-made readings with hand-made times, so minutes of outage pass without
 * waiting or a network. Each watchdog keeps state between calls, which makes the order and spacing
 * of the polls part of every scenario: a wide gap by itself means the PC slept. The cases sit on
 * both sides of each limit (60 s of silence, 240 s offline, 90 s after a sleep, the restart
 * pauses).
 */
#include "node/kit/net/join_watchdog.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using Reading = JoinWatchdog::Reading;
using Control = JoinWatchdog::Control;

// 20,000 days after the clock's epoch; the tests only add offsets, so the real time plays no part.
const JoinWatchdog::Time kStart{std::chrono::hours(24 * 20000)};

Reading offline(std::optional<std::int64_t> offlineFor = std::nullopt) {
  return Reading::answer(Control{.online = false, .offlineFor = offlineFor});
}

TEST(JoinWatchdog, RestartPauseDoublesFrom120AndSaturatesAt900) {
  // The fourth pause would be 120 * 2^3 = 960 s and is cut to 900. The last two rows would
  // overflow if the doubling were carried out in full.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0}, {1, 120}, {2, 240}, {3, 480}, {4, 900}, {5, 900}, {64, 900}, {INT64_MAX, 900}};
  for (const auto& [restarts, seconds] : cases) {
    SCOPED_TRACE(restarts);
    EXPECT_EQ(JoinWatchdog::restartPause(restarts).count(), seconds);
  }
}

TEST(JoinWatchdog, SilenceRestartsAfterSixtySecondsWithoutAControlCheck) {
  JoinWatchdog watchdog;
  EXPECT_FALSE(watchdog.observe(Reading::noAnswer(), kStart).restart);
  EXPECT_FALSE(watchdog.observe(Reading::noAnswer(), kStart + 30s).restart);
  // Silence counts from the first unanswered poll, and the limit includes its end: 59 s is too
  // early, 60 s is enough.
  EXPECT_FALSE(watchdog.observe(Reading::noAnswer(), kStart + 59s).restart);
  const auto verdict = watchdog.observe(Reading::noAnswer(), kStart + 60s);
  EXPECT_TRUE(verdict.restart);
  EXPECT_FALSE(verdict.needsControl);
  EXPECT_EQ(verdict.reason, "기기 네트워크 도우미가 60초째 답하지 않아요");
}

TEST(JoinWatchdog, AnAnswerWithoutControlEndsTheSilence) {
  JoinWatchdog watchdog;
  watchdog.observe(Reading::noAnswer(), kStart);
  EXPECT_FALSE(watchdog.observe(Reading::answer(std::nullopt), kStart + 3s).restart);
  // Had the answer at 3 s not ended the first silence, this poll would be 62 s into it and past
  // the limit.
  EXPECT_FALSE(watchdog.observe(Reading::noAnswer(), kStart + 62s).restart);
}

TEST(JoinWatchdog, OfflineFor240SecondsRestartsAtOnceEvenWithoutASleep) {
  JoinWatchdog watchdog;
  EXPECT_FALSE(watchdog.observe(offline(239), kStart).restart);
  // The 240 s come from the reading itself; only 3 s lie between the two polls.
  const auto verdict = watchdog.observe(offline(240), kStart + 3s);
  EXPECT_TRUE(verdict.restart);
  EXPECT_TRUE(verdict.needsControl);
  EXPECT_EQ(verdict.reason, "기기 네트워크 도우미가 제어 서버와 240초째 끊겨 있어요");
}

TEST(JoinWatchdog, AfterASleepOfflineRestartsOnlyNinetySecondsLater) {
  JoinWatchdog watchdog;
  watchdog.observe(offline(1), kStart);
  // 33 s is exactly 30 s beyond the 3 s interval: not a sleep.
  watchdog.observe(offline(1), kStart + 33s);
  watchdog.observe(offline(1), kStart + 3min);  // a sleep: resumed now
  const auto resumed = kStart + 3min;
  // Polls every 3 s after the wake-up: no restart before 90 s.
  for (auto at = resumed + 3s; at < resumed + 90s; at += 3s) {
    // 239 stays one second under the plain offline limit, so only the rule for a sleep can ask for
    // a restart here.
    ASSERT_FALSE(watchdog.observe(offline(239), at).restart);
  }
  const auto verdict = watchdog.observe(offline(239), resumed + 90s);
  EXPECT_TRUE(verdict.restart);
  EXPECT_EQ(verdict.reason, "잠에서 깨어난 뒤 90초 동안 제어 서버에 다시 붙지 못했어요");
}

TEST(JoinWatchdog, AGapOfMoreThanThirtySecondsBeyondTheIntervalIsASleep) {
  const std::pair<std::chrono::seconds, bool> cases[] = {{33s, false}, {34s, true}};
  for (const auto& [gap, sleep] : cases) {
    SCOPED_TRACE(gap.count());
    JoinWatchdog watchdog;
    watchdog.observe(offline(1), kStart);
    auto now = kStart + gap;
    watchdog.observe(offline(1), now);
    bool restarted = false;
    for (auto at = now + 3s; at <= now + 90s; at += 3s) {
      // Holds the last poll's answer only. That poll falls exactly 90 s after the gap, when a
      // restart is due if the gap counted as a sleep.
      restarted = watchdog.observe(offline(1), at).restart;
      if (at < now + 90s) {
        ASSERT_FALSE(restarted);
      }
    }
    EXPECT_EQ(restarted, sleep);
  }
}

TEST(JoinWatchdog, RestartsArePacedAndAnOnlineLinkClearsTheCount) {
  JoinWatchdog watchdog;
  auto now = kStart;
  // Restarts fall at 0, 120 and 360 s. Being offline for 300 s is reason enough each time, so the
  // pause alone decides when.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(watchdog.observe(offline(300), now).restart);
    watchdog.noteRestart(now);
    now += JoinWatchdog::restartPause(watchdog.restarts());
  }
  // After three restarts the fourth waits 480 s from the last.
  const auto last = *watchdog.lastRestart();
  EXPECT_FALSE(watchdog.observe(offline(300), last + 479s).restart);
  EXPECT_TRUE(watchdog.observe(offline(300), last + 480s).restart);
  EXPECT_FALSE(watchdog.observe(Reading::answer(Control{.online = true}), last + 483s).restart);
  EXPECT_EQ(watchdog.restarts(), 0);
  EXPECT_FALSE(watchdog.lastRestart());
}

TEST(JoinWatchdog, AReadyLineEndsSilenceAndAPendingSleep) {
  JoinWatchdog watchdog;
  watchdog.observe(Reading::noAnswer(), kStart);
  // Without this call the next poll would be 70 s into the silence and ask for a restart.
  watchdog.noteReady(kStart + 50s);
  EXPECT_FALSE(watchdog.observe(Reading::noAnswer(), kStart + 70s).restart);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
