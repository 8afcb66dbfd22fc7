// The version, pending-key, blocker and back-off rules of ClaudeUpdate.
#include <gtest/gtest.h>

#include "node/core/agent/claude_update.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using namespace ClaudeUpdate;

TEST(ClaudeUpdateRules, NoticeShownInTheBottomArea) {
  // The notice stands in row 1, above the rule in row 2, so the search starts at row 3 and misses
  // it.
  std::vector<std::string> lines = {"a", "✓ Update installed", "───", "b", "c"};
  EXPECT_FALSE(noticeShown(lines, {2}));
  // Five lines without a rule start the search at index 1, which leaves out the notice in row 0
  // here and takes in row 1 in the next case.
  lines = {"✓ Update installed", "1", "2", "3", "4"};
  EXPECT_FALSE(noticeShown(lines, {}));
  lines = {"0", "✓ Update installed", "2", "3", "4"};
  EXPECT_TRUE(noticeShown(lines, {}));
  EXPECT_TRUE(noticeShown({"Update installed"}, {}));
}

TEST(ClaudeUpdateRules, Versions) {
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(version("2.1.3 (Claude Code)"), (V{2, 1, 3}));
  EXPECT_EQ(version("  2.1.03"), (V{2, 1, 3}));
  // In turn: a non-digit, too few parts, an empty part, too many parts, and two texts without a
  // word.
  for (const char* bad : {"v2.1", "2", "2..1", "1.2.3.4.5", "", "  "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(version(bad));
  }
  EXPECT_TRUE(isNewer("2.10.0", "2.9.9"));
  EXPECT_FALSE(isNewer("2.1", "2.1.0"));
  EXPECT_FALSE(isNewer("x", "1.0"));
  EXPECT_FALSE(isNewer("1.0", "x"));
}

TEST(ClaudeUpdateRules, PendingKey) {
  EXPECT_EQ(pendingKey("2.0.1", "2.0.2", false), "2.0.2");
  EXPECT_EQ(pendingKey("2.0.1", "2.0.02 (Claude Code)", true), "2.0.2");
  // Equal versions outweigh the visible notice; the next two cases fall back on it because one
  // version is absent or unreadable.
  EXPECT_EQ(pendingKey("2.0.2", "2.0.2", true), std::nullopt);
  EXPECT_EQ(pendingKey("2.0.2", std::nullopt, true), "notice ?");
  EXPECT_EQ(pendingKey("junk", "2.0.2", true), "notice 2.0.2");
  EXPECT_EQ(pendingKey("junk", "2.0.2", false), std::nullopt);
}

TEST(ClaudeUpdateRules, BlockersInOrder) {
  Facts idle;
  idle.running = true;
  EXPECT_EQ(blocker(idle, 100, 60), std::nullopt);
  // `running` stays false by default, so this has two reasons at once and must report the earlier
  // one.
  Facts both;
  both.working = true;
  EXPECT_EQ(blocker(both, 100, 60), Blocker::NotRunning);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(Facts&);
    Blocker expected;
  };
  const Case cases[] = {
      {"working",
       [](Facts& f) {
         // Cards are set as well, to show that Working wins over Card.
         f.working = true;
         f.cards = 1;
       },
       Blocker::Working},
      {"agents", [](Facts& f) { f.runningAgents = 1; }, Blocker::Agents},
      {"card", [](Facts& f) { f.cards = 2; }, Blocker::Card},
      {"switching", [](Facts& f) { f.switching = true; }, Blocker::Switching},
      {"unsent", [](Facts& f) { f.unsent = 1; }, Blocker::Unsent},
      {"draft", [](Facts& f) { f.emptyDraft = false; }, Blocker::Draft},
      {"live reply", [](Facts& f) { f.liveReply = true; }, Blocker::LiveReply},
      {"busy", [](Facts& f) { f.recordBusy = true; }, Blocker::Busy},
      {"typing", [](Facts& f) { f.lastInput = 41; }, Blocker::Typing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy of the idle facts, so no reason leaks into the next case.
    Facts facts = idle;
    c.change(facts);
    EXPECT_EQ(blocker(facts, 100, 60), c.expected);
  }
  Facts quiet = idle;
  // Exactly the quiet time has passed (100 - 40 = 60), which no longer blocks; the "typing" case
  // above stops one second short of it.
  quiet.lastInput = 40;
  EXPECT_EQ(blocker(quiet, 100, 60), std::nullopt);
  EXPECT_EQ(rawValue(Blocker::LiveReply), "liveReply");
  EXPECT_EQ(blockerFromRaw("typing"), Blocker::Typing);
  EXPECT_EQ(blockerFromRaw("Typing"), std::nullopt);
}

TEST(ClaudeUpdateRules, Backoff) {
  // Four failures would give 8100 but stop at 24 * 300 = 7200, and a hundred give the same.
  const std::pair<std::int64_t, double> cases[] = {{0, 0},    {-1, 0},   {1, 300},   {2, 900},
                                                   {3, 2700}, {4, 7200}, {100, 7200}};
  for (const auto& [failures, delay] : cases) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(backoff(failures, 300), delay);
  }
}

}  // namespace
}  // namespace varnel::core
