#pragma once
// PowerAction and PowerCommands: sleeping, restarting and shutting this PC down through
// logind, and which of the three this PC allows.
//
//   auto abilities = PowerCommands::abilities(*logind);       // once, off the actor
//   if (auto failure = PowerCommands::perform(PowerAction::Restart, *logind)) log(*failure);
//
// Thread safety: pure apart from the logind calls, which block (call off the actor).

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "node/wire/state/wire_power.h"
#include "platform/power/logind.h"

namespace varnel::core {

enum class PowerAction { Sleep, Restart, Shutdown };

inline constexpr std::array<PowerAction, 3> kAllPowerActions = {
    PowerAction::Sleep, PowerAction::Restart, PowerAction::Shutdown};

// "sleep", "restart", "shutdown".
std::string_view rawValue(PowerAction action);
std::optional<PowerAction> powerActionFromRaw(std::string_view raw);
// The action's Korean name with its object particle: "잠자기를", "다시 시작을", "끄기를".
std::string objectPhrase(PowerAction action);

struct PowerCommands {
  // Each action that logind answers "yes" for, asked in one go within `bound`; all false
  // when logind cannot be asked or does not answer in time.
  static wire::WirePower::Abilities abilities(
      platform::Logind& logind, std::chrono::milliseconds bound = std::chrono::seconds(2));
  // Nothing on success, else "<object> 하지 못했어요: <why>".
  static std::optional<std::string> perform(PowerAction action, platform::Logind& logind);
};

}  // namespace varnel::core
