#include "platform/power/logind.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/eventually.h"
#include "platform/power/keep_awake.h"
#include "platform/power/logind_testing.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

using testing_support::PrivateLogind;

TEST(Logind, AbilitiesAreYesOnly) {
  PrivateLogind bus;
  if (!bus.start(R"({"CanSuspend": "na", "CanReboot": "challenge", "CanPowerOff": "yes"})"))
    GTEST_SKIP() << bus.why();
  auto logind = Logind::atAddress(bus.address());
  struct Case {
    LogindAction action;
    bool can;
  } cases[] = {{LogindAction::Suspend, false}, {LogindAction::Reboot, false},
               {LogindAction::PowerOff, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    auto answer = logind->can(c.action);
    ASSERT_TRUE(answer.isOk());
    EXPECT_EQ(answer.value(), c.can);
  }
}

TEST(Logind, ActionsAndTheSessionLockReachLogindWithoutAPrompt) {
  PrivateLogind bus;
  if (!bus.start()) GTEST_SKIP() << bus.why();
  auto logind = Logind::atAddress(bus.address());
  ASSERT_TRUE(logind->perform(LogindAction::PowerOff).isOk());
  ASSERT_TRUE(logind->perform(LogindAction::Suspend).isOk());
  ASSERT_TRUE(logind->lockSession().isOk());
  EXPECT_TRUE(test_support::eventually([&] {
    auto calls = bus.calls();
    return calls.find("PowerOff False") != std::string::npos &&
           calls.find("Suspend False") != std::string::npos &&
           calls.find("LockSession \"auto\"") != std::string::npos;
  })) << bus.calls();
}

TEST(Logind, AnUnreachableBusIsAnError) {
  auto logind = Logind::atAddress("unix:path=/nonexistent/varnel-bus");
  EXPECT_TRUE(logind->can(LogindAction::Suspend).isError());
  EXPECT_TRUE(logind->inhibit("sleep", "w", "y", "block").isError());
}

TEST(SystemKeepAwake, HoldsAnInhibitorThatSystemdInhibitListsAndDropsIt) {
  PrivateLogind bus;
  if (!bus.start()) GTEST_SKIP() << bus.why();
  SystemKeepAwake control(Logind::atAddress(bus.address()));
  auto listed = [&] {
    return bus.runOnBus("systemd-inhibit --list --no-pager").find("varnel-node") !=
           std::string::npos;
  };
  control.set(false);  // off before ever on: nothing to do
  EXPECT_FALSE(control.isActive());
  control.set(true);
  ASSERT_TRUE(test_support::eventually([&] { return control.isActive(); }));
  EXPECT_TRUE(listed()) << bus.runOnBus("systemd-inhibit --list --no-pager");
  control.set(false);
  ASSERT_TRUE(test_support::eventually([&] { return !control.isActive(); }));
  EXPECT_TRUE(test_support::eventually([&] { return !listed(); }));
}

TEST(SystemKeepAwake, NoKeepAwakeIsNeverActive) {
  NoKeepAwake none;
  none.set(true);
  EXPECT_FALSE(none.isActive());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::platform
