#include "node/core/power/power_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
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
  using Marker = AutoLoginLock::Marker;
  const std::optional<std::string> noId;
  struct Case {
    const char* name;
    bool setting;
    std::optional<AutoLoginStatus> status;
    std::optional<double> uptime;
    std::optional<std::string> bootId;
    std::optional<Marker> marker;
    bool locks;
  } cases[] = {
      {"30 s after an automatic boot", true, on, 30, noId, std::nullopt, true},
      {"301 s after boot", true, on, 301, noId, std::nullopt, false},
      {"setting off", false, on, 30, noId, std::nullopt, false},
      {"sign-in not automatic", true, off, 30, noId, std::nullopt, false},
      {"no status", true, std::nullopt, 30, noId, std::nullopt, false},
      {"no uptime", true, on, std::nullopt, noId, std::nullopt, false},
      {"an uptime that is not a number", true, on, std::nan(""), noId, std::nullopt, false},
      {"an infinite uptime", true, on, HUGE_VAL, noId, std::nullopt, false},
      {"a negative uptime", true, on, -1, noId, std::nullopt, false},
      {"same boot, restarted after 60 s", true, on, 90, noId, Marker{now.adding(-30)}, false},
      {"an earlier boot's marker", true, on, 30, noId, Marker{now.adding(-3600)}, true},
      // The wall clock set 10 minutes forward by a time sync between the two starts.
      {"same boot id, the clock stepped since", true, on, 90, "b1", Marker{now.adding(-690), "b1"}, false},
      // A clock that starts from the same wrong time at every boot.
      {"another boot id at the same boot time", true, on, 30, "b2", Marker{now.adding(-30), "b1"}, true},
      {"a marker without an id is judged by its time", true, on, 90, "b1", Marker{now.adding(-30)}, false},
      {"no id now: judged by the time", true, on, 30, noId, Marker{now.adding(-3600), "b1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto boot = AutoLoginLock::due(c.setting, c.status, c.uptime, c.bootId, c.marker, now);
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
  const AutoLoginLock::Marker withId{boot, "0b5a2c4e-6d1f-4f0e-9a3b-7c8d9e0f1a2b"};
  AutoLoginLock::remember(withId, folder.path());
  EXPECT_EQ(AutoLoginLock::read(folder.path()), withId);
  AutoLoginLock::remember({boot}, folder.path());
  EXPECT_EQ(AutoLoginLock::read(folder.path()), AutoLoginLock::Marker{boot});
  std::ofstream(folder.path() / AutoLoginLock::kFileName) << R"({"boot":"2027-01-15T08:00:00Z","bootId":7})";
  EXPECT_EQ(AutoLoginLock::read(folder.path()),
            AutoLoginLock::Marker{*base::Date::parseIso8601("2027-01-15T08:00:00Z")});
  std::ofstream(folder.path() / AutoLoginLock::kFileName) << "{nope";
  EXPECT_FALSE(AutoLoginLock::read(folder.path()));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
