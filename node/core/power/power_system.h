#pragma once
// PowerSystem: every operation on this PC's power, as one value of closures, so that the
// node's power logic runs against the real PC (PowerSystem::system), an inert stand-in
// (PowerSystem::inert) or a test's own closures.
//
//   auto power = PowerSystem::system(logind, {.spawner = spawner, .program = selfPath});
//   auto lan = power.lan();                      // this PC's wake-capable adapters
//   if (auto failure = power.perform(PowerAction::Sleep)) ...
//
// Thread safety: the closures capture no mutable state and may be called from any thread;
// they block (call them off the actor). The keep-awake control guards itself.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "node/core/power/power_actions.h"
#include "node/core/power/power_checks.h"
#include "node/core/power/power_setup.h"
#include "node/core/power/power_setup_run.h"
#include "node/wire/net/wire_lan.h"
#include "platform/power/keep_awake.h"
#include "platform/power/logind.h"
#include "platform/power/secret_bytes.h"
#include "platform/power/udp_broadcast.h"

namespace varnel::core {

struct PowerSetupSystem {
  bool available = false;
  std::function<PowerSetupReport(const PowerSetupPlan&, std::shared_ptr<platform::SecretBytes>)> run;
  std::function<std::optional<double>()> uptime;
  std::function<bool()> lockScreen;
  // What tells this boot from the next (the same for every start until the PC restarts);
  // nothing where the system gives no such id.
  std::function<std::optional<std::string>()> bootId;

  // Not available: run wipes the password and fails with "이 PC에서는 자동으로 설정할 수
  // 없어요"; no uptime, no boot id; the lock is refused.
  static PowerSetupSystem none();
};

struct PowerSystem {
  std::function<std::vector<wire::WireLAN>()> lan;
  std::function<PowerReadiness(const std::vector<wire::WireLAN>&)> checks;
  // Blocks (a bus round trip, bounded): asked once, by the hub, off the node's start.
  std::function<wire::WirePower::Abilities()> abilities;
  std::function<std::optional<std::string>(PowerAction)> perform;
  std::function<std::optional<std::string>(std::span<const platform::WakeDatagram>)> send;
  std::shared_ptr<platform::KeepAwakeControl> keepAwake;
  PowerSetupSystem setup;

  // This PC: adapters from getifaddrs and sysfs, the checks on "/", logind for the actions,
  // keep-awake and the screen lock (logind is not asked until a closure runs), UDP for wake packets, and
  // the setup through pkexec and `setup.program power-helper`.
  static PowerSystem system(std::shared_ptr<platform::Logind> logind, LinuxPowerSetup setup);
  // Nothing: no adapters, an empty readiness, no abilities, actions and sends answer
  // "확인용 노드예요", keep-awake does nothing, no setup.
  static PowerSystem inert();
};

}  // namespace varnel::core
