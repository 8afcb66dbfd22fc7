/*
 * Pins down which displays let an interrupt through and how soon a second one may follow. A
 * successful `interrupting` returns a new gate and a refused one returns nothing, so the tests
 * read the outcome from the optional and the accepted time from `last`. Every instant is passed
 * in, which keeps the checks free of clocks and sleeps.
 */
#include "node/core/session/interrupt_gate.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using std::chrono::milliseconds;

TEST(InterruptGate, OnlyWhileThereIsSomethingToInterrupt) {
  const InterruptGate::Instant now{milliseconds(50'000)};
  struct Case {
    const char* name;
    SessionDisplay display;
    bool letThrough;
  };
  const Case cases[] = {
      {"working", SessionDisplay::Working{}, true},
      {"awaiting permission", SessionDisplay::AwaitingPermission{.count = 1}, true},
      {"idle", SessionDisplay::Idle{}, false},
      {"finished", SessionDisplay::Finished{}, false},
      {"exited", SessionDisplay::Exited{.code = 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto gate = InterruptGate::initial().interrupting(c.display, now);
    EXPECT_EQ(gate.has_value(), c.letThrough);
    if (gate) {
      EXPECT_EQ(gate->last, now);
    }
  }
}

TEST(InterruptGate, AtMostOncePerTwoSeconds) {
  const InterruptGate::Instant first{milliseconds(10'000)};
  const auto gate = InterruptGate::initial().interrupting(SessionDisplay::Working{}, first);
  ASSERT_TRUE(gate);
  // Both later attempts go through the returned gate, which remembers 10'000 ms. At 11'900 it
  // refuses and at 12'000 it accepts, so the two-second bound is inclusive.
  EXPECT_FALSE(gate->interrupting(SessionDisplay::Working{}, first + milliseconds(1'900)));
  const auto second = gate->interrupting(SessionDisplay::Working{}, first + milliseconds(2'000));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->last, first + milliseconds(2'000));
}

}  // namespace
}  // namespace varnel::core
