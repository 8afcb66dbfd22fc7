/*
 * Drives the restart watch and the version check as plain values, with hand-fed facts and times,
 * so no agent, screen or real clock takes part. The watch tests walk its cycle: next waits for
 * idleness and names a key, begin opens an attempt, and confirm closes it as a success, a retry or
 * a surrender. State carries over from call to call, so the order and the times of the calls
 * inside a test matter. The last test does the same for the begin and finish pair that guards the
 * version probe, then feeds raw output to the parser.
 */
#include "node/kit/books/update_restart_watch.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Action = UpdateStep::Action;
using Result = UpdateRestartWatch::Judged::Result;
using core::ClaudeUpdate::Blocker;

// Times are offsets from one fixed base, so a test reads as seconds on its own clock: at(60) is 60
// s after at(0).
base::Date at(double seconds) { return base::Date::fromSecondsSince1970(5'000'000 + seconds); }

const ClaudeUpdateTiming kTiming;

// A session ready to restart in all but idle time: it runs 2.1.2 while 2.1.3 is installed, has no
// keystroke on record, and reports the given blocker, or none. The lambda holds its own copy of
// the blocker, so the facts can be returned and copied freely.
UpdateFacts idleOld(std::optional<Blocker> blocker = std::nullopt) {
  UpdateFacts facts;
  facts.runningVersion = "2.1.2";
  facts.installedVersion = "2.1.3";
  facts.blocker = [blocker] { return blocker; };
  return facts;
}

const RestartOutcome kUp{.hasStatusLine = true};
const RestartOutcome kSilent{};
const RestartOutcome kExited{.exited = true};

TEST(UpdateRestartWatch, RestartsAfterSixtySecondsOfContinuousIdleness) {
  UpdateRestartWatch watch;
  EXPECT_EQ(watch.next(idleOld(), at(0), kTiming).action, Action::Wait);
  EXPECT_EQ(watch.next(idleOld(), at(59), kTiming).action, Action::Wait);
  // A blocker on any tick starts the 60 s again.
  EXPECT_EQ(watch.next(idleOld(Blocker::Typing), at(59.5), kTiming).action, Action::Wait);
  EXPECT_FALSE(watch.idleSince);
  // The blocker at 59.5 cleared idleSince, so counting starts again with this call at 60. The
  // restart is then due at 60 + 60 = 120, and the limit itself counts as reached.
  EXPECT_EQ(watch.next(idleOld(), at(60), kTiming).action, Action::Wait);
  const UpdateStep step = watch.next(idleOld(), at(120), kTiming);
  EXPECT_EQ(step, (UpdateStep{.action = Action::Restart, .key = "2.1.3"}));
}

TEST(UpdateRestartWatch, NothingPendingOrAppliedOrInWSL) {
  struct Case {
    const char* name;
    UpdateFacts facts;
    std::optional<std::string> applied;
  };
  UpdateFacts same = idleOld();
  same.runningVersion = "2.1.3";
  UpdateFacts wsl = idleOld();
  wsl.inWSL = true;
  const Case cases[] = {
      {"same version", same, std::nullopt},
      {"already applied", idleOld(), "2.1.3"},
      {"in WSL", wsl, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRestartWatch watch;
    watch.applied = c.applied;
    // The later times lie well past the 60 s of idleness, so Skip here means that nothing is
    // pending, not that the wait is still running.
    for (double t : {0.0, 100.0, 1000.0}) EXPECT_EQ(watch.next(c.facts, at(t), kTiming).action, Action::Skip);
  }
}

TEST(UpdateRestartWatch, TheNoticeAloneNamesAnUpdate) {
  UpdateFacts facts;
  facts.noticeShown = true;
  facts.blocker = [] { return std::nullopt; };
  UpdateRestartWatch watch;
  // This call only starts the idle clock. The one 60 s later gives the restart, with a key that
  // stands in for the versions nobody knows.
  watch.next(facts, at(0), kTiming);
  const UpdateStep step = watch.next(facts, at(60), kTiming);
  EXPECT_EQ(step.action, Action::Restart);
  EXPECT_EQ(step.key, "notice ?");
  EXPECT_TRUE(step.noticeShown);
}

TEST(UpdateRestartWatch, ConfirmedByTheStatusLineThenNoted) {
  UpdateRestartWatch watch;
  watch.begin("2.1.3", at(0));
  EXPECT_EQ(watch.next(idleOld(), at(1), kTiming).action, Action::Confirm);
  // 44 s is still inside the 45 s allowed for a status line, so silence is not yet a failure.
  EXPECT_EQ(watch.confirm(kSilent, at(44), kTiming, "update-x", "u1").result, Result::Waiting);
  EXPECT_EQ(watch.confirm(kUp, at(44.5), kTiming, "update-x", "u1").result, Result::Confirmed);
  EXPECT_EQ(watch.applied, "2.1.3");
  EXPECT_FALSE(watch.attempt);
  EXPECT_TRUE(watch.noteStands("u1"));
  EXPECT_FALSE(watch.noteStands("u2")) << "the user wrote since";
  // The order of these three checks matters: the call with "u2" resets the note, so even the item
  // that matched before no longer finds one.
  EXPECT_FALSE(watch.noteStands("u1")) << "a dropped note never comes back";

  // Confirmed while the chat held no user item: stands until the first one.
  UpdateRestartWatch empty;
  empty.begin("k", at(0));
  empty.confirm(kUp, at(1), kTiming, "update-y", std::nullopt);
  EXPECT_TRUE(empty.noteStands(std::nullopt));
  EXPECT_FALSE(empty.noteStands("first"));
}

TEST(UpdateRestartWatch, FailuresBackOffAndRetryWithTheFailedKey) {
  UpdateRestartWatch watch;
  watch.begin("2.1.3", at(0));
  // Silence for exactly 45 s is a failure already. The first delay is the base of 300 s, counted
  // from this judgement, which puts the retry at 45 + 300 = 345.
  auto first = watch.confirm(kSilent, at(45), kTiming, "n", std::nullopt);
  EXPECT_EQ(first, (UpdateRestartWatch::Judged{Result::Retrying, 300, 1, "2.1.3"}));
  EXPECT_EQ(UpdateTexts::retrying(first.delay, "S"),
            "Claude Code 업데이트를 적용하려고 다시 켰지만 준비되지 않았어요. 300초 뒤에 다시 해 봐요 (S)");

  // The agent ended: retried after the delay, with the key that failed, even though
  // a newer version is installed by now; a keystroke less than `quiet` ago holds it.
  UpdateFacts exited = idleOld();
  exited.exited = true;
  exited.installedVersion = "2.1.4";
  // One second before the retry time of 345.
  EXPECT_EQ(watch.next(exited, at(344), kTiming).action, Action::Wait);
  exited.lastKeystroke = at(300);
  EXPECT_EQ(watch.next(exited, at(345), kTiming).action, Action::Wait);
  // Typing at 300 is 45 s old at 345 and still holds the restart; typing at 285 is exactly 60 s
  // old and no longer does.
  exited.lastKeystroke = at(285);
  EXPECT_EQ(watch.next(exited, at(345), kTiming), (UpdateStep{.action = Action::Restart, .key = "2.1.3"}));

  watch.begin("2.1.3", at(345));
  auto second = watch.confirm(kExited, at(346), kTiming, "n", std::nullopt);
  EXPECT_EQ(second.result, Result::Retrying);
  // The second delay is three times the first, 3 * 300 = 900, so the next attempt is due at 346 +
  // 900 = 1246.
  EXPECT_EQ(second.delay, 900);
  watch.begin("2.1.3", at(1246));
  EXPECT_EQ(watch.confirm(kUp, at(1250), kTiming, "n", std::nullopt).result, Result::Confirmed);
  EXPECT_EQ(watch.applied, "2.1.3");
  // Success clears the two earlier failures, so they do not count against a later update.
  EXPECT_EQ(watch.failures, 0);
}

// Giving up resets the count: a later update of the same session gets its full three
// attempts, not one.
TEST(UpdateRestartWatch, GivingUpResetsTheFailureCount) {
  UpdateRestartWatch watch;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // begin is called directly, without next, so the retry delays play no part in this loop.
    watch.begin("2.1.3", at(attempt * 1000));
    auto judged = watch.confirm(kExited, at(attempt * 1000 + 1), kTiming, "n", std::nullopt);
    if (attempt < 3) {
      EXPECT_EQ(judged.result, Result::Retrying);
    } else {
      // The judgement reports the three failures even though the watch's own count is back at 0 by
      // then, which is why the log text takes its number from here.
      EXPECT_EQ(judged, (UpdateRestartWatch::Judged{Result::GaveUp, 0, 3, "2.1.3"}));
      EXPECT_EQ(UpdateTexts::gaveUp(judged.failures, "S"),
                "Claude Code 업데이트를 적용하려고 다시 켰지만 3번 모두 준비되지 않아 그만둬요 (S)");
    }
  }
  EXPECT_EQ(watch.applied, "2.1.3");
  EXPECT_EQ(watch.failures, 0);
  EXPECT_FALSE(watch.retryAt);
  EXPECT_FALSE(watch.failedKey);
  // The given-up key never restarts again.
  EXPECT_EQ(watch.next(idleOld(), at(9000), kTiming).action, Action::Skip);

  UpdateFacts newer = idleOld();
  newer.installedVersion = "2.1.4";
  watch.begin("2.1.4", at(10000));
  // A count left at 3 would make this first failure of the new key end in GaveUp; Retrying shows
  // that it started from 0.
  EXPECT_EQ(watch.confirm(kExited, at(10001), kTiming, "n", std::nullopt).result, Result::Retrying);
}

TEST(ClaudeVersionCheck, ProbesAndParses) {
  ClaudeVersionCheck check;
  EXPECT_TRUE(check.isDue(at(0), false, kTiming));
  ASSERT_TRUE(check.begin(at(0)));
  EXPECT_FALSE(check.begin(at(1))) << "one probe at a time";
  EXPECT_EQ(check.finish("2.1.3 (Claude Code)"),
            "설치된 Claude Code 버전이 바뀌었어요: ? → 2.1.3 (Claude Code)");
  // finish is given no time, so the interval runs from begin at 0: with the notice shown the next
  // probe is due at 120, without it at 3600.
  EXPECT_FALSE(check.isDue(at(119), true, kTiming));
  EXPECT_TRUE(check.isDue(at(120), true, kTiming));
  EXPECT_FALSE(check.isDue(at(3599), false, kTiming));
  check.begin(at(3600));
  EXPECT_FALSE(check.finish("2.1.3 (Claude Code)")) << "the same version says nothing";
  check.begin(at(7200));
  // A probe without an answer keeps the last known version and still ends the check, so a later
  // one can start.
  EXPECT_FALSE(check.finish(std::nullopt));
  EXPECT_FALSE(check.checking);
  EXPECT_EQ(check.version, "2.1.3 (Claude Code)");

  struct Case {
    const char* output;
    std::optional<std::string> version;
  };
  // Blank lines are skipped, and a carriage return at the end of a line is dropped while the
  // spaces around the version stay: "\r\n\n 2.1.3 \r\nmore" gives " 2.1.3 ".
  const Case cases[] = {
      {"2.1.349 (Claude Code)\n", "2.1.349 (Claude Code)"},
      {"\r\n\n 2.1.3 \r\nmore", " 2.1.3 "},
      {"\x1b[?25l2.1.3\n", std::nullopt},
      {"\n\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(ClaudeVersionCheck::parse(c.output), c.version);
  }
}

}  // namespace
}  // namespace varnel::kit
