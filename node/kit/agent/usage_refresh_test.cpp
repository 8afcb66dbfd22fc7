#include "node/kit/agent/usage_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Ask = UsageRefresh::Ask;

base::Date at(double seconds) { return base::Date::fromSecondsSince1970(7'000'000 + seconds); }

const base::Uuid kWorkspace = *base::Uuid::parse("C0000000-0000-4000-8000-000000000001");
const UsageTiming kTiming;

core::UsageReport sessionReport(std::int64_t percent, base::Date resetsAt) {
  return core::UsageReport{{core::UsageReport::Entry{
      .scope = {.kind = core::UsageReport::Scope::Kind::Session}, .usedPercent = percent,
      .resetsAt = resetsAt}}};
}

TEST(UsageRefresh, AskRespectsTheAgeOfTheLastAskOrCheck) {
  UsageRefresh refresh;
  EXPECT_TRUE(refresh.ask(300, at(0)));
  EXPECT_FALSE(refresh.ask(300, at(10)));
  EXPECT_TRUE(refresh.ask(0, at(10)));
  refresh.checkedAt = at(100);
  EXPECT_FALSE(refresh.ask(300, at(399)));
  EXPECT_TRUE(refresh.ask(300, at(400)));
  EXPECT_EQ(refresh.askedAt, at(400));
}

// A turn ends at T: its refresh is asked at T + 5 s at the earliest, and only when no
// ask or check happened in the 60 s before; until then the turn stays.
TEST(UsageRefresh, RefreshAfterATurn) {
  UsageRefresh refresh;
  EXPECT_EQ(refresh.tick(at(0), kTiming), std::vector<Ask>{Ask{}});  // the first periodic one
  refresh.afterTurn = UsageRefresh::AfterTurn{kWorkspace, at(20)};
  EXPECT_TRUE(refresh.tick(at(24), kTiming).empty());
  EXPECT_TRUE(refresh.tick(at(25), kTiming).empty()) << "asked 25 s ago";
  EXPECT_TRUE(refresh.afterTurn);
  EXPECT_TRUE(refresh.tick(at(59), kTiming).empty());
  EXPECT_EQ(refresh.tick(at(60), kTiming), std::vector<Ask>{Ask{kWorkspace}});
  EXPECT_FALSE(refresh.afterTurn);
  EXPECT_TRUE(refresh.tick(at(61), kTiming).empty());
  EXPECT_EQ(refresh.tick(at(360), kTiming), std::vector<Ask>{Ask{}});
}

// Turns end through the hook handler: a second end before the refresh keeps the first
// time (else a session ending turns every few seconds would never be refreshed after).
TEST(UsageRefresh, EndedTurnsKeepTheFirstTimeUntilRefreshed) {
  const base::Uuid other = *base::Uuid::parse("C0000000-0000-4000-8000-000000000002");
  UsageRefresh refresh;
  refresh.checkedAt = at(-100);
  refresh.turnEnded(kWorkspace, at(0));
  refresh.turnEnded(other, at(3));
  EXPECT_EQ(refresh.afterTurn, (UsageRefresh::AfterTurn{other, at(0)}));
  EXPECT_TRUE(refresh.tick(at(4), kTiming).empty()) << "not settled";
  EXPECT_EQ(refresh.tick(at(5), kTiming), std::vector<Ask>{Ask{other}});
  EXPECT_FALSE(refresh.afterTurn);
  refresh.turnEnded(kWorkspace, at(6));
  EXPECT_EQ(refresh.afterTurn, (UsageRefresh::AfterTurn{kWorkspace, at(6)}));
}

// With no owner connected the periodic refresh waits, and the one after a turn still runs.
TEST(UsageRefresh, WithoutOwnersOnlyTheRefreshAfterATurnRuns) {
  constexpr auto none = UsageRefresh::Owners::None;
  UsageRefresh refresh;
  EXPECT_TRUE(refresh.tick(at(0), kTiming, none).empty());
  EXPECT_EQ(refresh.askedAt, std::nullopt);
  refresh.turnEnded(kWorkspace, at(10));
  EXPECT_TRUE(refresh.tick(at(14), kTiming, none).empty()) << "not settled";
  EXPECT_EQ(refresh.tick(at(15), kTiming, none), std::vector<Ask>{Ask{kWorkspace}});
  EXPECT_FALSE(refresh.afterTurn);
  EXPECT_TRUE(refresh.tick(at(1000), kTiming, none).empty());
  EXPECT_EQ(refresh.tick(at(1000), kTiming), std::vector<Ask>{Ask{}}) << "an owner came";
}

TEST(UsageRefresh, APassedResetRefreshesOnceAtOnce) {
  UsageRefresh refresh;
  refresh.usage = sessionReport(80, at(100));
  refresh.checkedAt = at(0);
  refresh.askedAt = at(0);
  EXPECT_TRUE(refresh.tick(at(99), kTiming).empty());
  EXPECT_EQ(refresh.tick(at(101), kTiming), std::vector<Ask>{Ask{}});
  EXPECT_TRUE(refresh.tick(at(102), kTiming).empty()) << "the ask moved past the reset";
}

TEST(UsageRefresh, ProbedKeepsUsageAndCommands) {
  UsageRefresh refresh;
  core::ClaudeProbe listing;
  listing.slashCommands = {"review"};
  listing.rateLimits = sessionReport(10, at(900));
  EXPECT_TRUE(refresh.probed(listing, kWorkspace, at(5), "UTC"));
  EXPECT_EQ(refresh.usage, listing.rateLimits);
  EXPECT_EQ(refresh.checkedAt, at(5));
  EXPECT_EQ(refresh.plan().session, (core::UsageLimit{10, at(900)}));

  // No commands and no usage: the earlier listing stays, nothing changes.
  EXPECT_FALSE(refresh.probed(core::ClaudeProbe{}, kWorkspace, at(6), "UTC"));
  EXPECT_EQ(refresh.commands.at(kWorkspace), listing);
  EXPECT_EQ(refresh.checkedAt, at(5));

  // The "/usage" text when no structured limits came.
  core::ClaudeProbe text;
  text.resultText = "Current session: 37% used";
  EXPECT_TRUE(refresh.probed(text, std::nullopt, at(7), "UTC"));
  ASSERT_TRUE(refresh.usage);
  ASSERT_FALSE(refresh.usage->entries.empty());
  EXPECT_EQ(refresh.usage->entries[0].usedPercent, 37);
}

TEST(ProbeLane, ProbesRunOneAtATimeInTheOrderAsked) {
  ProbeLane lane;
  std::vector<ProbeLane::Ticket> tickets;
  for (int i = 0; i < 4; ++i) tickets.push_back(lane.take());
  std::mutex mutex;
  std::vector<ProbeLane::Ticket> order;
  std::vector<std::thread> threads;
  // Started last to first: each still runs after the ones asked before it.
  for (auto it = tickets.rbegin(); it != tickets.rend(); ++it) {
    threads.emplace_back([&, ticket = *it] {
      lane.waitTurn(ticket);
      {
        std::lock_guard lock(mutex);
        order.push_back(ticket);
      }
      lane.done(ticket);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(order, tickets);
}

}  // namespace
}  // namespace varnel::kit
