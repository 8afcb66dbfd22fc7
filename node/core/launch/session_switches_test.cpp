/*
 * Exercises the life of a typed session switch against expected values: text is parsed into a
 * switch, requested, handed out as due, marked sent, and then settled by a status report or by a
 * timeout. Times are plain seconds passed in by each test, so nothing sleeps and the limits can be
 * probed from both sides. The order of calls matters: a request must be marked sent before check
 * or expire can give an outcome for it. Each test builds its own SessionSwitches, or uses just its
 * static functions, so no state passes between them.
 */
#include "node/core/launch/session_switches.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Kind = SessionSwitches::Kind;
using Outcome = SessionSwitches::Outcome;
using Typed = SessionSwitches::Typed;

// Fills just the two fields these tests compare; the other fields of the report keep their
// defaults.
StatusLineInfo status(std::optional<std::string> modelID, std::optional<std::string> effort) {
  StatusLineInfo info;
  info.modelID = std::move(modelID);
  info.effort = std::move(effort);
  return info;
}

TEST(SessionSwitches, Typed) {
  // A bare command gives a Typed without a value, which differs from nullopt, the answer for text
  // that is no switch at all. Values come back in lower case. Spacing is not treated alike:
  // "/model" accepts several blanks before its value, while "/effort" with two spaces is expected
  // to be refused, as is an unknown level.
  const std::pair<const char*, std::optional<Typed>> cases[] = {
      {"/model", Typed{Kind::Model, std::nullopt}},
      {"/model ", Typed{Kind::Model, std::nullopt}},
      {"  /MODEL   Claude-Opus-4-8  ", Typed{Kind::Model, "claude-opus-4-8"}},
      {"/model Opus Plan", std::nullopt},
      {"/effort HIGH", Typed{Kind::Effort, "high"}},
      {"/effort\nxhigh", Typed{Kind::Effort, "xhigh"}},
      {"/effort  high", std::nullopt},
      {"/effort turbo", std::nullopt},
      {"/models opus", std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SessionSwitches::typed(text), expected);
  }
  EXPECT_EQ(SessionSwitches::command(Kind::Effort, "max"), "/effort max");
}

// Effort is requested first, yet the model is expected first from due, so the order of requests
// does not decide the order of typing.
TEST(SessionSwitches, DueWaitsForIdleAndForTheSwitchInFlight) {
  SessionSwitches switches;
  switches.request(Kind::Effort, "high", std::nullopt);
  switches.request(Kind::Model, "opus", std::nullopt);
  EXPECT_TRUE(switches.due(true).empty());
  EXPECT_EQ(switches.due(false), (std::vector<std::pair<Kind, std::string>>{
                                     {Kind::Model, "opus"}, {Kind::Effort, "high"}}));
  // One switch in flight holds back the other too: the model is still pending here, but due gives
  // nothing until effort settles or the process restarts.
  switches.markSent(Kind::Effort, 5);
  EXPECT_EQ(switches.inFlight(), Kind::Effort);
  EXPECT_TRUE(switches.due(false).empty());
  // A new process: typed again.
  switches.processRestarted();
  EXPECT_EQ(switches.inFlight(), std::nullopt);
  EXPECT_EQ(switches.due(false).size(), 2u);
  // Not typed: expire leaves it alone.
  EXPECT_TRUE(switches.expire(100, std::nullopt).empty());
  EXPECT_EQ(switches.value(Kind::Model), "opus");
  // drop hands back the request it removes, so a second drop of the same kind finds nothing.
  EXPECT_EQ(switches.drop(Kind::Model)->value, "opus");
  EXPECT_FALSE(switches.drop(Kind::Model));
}

TEST(SessionSwitches, ModelSwitchSettlesAfterTheDelay) {
  const base::Uuid client = base::Uuid::random();
  SessionSwitches switches;
  switches.request(Kind::Model, "opus", client);
  switches.markSent(Kind::Model, 100);
  // Sent at 100, so this report comes 0.3 s later. It already names the wanted model but is not
  // believed yet; at 100.5 the same report settles the switch. The short name "opus" is matched by
  // the full id, and the outcome carries the client that asked.
  EXPECT_TRUE(switches.check(status("claude-opus-4-8", std::nullopt), 100.3).empty());
  EXPECT_EQ(switches.check(status("claude-opus-4-8", std::nullopt), 100.5),
            (std::vector<Outcome>{
                {Outcome::Result::Applied, Kind::Model, "opus", std::nullopt, client}}));
  EXPECT_TRUE(switches.pending().empty());
}

TEST(SessionSwitches, ModelSwitchThatDoesNotTakeFailsAfterTheTimeout) {
  SessionSwitches switches;
  switches.request(Kind::Model, "claude-opus-4-8", std::nullopt);
  switches.markSent(Kind::Model, 0);
  // A report of another model is no failure in itself; the switch waits. The limit of 10 s is
  // inclusive: 9.9 gives nothing, 10 gives Failed together with the model still in use.
  EXPECT_TRUE(switches.check(status("claude-sonnet-5", std::nullopt), 5).empty());
  EXPECT_TRUE(switches.expire(9.9, status("claude-sonnet-5", std::nullopt)).empty());
  EXPECT_EQ(switches.expire(10, status("claude-sonnet-5", std::nullopt)),
            (std::vector<Outcome>{{Outcome::Result::Failed, Kind::Model, "claude-opus-4-8",
                                   "claude-sonnet-5", std::nullopt}}));
}

TEST(SessionSwitches, EffortOutcomes) {
  struct Case {
    const char* name;
    const char* value;
    bool viaCheck;
    std::optional<StatusLineInfo> report;
    std::vector<Outcome> expected;
  };
  // Builds the one-element list that a settled effort switch yields; `current` is the level still
  // shown when the switch failed.
  const auto out = [](Outcome::Result r, const char* value, std::optional<std::string> current) {
    return std::vector<Outcome>{{r, Kind::Effort, value, std::move(current), std::nullopt}};
  };
  // The two paths judge alike in most rows, but not for "auto": a report of "low" settles it
  // through check, while at expiry the same report makes it fail. A report that names a model but
  // no effort means Unsupported; one that names neither means Failed.
  const Case cases[] = {
      {"no effort reported", "high", true, status("m", std::nullopt),
       out(Outcome::Result::Unsupported, "high", std::nullopt)},
      {"auto applies on any report", "auto", true, status("m", "low"),
       out(Outcome::Result::Applied, "auto", std::nullopt)},
      {"same level", "high", true, status("m", "high"),
       out(Outcome::Result::Applied, "high", std::nullopt)},
      {"other level keeps waiting", "high", true, status("m", "low"), {}},
      {"expire, auto", "auto", false, status("m", "low"),
       out(Outcome::Result::Failed, "auto", "low")},
      {"expire, no status", "high", false, std::nullopt,
       out(Outcome::Result::Failed, "high", std::nullopt)},
      {"expire, model but no effort", "high", false, status("m", std::nullopt),
       out(Outcome::Result::Unsupported, "high", std::nullopt)},
      {"expire, nothing reported", "high", false, status(std::nullopt, std::nullopt),
       out(Outcome::Result::Failed, "high", std::nullopt)},
      {"expire, shown", "high", false, status("m", "high"),
       out(Outcome::Result::Applied, "high", std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionSwitches switches;
    switches.request(Kind::Effort, c.value, std::nullopt);
    switches.markSent(Kind::Effort, 0);
    // check takes a report and not an optional, so every row with viaCheck set must carry one;
    // dereferencing an empty optional would be undefined behavior.
    EXPECT_EQ(c.viaCheck ? switches.check(*c.report, 0.4) : switches.expire(10, c.report),
              c.expected);
  }
}

// Letter case is ignored, but the rest of a model id must match in full, so the "[1m]" suffix
// makes it another model. The values "opus" and "auto" are not current even when the report shows
// the same word, and without a report nothing is current.
TEST(SessionSwitches, IsCurrent) {
  EXPECT_TRUE(SessionSwitches::isCurrent(Kind::Model, "claude-opus-4-8",
                                         status("Claude-Opus-4-8", std::nullopt)));
  EXPECT_FALSE(SessionSwitches::isCurrent(Kind::Model, "claude-opus-4-8",
                                          status("claude-opus-4-8[1m]", std::nullopt)));
  EXPECT_FALSE(SessionSwitches::isCurrent(Kind::Model, "opus", status("opus", std::nullopt)));
  EXPECT_FALSE(SessionSwitches::isCurrent(Kind::Effort, "auto", status("m", "auto")));
  EXPECT_TRUE(SessionSwitches::isCurrent(Kind::Effort, "high", status("m", "high")));
  EXPECT_FALSE(SessionSwitches::isCurrent(Kind::Effort, "high", std::nullopt));
}

}  // namespace
}  // namespace varnel::core
