#include "node/core/power/power_system.h"

#include "node/core/power/magic_packet.h"
#include "platform/power/network_adapters.h"
#include "platform/power/uptime.h"

namespace varnel::core {

PowerSetupSystem PowerSetupSystem::none() {
  return {.available = false,
          .run =
              [](const PowerSetupPlan&, std::shared_ptr<platform::SecretBytes> secret) {
                if (secret) secret->wipe();
                return PowerSetupReport::failed("이 PC에서는 자동으로 설정할 수 없어요");
              },
          .uptime = [] { return std::optional<double>(); },
          .lockScreen = [] { return false; },
          .bootId = [] { return std::optional<std::string>(); }};
}

PowerSystem PowerSystem::system(std::shared_ptr<platform::Logind> logind, LinuxPowerSetup setup) {
  return {
      .lan = [] { return LANSelection::select(platform::readNetworkAdapters()); },
      .checks =
          [spawner = setup.spawner](const std::vector<wire::WireLAN>& lan) {
            return PowerChecks::judge(PowerChecks::read({.root = "/", .spawner = spawner.get()}), lan);
          },
      .abilities = [logind] { return PowerCommands::abilities(*logind); },
      .perform = [logind](PowerAction action) { return PowerCommands::perform(action, *logind); },
      .send = [](std::span<const platform::WakeDatagram> datagrams) {
        return platform::UDPBroadcast::send(datagrams);
      },
      .keepAwake = std::make_shared<platform::SystemKeepAwake>(logind),
      .setup = {.available = true,
                .run =
                    [setup](const PowerSetupPlan& plan, std::shared_ptr<platform::SecretBytes> secret) {
                      return setup.run(plan, secret, !plan.dryRun);
                    },
                .uptime = [] { return platform::systemUptime(); },
                .lockScreen = [logind] { return logind->lockSession().isOk(); },
                .bootId = [] { return platform::systemBootId(); }},
  };
}

PowerSystem PowerSystem::inert() {
  return {.lan = [] { return std::vector<wire::WireLAN>{}; },
          .checks = [](const std::vector<wire::WireLAN>&) { return PowerReadiness{}; },
          .abilities = [] { return wire::WirePower::Abilities::none; },
          .perform = [](PowerAction) { return std::optional<std::string>("확인용 노드예요"); },
          .send = [](std::span<const platform::WakeDatagram>) {
            return std::optional<std::string>("확인용 노드예요");
          },
          .keepAwake = std::make_shared<platform::NoKeepAwake>(),
          .setup = PowerSetupSystem::none()};
}

}  // namespace varnel::core
