/*
 * Checks the logind client from both ends of the bus: the results its calls return, and what a
 * mock logind on a private bus saw of them. Tests that need that bus are skipped, with its reason,
 * when it cannot start; the error cases use a silent socket or a path with no bus instead.
 * SystemKeepAwake is driven through set(), and both its own state and the lock list of
 * systemd-inhibit are checked.
 */
#include "platform/power/logind.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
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
  // Suspend and Reboot are refused for different reasons, "na" and "challenge", yet both must come
  // back as a successful call holding false, not as an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    auto answer = logind->can(c.action);
    ASSERT_TRUE(answer.isOk());
    EXPECT_EQ(answer.value(), c.can);
  }
  auto all = logind->abilities(std::chrono::seconds(10));
  ASSERT_TRUE(all.isOk()) << all.error().text();
  EXPECT_EQ(all.value(), (LogindAbilities{.suspend = false, .reboot = false, .powerOff = true}));
}

// A bus that takes the connection and never answers (a hung dbus-daemon): the questions
// end at their bound, not at the method timeout (25 s) of each.
TEST(Logind, AHungBusCostsTheAbilitiesTheirBoundOnly) {
  test_support::TempFolder folder{"varnel-hung-bus"};
  auto path = folder.path() / "bus";
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(listener.get(), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);  // connections wait in the backlog, unanswered
  auto logind = Logind::atAddress("unix:path=" + path.string());
  auto started = std::chrono::steady_clock::now();
  auto answer = logind->abilities(std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - started;
  // The limit of 5 s leaves a slow machine room above the 300 ms bound, yet stays far below the 25
  // s that one method timeout would take.
  EXPECT_TRUE(answer.isError());
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Logind, ActionsAndTheSessionLockReachLogindWithoutAPrompt) {
  PrivateLogind bus;
  if (!bus.start()) GTEST_SKIP() << bus.why();
  auto logind = Logind::atAddress(bus.address());
  ASSERT_TRUE(logind->perform(LogindAction::PowerOff).isOk());
  ASSERT_TRUE(logind->perform(LogindAction::Suspend).isOk());
  ASSERT_TRUE(logind->lockSession().isOk());
  // The log is written by the mock's own process, so it is polled. "False" is the argument that
  // declines an interactive prompt.
  EXPECT_TRUE(test_support::eventually([&] {
    auto calls = bus.calls();
    return calls.find("PowerOff False") != std::string::npos &&
           calls.find("Suspend False") != std::string::npos &&
           calls.find("LockSession \"auto\"") != std::string::npos;
  })) << bus.calls();
}

TEST(Logind, AnUnreachableBusIsAnError) {
  auto logind = Logind::atAddress("unix:path=/nonexistent/varnel-bus");
  // Creating the client reports nothing; each call opens its own connection and so has to report
  // the failure itself.
  EXPECT_TRUE(logind->can(LogindAction::Suspend).isError());
  EXPECT_TRUE(logind->inhibit("sleep", "w", "y", "block").isError());
}

TEST(SystemKeepAwake, HoldsAnInhibitorThatSystemdInhibitListsAndDropsIt) {
  PrivateLogind bus;
  if (!bus.start()) GTEST_SKIP() << bus.why();
  SystemKeepAwake control(Logind::atAddress(bus.address()));
  // Looks for the lock by a name the test never passes, so it has to come from SystemKeepAwake.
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
  // The list is another process's view and may lag behind isActive(), hence a second wait.
  EXPECT_TRUE(test_support::eventually([&] { return !listed(); }));
}

TEST(SystemKeepAwake, NoKeepAwakeIsNeverActive) {
  NoKeepAwake none;
  none.set(true);
  EXPECT_FALSE(none.isActive());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::platform
