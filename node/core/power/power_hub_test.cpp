#include "node/core/power/power_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "node/core/power/auto_login_lock.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using wire::WireLAN;

// A keep-awake switch that records what it was given, in order.
class RecordingKeepAwake final : public platform::KeepAwakeControl {
 public:
  void set(bool on) override {
    std::lock_guard lock(mutex_);
    values_.push_back(on);
  }
  bool isActive() const override {
    std::lock_guard lock(mutex_);
    return !values_.empty() && values_.back();
  }
  std::vector<bool> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> values_;
};

TEST(PowerHub, StoresWhatChangedAndSwitchesKeepAwakeInOrder) {
  base::SystemClock clock;
  std::mutex mutex;
  std::vector<WireLAN> adapters = {{.mac = "aa:bb:cc:dd:ee:01", .ip = "192.168.1.5", .prefix = 24, .wired = true}};
  std::atomic<int> checks{0};
  auto keepAwake = std::make_shared<RecordingKeepAwake>();
  auto system = PowerSystem::inert();
  system.lan = [&] {
    std::lock_guard lock(mutex);
    return adapters;
  };
  system.checks = [&](const std::vector<WireLAN>& lan) {
    ++checks;
    return PowerReadiness{.checks = {PowerChecks::wired(lan)}};
  };
  system.keepAwake = keepAwake;
  PowerHub hub(system, clock);

  EXPECT_TRUE(hub.refreshLAN());
  EXPECT_FALSE(hub.refreshLAN());
  EXPECT_TRUE(hub.refreshChecks());
  EXPECT_FALSE(hub.refreshChecks());
  EXPECT_EQ(checks.load(), 2);
  EXPECT_EQ(hub.readiness().checks[0].ok, true);
  {
    std::lock_guard lock(mutex);
    adapters[0].wired = false;
  }
  EXPECT_TRUE(hub.refreshLAN());
  EXPECT_TRUE(hub.refreshChecks());

  EXPECT_TRUE(hub.beginSetup());
  EXPECT_FALSE(hub.beginSetup());
  EXPECT_TRUE(hub.setupRunning());
  hub.endSetup();
  EXPECT_FALSE(hub.setupRunning());

  std::promise<void> switched;
  hub.keepAwake(true, nullptr);
  hub.keepAwake(false, nullptr);
  hub.keepAwake(true, [&] { switched.set_value(); });
  switched.get_future().wait();
  EXPECT_TRUE(hub.awakeNow());
  hub.releaseKeepAwake();  // waits for the switch itself
  EXPECT_EQ(keepAwake->values(), (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(hub.awakeNow());
}

TEST(PowerSystem, TheInertOneDoesNothing) {
  auto inert = PowerSystem::inert();
  EXPECT_TRUE(inert.lan().empty());
  EXPECT_EQ(inert.checks({}), PowerReadiness{});
  EXPECT_EQ(inert.perform(PowerAction::Sleep), "확인용 노드예요");
  EXPECT_FALSE(inert.setup.available);
  auto secret = std::make_shared<platform::SecretBytes>("pw");
  auto report = inert.setup.run({}, secret);
  EXPECT_EQ(report.result.message, "이 PC에서는 자동으로 설정할 수 없어요");
  EXPECT_EQ(secret->count(), 0u);
}

TEST(AutoLoginLock, LocksOncePerBootShortlyAfterAnAutomaticSignIn) {
  const base::Date now = base::Date::fromSecondsSince1970(1'800'000'000);
  const AutoLoginStatus on{.on = true, .account = {WindowsAccount::Kind::Local, "alice", "desk"}};
  AutoLoginStatus off = on;
  off.on = false;
  struct Case {
    const char* name;
    bool setting;
    std::optional<AutoLoginStatus> status;
    std::optional<double> uptime;
    std::optional<base::Date> marker;
    bool locks;
  } cases[] = {
      {"30 s after an automatic boot", true, on, 30, std::nullopt, true},
      {"301 s after boot", true, on, 301, std::nullopt, false},
      {"setting off", false, on, 30, std::nullopt, false},
      {"sign-in not automatic", true, off, 30, std::nullopt, false},
      {"no status", true, std::nullopt, 30, std::nullopt, false},
      {"no uptime", true, on, std::nullopt, std::nullopt, false},
      {"same boot, restarted after 60 s", true, on, 90, now.adding(-30), false},
      {"an earlier boot's marker", true, on, 30, now.adding(-3600), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto boot = AutoLoginLock::due(c.setting, c.status, c.uptime, c.marker, now);
    EXPECT_EQ(boot.has_value(), c.locks);
    if (boot) {
      EXPECT_EQ(*boot, now.adding(-*c.uptime));
    }
  }
}

TEST(AutoLoginLock, TheMarkerRoundTripsAndABrokenOneIsNone) {
  test_support::TempFolder folder;
  EXPECT_FALSE(AutoLoginLock::read(folder.path()));
  auto boot = base::Date::fromSecondsSince1970(1'800'000'000);
  AutoLoginLock::remember(boot, folder.path());
  EXPECT_EQ(AutoLoginLock::read(folder.path()), boot);
  std::ofstream(folder.path() / AutoLoginLock::kFileName) << "{nope";
  EXPECT_FALSE(AutoLoginLock::read(folder.path()));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
