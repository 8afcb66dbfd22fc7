/*
 * Runs the mode switch against fake terminals on a manual clock, so no test waits in real time. A
 * screen hands out steps that read and change its own fields; SwitchRun spawns the switch on its
 * executor and stores the result in `end`. Tests advance the clock, change the screen between
 * advances where the case needs it, then compare the end and the number of presses. The steps
 * point at the screen, so it must stay in place while the switch runs.
 */
#include "node/kit/hooks/mode_switch.h"

#include <gtest/gtest.h>

#include "base/async/manual_executor.h"
#include "base/async/spawn.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using core::PermissionMode;

// A screen whose mode line moves to the next mode of `cycle` with every press (the agent's
// Shift-Tab); `recognised` false shows no mode at all (a prompt is open).
struct FakeScreen {
  // The order matters to the press counts below: from Manual, Plan is two presses away, and a
  // press on Plan wraps round to Manual.
  std::vector<PermissionMode> cycle{PermissionMode::Manual, PermissionMode::AcceptEdits,
                                    PermissionMode::Plan};
  std::size_t at = 0;
  bool recognised = true;
  bool gone = false;
  int presses = 0;
  int reads = 0;
  ModeSwitchSteps steps() {
    return {.shown = [this]() -> ModeSwitchSteps::Shown {
              ++reads;
              if (gone) return ModeSwitchSteps::gone();
              if (!recognised) return {false, std::nullopt};
              return {false, cycle[at]};
            },
            .press = [this] {
              ++presses;
              at = (at + 1) % cycle.size();
            }};
  }
};

// A slow terminal: a press shows on the mode line only `delay` after it was sent.
struct SlowScreen {
  base::ManualClock& clock;
  std::chrono::milliseconds delay;
  std::vector<PermissionMode> cycle{PermissionMode::Manual, PermissionMode::AcceptEdits,
                                    PermissionMode::Plan};
  std::size_t at = 0;
  // Times at which sent presses take effect, oldest first. The delay is the same for each press,
  // so the front is the next to land.
  std::vector<base::Clock::SteadyTime> landing;
  int presses = 0;
  // Applies the presses that are due. It runs on each reading, as the mode moves only when someone
  // looks; a press due exactly now counts as landed.
  void settle() {
    while (!landing.empty() && landing.front() <= clock.steadyNow()) {
      landing.erase(landing.begin());
      at = (at + 1) % cycle.size();
    }
  }
  ModeSwitchSteps steps() {
    return {.shown = [this]() -> ModeSwitchSteps::Shown {
              settle();
              return {false, cycle[at]};
            },
            .press = [this] {
              ++presses;
              landing.push_back(clock.steadyNow() + delay);
            }};
  }
};

struct SwitchRun {
  // The clock stands before the executor, which is built from it: members are initialised in
  // declaration order.
  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  std::optional<ModeSwitchEnd> end;
  template <typename Screen>
  base::SpawnHandle start(PermissionMode wanted, Screen& screen) {
    // The lambda captures nothing and takes its values as parameters, which the coroutine keeps in
    // its frame. Captures would belong to the lambda object, which is gone once the spawning
    // statement ends.
    return base::spawn(executor, [](PermissionMode w, ModeSwitchSteps s,
                                    std::optional<ModeSwitchEnd>* out) -> base::Task<void> {
      auto switching = switchPermissionMode(w, std::move(s));
      *out = co_await switching;
    }, wanted, screen.steps(), &end);
  }
};

TEST(ModeSwitch, PressesOneAtATimeUntilTheModeShows) {
  FakeScreen screen;
  SwitchRun run;
  run.start(PermissionMode::Plan, screen);
  run.executor.runReady();
  EXPECT_EQ(screen.presses, 1);  // the next press waits 0.25 s
  run.executor.advance(std::chrono::milliseconds(249));
  EXPECT_EQ(screen.presses, 1);
  run.executor.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(screen.presses, 2);
  // At 500 ms the second press has brought Plan up, so the third try reads it and ends without
  // pressing.
  run.executor.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(run.end, ModeSwitchEnd::Reached);
  EXPECT_EQ(screen.presses, 2);
}

TEST(ModeSwitch, ASlowTerminalGetsOnePressPerModeAndStopsAtTheModeWanted) {
  struct Case {
    const char* name;
    std::size_t from;
    PermissionMode wanted;
    int presses;
  } cases[] = {
      {"accept edits to manual", 1, PermissionMode::Manual, 2},
      {"plan to manual", 2, PermissionMode::Manual, 1},
      {"manual to plan", 0, PermissionMode::Plan, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchRun run;
    // 400 ms is longer than the 250 ms pause, so the first look still sees the old mode. From plan
    // to manual, a second press at that point would land on accept edits.
    SlowScreen screen{run.clock, std::chrono::milliseconds(400)};
    screen.at = c.from;
    run.start(c.wanted, screen);
    for (int i = 0; i < 200 && !run.end; ++i) run.executor.advance(std::chrono::milliseconds(10));
    EXPECT_EQ(run.end, ModeSwitchEnd::Reached);
    EXPECT_EQ(screen.presses, c.presses);
    // Lets a surplus press land before the mode is checked; one still under way would move the
    // screen past the wanted mode.
    run.executor.advance(std::chrono::seconds(2));
    screen.settle();
    EXPECT_EQ(screen.cycle[screen.at], c.wanted);
  }
}

TEST(ModeSwitch, TheModeAlreadyShownSendsNoKey) {
  FakeScreen screen;
  screen.at = 2;
  SwitchRun run;
  run.start(PermissionMode::Plan, screen);
  run.executor.runReady();
  EXPECT_EQ(run.end, ModeSwitchEnd::Reached);
  EXPECT_EQ(screen.presses, 0);
}

// No mode line read (a prompt, card or form is open): Shift-Tab there would choose for the
// person, so nothing is pressed, at the start or once a press made the mode line go.
TEST(ModeSwitch, AScreenWithoutAModeLineGetsNoPress) {
  struct Case {
    const char* name;
    bool goesAfterThePress;
    int presses;
  } cases[] = {{"from the start", false, 0}, {"after a press", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScreen screen;
    screen.recognised = c.goesAfterThePress;
    SwitchRun run;
    run.start(PermissionMode::Plan, screen);
    run.executor.runReady();
    screen.recognised = false;
    // In the second case the looks after the press find no mode for 3 s, and only the next try
    // returns Blocked; 10 s covers that.
    run.executor.advance(std::chrono::seconds(10));
    EXPECT_EQ(run.end, ModeSwitchEnd::Blocked);
    EXPECT_EQ(screen.presses, c.presses);
  }
}

TEST(ModeSwitch, AModeLineThatNeverChangesGetsSixPressesThenGivesUp) {
  FakeScreen screen;
  // With a single mode the press wraps back to it: presses are counted but the line stays the
  // same.
  screen.cycle = {PermissionMode::Manual};
  SwitchRun run;
  run.start(PermissionMode::Plan, screen);
  // Up to 30 s of clock time, beyond the 18 s that six tries of 3 s take.
  for (int i = 0; i < 3000 && !run.end; ++i) run.executor.advance(std::chrono::milliseconds(10));
  EXPECT_EQ(run.end, ModeSwitchEnd::GaveUp);
  EXPECT_EQ(screen.presses, 6);
}

TEST(ModeSwitch, CancellingEndsTheSwitchWithoutMorePresses) {
  FakeScreen screen;
  screen.cycle = {PermissionMode::Manual};
  SwitchRun run;
  auto handle = run.start(PermissionMode::Plan, screen);
  run.executor.runReady();
  // The switch is in its pause after the first press; the cancelled sleep ends it there.
  handle.cancel();
  run.executor.advance(std::chrono::seconds(10));
  EXPECT_EQ(run.end, ModeSwitchEnd::Ended);
  EXPECT_EQ(screen.presses, 1);
}

TEST(ModeSwitch, ASessionThatWentAwayEndsIt) {
  FakeScreen screen;
  SwitchRun run;
  run.start(PermissionMode::Plan, screen);
  run.executor.runReady();
  screen.gone = true;
  run.executor.advance(std::chrono::seconds(1));
  EXPECT_EQ(run.end, ModeSwitchEnd::Ended);
  EXPECT_EQ(screen.presses, 1);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
