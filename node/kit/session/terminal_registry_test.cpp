/*
 * Drives the registry through replace, resize, dropVote, dropVotes and input, and reads each
 * outcome from the terminal's own size. The vote rule is checked first by itself through the
 * static smallest, with no registry involved. In the other tests the steps build on the state left
 * by those before, so their order matters.
 */
#include "node/kit/session/terminal_registry.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Size = TerminalRegistry::Size;
using Vote = TerminalRegistry::Vote;

TEST(TerminalRegistry, SmallestTakesVisibleVotesColumnsAndRowsApart) {
  const base::Uuid a = base::Uuid::random(), b = base::Uuid::random(), c = base::Uuid::random();
  struct Case {
    const char* name;
    std::map<base::Uuid, Vote> votes;
    std::optional<Size> expected;
  };
  // In the last case the columns come from a (80 < 120) and the rows from b (30 < 50), a size
  // neither client has. The hidden 40x10 is smaller in both and would win if visibility were not
  // looked at.
  for (const Case& k : std::vector<Case>{
           {"none", {}, std::nullopt},
           {"only hidden", {{a, {80, 24, false}}}, std::nullopt},
           {"one", {{a, {80, 24, true}}}, Size{80, 24}},
           {"minimum of each",
            {{a, {80, 50, true}}, {b, {120, 30, true}}, {c, {40, 10, false}}},
            Size{80, 30}},
       }) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(TerminalRegistry::smallest(&k.votes), k.expected);
  }
  EXPECT_EQ(TerminalRegistry::smallest(nullptr), std::nullopt);
}

TEST(TerminalRegistry, ClientSizesAreClampedBeforeTheyReachTheTerminal) {
  TerminalRegistry registry;
  const base::Uuid id = base::Uuid::random(), client = base::Uuid::random();
  auto terminal = SessionTerminal::create(100, 30);
  registry.replace({{id, {terminal}}});
  struct Case {
    int columns, rows;
    std::optional<bool> visible;
    Size expected;
  };
  // The cases share one registry and one client, so a vote that counts replaces the one before.
  // Both ignored cases expect 90x40 because the third case left it; clamping -3x-1 would have
  // given 20x5.
  for (const Case& k : std::vector<Case>{{5, 2, true, {20, 5}},
                                         {100000, 100000, true, {500, 200}},
                                         {90, 40, std::nullopt, {90, 40}},
                                         {0, 40, std::nullopt, {90, 40}},   // ignored
                                         {-3, -1, true, {90, 40}}}) {     // ignored
    SCOPED_TRACE(std::to_string(k.columns) + "x" + std::to_string(k.rows));
    // True even for the ignored sizes, so the result does not tell whether the size changed.
    EXPECT_TRUE(registry.resize(id, client, k.columns, k.rows, k.visible));
    EXPECT_EQ(terminal->size(), k.expected);
  }
  EXPECT_FALSE(registry.resize(base::Uuid::random(), client, 80, 24, true));
}

TEST(TerminalRegistry, VotesFollowClientsAndANewProcessGetsTheVotedSize) {
  TerminalRegistry registry;
  const base::Uuid id = base::Uuid::random(), ann = base::Uuid::random(),
                   bob = base::Uuid::random();
  auto first = SessionTerminal::create(120, 40);
  registry.replace({{id, {first}}});
  registry.resize(id, ann, 100, 50, true);
  registry.resize(id, bob, 80, 60, true);
  // The 80 columns are Bob's, the 50 rows Ann's.
  EXPECT_EQ(first->size(), (Size{80, 50}));
  // Bob leaves: Ann's vote alone decides.
  registry.dropVotes(bob);
  EXPECT_EQ(first->size(), (Size{100, 50}));
  // A relaunch: the new terminal takes the vote at once; the last vote gone keeps the size.
  auto second = SessionTerminal::create(120, 40);
  // Votes stay under the session's id when its terminal is swapped, so Ann's 100x50 wins over the
  // 120x40 given at creation.
  registry.replace({{id, {second}}});
  EXPECT_EQ(second->size(), (Size{100, 50}));
  registry.dropVote(id, ann);
  EXPECT_EQ(second->size(), (Size{100, 50}));
  // A terminal that leaves the list takes its books with it.
  EXPECT_TRUE(registry.input(id, "x", base::Date::fromSecondsSince1970(5)));
  EXPECT_EQ(registry.lastInput(id), base::Date::fromSecondsSince1970(5));
  registry.replace({});
  EXPECT_FALSE(registry.lookup(id));
  EXPECT_FALSE(registry.lastInput(id));
  EXPECT_FALSE(registry.input(id, "x", base::Date::fromSecondsSince1970(6)));
}

}  // namespace
}  // namespace varnel::kit
