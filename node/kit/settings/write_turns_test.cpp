#include "node/kit/settings/write_turns.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/async/manual_executor.h"
#include "base/async/spawn.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

// Each change takes its turn, notes its start, waits for the test to let it finish (an
// off-actor write in the node), notes its end, and ends its turn.
struct Changes {
  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  WriteTurns turns;
  std::vector<std::string> events;
  base::Waiters<std::string> finish;

  base::Task<void> change(std::string name) {
    auto claiming = turns.take(clock);
    WriteTurns::Turn turn = co_await claiming;
    if (!turn) {
      events.push_back(name + " gave up");
      co_return;
    }
    events.push_back(name + " writes");
    auto waiting = finish.wait(name, clock.steadyNow() + std::chrono::hours(1));
    if (co_await waiting == base::WaitEnd::Cancelled) co_return;
    events.push_back(name + " done");
  }
  base::SpawnHandle start(const std::string& name) {
    return base::spawn(executor, name, [this, name] { return change(name); });
  }
};

TEST(WriteTurns, ChangesRunOneAtATimeInTheOrderAsked) {
  Changes c;
  c.start("a");
  c.start("b");
  c.start("c");
  c.executor.runReady();
  EXPECT_EQ(c.events, (std::vector<std::string>{"a writes"}));
  EXPECT_TRUE(c.turns.busy());
  // A change asked for while others wait does not jump the line.
  EXPECT_FALSE(c.turns.tryTake());
  c.finish.notify("a");
  c.executor.runReady();
  c.start("d");
  c.finish.notify("b");
  c.executor.runReady();
  c.finish.notify("c");
  c.executor.runReady();
  c.finish.notify("d");
  c.executor.runReady();
  EXPECT_EQ(c.events, (std::vector<std::string>{"a writes", "a done", "b writes", "b done",
                                                "c writes", "c done", "d writes", "d done"}));
  EXPECT_FALSE(c.turns.busy());
  EXPECT_TRUE(c.turns.tryTake());
}

TEST(WriteTurns, ACancelledChangeNeverHoldsUpThoseBehindIt) {
  struct Case {
    const char* name;
    const char* cancelled;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      // Cancelled while writing: its turn ends with its task.
      {"holding the turn", "a", {"a writes", "b writes", "b done", "c writes", "c done"}},
      // Cancelled while in line: its place is skipped.
      {"waiting in line", "b", {"a writes", "b gave up", "a done", "c writes", "c done"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Changes c;
    std::map<std::string, base::SpawnHandle> handles;
    for (const char* name : {"a", "b", "c"}) handles.emplace(name, c.start(name));
    c.executor.runReady();
    handles.at(k.cancelled).cancel();
    c.executor.runReady();
    for (const char* name : {"a", "b", "c"}) {
      c.finish.notify(name);
      c.executor.runReady();
    }
    EXPECT_EQ(c.events, k.events);
    EXPECT_FALSE(c.turns.busy());
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
