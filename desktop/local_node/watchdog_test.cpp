#include "desktop/local_node/watchdog.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>

namespace varnel::desktop {
namespace VARNEL_UNITY_ID {

using Kind = WatchdogAction::Kind;
using std::chrono::seconds;

NodeProbe ours(std::uint16_t port = 7780) { return {ProbeKind::Ours, port, "1.0.0"}; }
NodeProbe none(std::uint16_t port = 7780) { return {ProbeKind::None, port, std::nullopt}; }

// One tick of a table: the time since the table's start, what was seen, and the kinds of
// the actions expected (a Spawn row's started result is fed back by the fixture).
struct Tick {
  int at;  // rows skip ticks only where a skipped tick would change nothing
  NodeProbe probe;
  bool alive = false;
  std::vector<Kind> expected = {};
  std::optional<int> startedAt = std::nullopt;  // the last start, seconds since the start
  std::optional<std::int64_t> busy = std::nullopt;
  bool paused = false;
};

struct WatchdogTable {
  base::ManualClock clock;
  const base::Clock::SteadyTime start = clock.steadyNow();
  Watchdog dog{false};
  std::vector<std::string> lines;

  void run(const std::vector<Tick>& ticks) {
    for (const Tick& tick : ticks) {
      SCOPED_TRACE("tick at " + std::to_string(tick.at));
      WatchdogObservation seen{.probe = tick.probe, .paused = tick.paused, .nodeAlive = tick.alive};
      if (tick.startedAt) seen.lastStart = start + seconds(*tick.startedAt);
      if (dog.wantsBusyCount(tick.probe)) seen.busy = tick.busy;
      std::vector<Kind> kinds;
      for (const WatchdogAction& action : dog.step(seen, start + seconds(tick.at))) {
        if (action.kind != Kind::TrayText) kinds.push_back(action.kind);
        if (action.kind == Kind::Log) lines.push_back(action.text);
        if (action.kind == Kind::Spawn)
          for (const auto& line : dog.afterSpawn(SpawnOutcome::Started)) lines.push_back(line.text);
      }
      EXPECT_EQ(kinds, tick.expected);
    }
  }
};

TEST(Watchdog, RestartsAfterGrowingWaitsAndForgetsTheStreakAfterTenMinutesUp) {
  WatchdogTable table;
  table.run({
      {0, ours()},
      // Killed while it answered: first seen off, nothing; 5 s later the first restart.
      {5, none()},
      {10, none(), false, {Kind::Spawn}},
      // It dies again at once: the 30 s after its start are grace.
      {15, none(), false, {}, 10},
      {39, none(), false, {}, 10},
      {40, none(), false, {}, 10},  // grace over, the 30-s wait begins
      {65, none(), false, {}, 10},
      {70, none(), false, {Kind::Spawn}, 10},
      {95, none(), false, {}, 70},
      {100, none(), false, {}, 70},
      {105, none(), false, {}, 70},
      {219, none(), false, {}, 70},
      {220, none(), false, {Kind::Spawn}, 70},  // then 30 s of grace and 120 s
      // Up for 600 s: the next outage waits 5 s again.
      {260, ours(), false, {Kind::Reconnect}},
      {855, ours()},
      {860, ours()},
      {865, none()},
      {870, none(), false, {Kind::Spawn}},
  });
  EXPECT_EQ(table.lines, (std::vector<std::string>{
                             "노드가 꺼져 있어 다시 켰어요 (1번째, 잇따라 1번째)",
                             "노드가 꺼져 있어 다시 켰어요 (2번째, 잇따라 2번째)",
                             "노드가 꺼져 있어 다시 켰어요 (3번째, 잇따라 3번째)",
                             "노드가 꺼져 있어 다시 켰어요 (4번째, 잇따라 1번째)",
                         }));
}

TEST(Watchdog, ASilentLiveNodeIsRecordedAfterThreeMinutesUnlessSessionsWork) {
  WatchdogTable idle;
  idle.run({
      {0, ours(), false, {}, std::nullopt, 0},
      {5, none(), true, {Kind::Log}},  // the waiting line, once
      {10, none(), true},
      {184, none(), true},
      {185, none(), true, {Kind::RecordHang}},
      // The silence counts again from the record; a node that went is started again.
      {190, none(), false},
      {195, none(), false, {Kind::Spawn}},
  });
  EXPECT_EQ(idle.lines.front(), "노드 프로세스는 살아 있는데 답하지 않아요 (180초까지 기다려요)");
  EXPECT_EQ(idle.dog.afterHang(180, "기록 /c/x.txt, 멈추라고 알려 끝났어요"),
            (std::vector<WatchdogAction>{
                {Kind::Log,
                 "노드가 180초 동안 답하지 않아 기록을 남기고 다시 켜요: 기록 /c/x.txt, 멈추라고 "
                 "알려 끝났어요",
                 true, 0}}));

  WatchdogTable busy;
  busy.run({
      {0, ours(), false, {}, std::nullopt, 2},
      {5, none(), true, {Kind::Log}},
      {185, none(), true, {Kind::Log}},  // the busy line once, never a record
      {900, none(), true},
      {905, ours(), false, {Kind::Reconnect}},
  });
  EXPECT_EQ(busy.lines.back(),
            "노드가 180초 넘게 답하지 않지만 작업 중인 세션 2개가 있어 끄지 않고 기다려요");

  // The count goes with the node: a node started after a busy one ended is asked its own at
  // its first answer, and its silence is recorded.
  WatchdogTable replaced;
  replaced.run({
      {0, ours(), false, {}, std::nullopt, 2},
      {5, none(), false},
      {10, none(), false, {Kind::Spawn}},
      {45, ours(), false, {Kind::Reconnect}, 10, 0},
      {50, none(), true, {Kind::Log}},
      {230, none(), true, {Kind::RecordHang}},
  });
}

TEST(Watchdog, QuittingOrAnotherProgramOnThePortStartsAndStopsNothing) {
  WatchdogTable table;
  table.run({
      {0, none(), false, {}, std::nullopt, std::nullopt, true},
      {100, none(), true, {}, std::nullopt, std::nullopt, true},
      {400, none(), true, {}, std::nullopt, std::nullopt, true},
      {500, {ProbeKind::Other, 7780, std::nullopt}},
      {900, {ProbeKind::Other, 7780, std::nullopt}},
      // Quitting ends: the waits begin only now.
      {905, none()},
      {909, none()},
      {910, none(), false, {Kind::Spawn}},
  });
}

TEST(Watchdog, NamesTheEndsOfItsChildrenAndSetsTheTrayOnlyOnAChange) {
  Watchdog dog(true);
  base::ManualClock clock;
  WatchdogObservation seen{
      .exits = {{41, true, SIGKILL}, {42, false, 0}, {43, true, SIGTERM}, {44, false, 3}},
      .probe = ours(7781)};
  EXPECT_EQ(dog.step(seen, clock.steadyNow()),
            (std::vector<WatchdogAction>{
                {Kind::Log, "노드(PID 41)가 끝났어요 (시그널 9 SIGKILL)", true, 0},
                {Kind::Log, "노드(PID 42)가 끝났어요 (종료 코드 0 정상 종료)", false, 0},
                {Kind::Log, "노드(PID 43)가 끝났어요 (시그널 15 SIGTERM)", false, 0},
                {Kind::Log, "노드(PID 44)가 끝났어요 (종료 코드 3)", true, 0},
                {Kind::TrayText, "Background service: running (port 7781)", false, 0},
            }));
  EXPECT_EQ(dog.step({.probe = ours(7781)}, clock.steadyNow()), std::vector<WatchdogAction>{});
  EXPECT_EQ(dog.step({.probe = ours(7782)}, clock.steadyNow()),
            (std::vector<WatchdogAction>{
                {Kind::TrayText, "Background service: running (port 7782)", false, 0}}));
  EXPECT_EQ(trayStatusText(none(), false), "노드: 꺼져 있어요 (곧 다시 켜요)");
  EXPECT_EQ(trayStatusText({ProbeKind::Other, 7780, {}}, false),
            "노드: 포트 7780을(를) 다른 노드가 써요");
  EXPECT_EQ(exitText({1, false, 1}), "종료 코드 1 오류로 끝남");
}

TEST(Watchdog, SpawnResultsCountOnlyStartsAndASkipWaitsAgainFromTheNextTick) {
  WatchdogTable table;
  table.run({{0, none()}});
  auto spawn = table.dog.step({.probe = none()}, table.start + seconds(5));
  ASSERT_EQ(spawn.size(), 1u);
  EXPECT_EQ(
      table.dog.afterSpawn(base::Error::fromErrno("execve", ENOENT)).front().text,
      "노드가 꺼져 있어 다시 켜려 했지만 켜지 못했어요: execve: No such file or directory");
  // Failed: the next wait is the streak's second, 30 s.
  EXPECT_TRUE(table.dog.step({.probe = none()}, table.start + seconds(34)).empty());
  ASSERT_EQ(table.dog.step({.probe = none()}, table.start + seconds(35)).size(), 1u);
  EXPECT_TRUE(table.dog.afterSpawn(SpawnOutcome::Skipped).empty());
  EXPECT_EQ(table.dog.restartCount(), 0u);
  EXPECT_EQ(table.dog.restartStreak(), 2u);
  // Skipped: the wait begins again at the next tick.
  EXPECT_TRUE(table.dog.step({.probe = none()}, table.start + seconds(40)).empty());
  EXPECT_EQ(table.dog.step({.probe = none()}, table.start + seconds(160)).size(), 1u);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::desktop
