#include "node/core/power/power_actions.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

// A logind that answers from a table and records what it was asked to do.
class TableLogind final : public platform::Logind {
 public:
  bool canSuspend = true, canReboot = false, canPowerOff = true, reachable = true;
  std::vector<platform::LogindAction> performed;
  int abilityAsks = 0;

  base::Result<bool> can(platform::LogindAction action) override {
    if (!reachable) return base::Error::fromErrno("sd_bus_open_system", 2);
    switch (action) {
      case platform::LogindAction::Suspend: return canSuspend;
      case platform::LogindAction::Reboot: return canReboot;
      case platform::LogindAction::PowerOff: return canPowerOff;
    }
    return false;
  }
  base::Result<platform::LogindAbilities> abilities(std::chrono::milliseconds) override {
    ++abilityAsks;
    if (!reachable) return base::Error::fromErrno("sd_bus_open_system", 2);
    return platform::LogindAbilities{.suspend = canSuspend, .reboot = canReboot, .powerOff = canPowerOff};
  }
  base::Result<void> perform(platform::LogindAction action) override {
    if (!reachable) return base::Error::fromMessage("Reboot: org.freedesktop.DBus.Error.AccessDenied");
    performed.push_back(action);
    return {};
  }
  base::Result<base::UniqueFd> inhibit(const std::string&, const std::string&, const std::string&,
                                       const std::string&) override {
    return base::Error::fromErrno("Inhibit", 1);
  }
  base::Result<void> lockSession() override { return {}; }
};

TEST(PowerActions, RawValuesAndPhrases) {
  EXPECT_EQ(powerActionFromRaw("restart"), PowerAction::Restart);
  EXPECT_EQ(powerActionFromRaw("reboot"), std::nullopt);
  std::vector<std::string> names;
  for (auto action : kAllPowerActions) names.emplace_back(rawValue(action));
  EXPECT_EQ(names, (std::vector<std::string>{"sleep", "restart", "shutdown"}));
  EXPECT_EQ(objectPhrase(PowerAction::Restart), "다시 시작을");
}

TEST(PowerActions, AbilitiesAndPerformGoThroughLogind) {
  TableLogind logind;
  EXPECT_EQ(PowerCommands::abilities(logind),
            (wire::WirePower::Abilities{.sleep = true, .restart = false, .shutdown = true}));
  EXPECT_EQ(logind.abilityAsks, 1);  // one question for all three
  EXPECT_EQ(PowerCommands::perform(PowerAction::Shutdown, logind), std::nullopt);
  EXPECT_EQ(logind.performed, std::vector{platform::LogindAction::PowerOff});

  logind.reachable = false;
  EXPECT_EQ(PowerCommands::abilities(logind), wire::WirePower::Abilities::none);
  EXPECT_EQ(PowerCommands::perform(PowerAction::Restart, logind),
            "다시 시작을 하지 못했어요: Reboot: org.freedesktop.DBus.Error.AccessDenied");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
