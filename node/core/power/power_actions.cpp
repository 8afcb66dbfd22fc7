#include "node/core/power/power_actions.h"

namespace varnel::core {
namespace {

platform::LogindAction logindActionFor(PowerAction action) {
  switch (action) {
    case PowerAction::Sleep: return platform::LogindAction::Suspend;
    case PowerAction::Restart: return platform::LogindAction::Reboot;
    case PowerAction::Shutdown: return platform::LogindAction::PowerOff;
  }
  return platform::LogindAction::Suspend;
}

}  // namespace

std::string_view rawValue(PowerAction action) {
  switch (action) {
    case PowerAction::Sleep: return "sleep";
    case PowerAction::Restart: return "restart";
    case PowerAction::Shutdown: return "shutdown";
  }
  return "sleep";
}

std::optional<PowerAction> powerActionFromRaw(std::string_view raw) {
  for (auto action : kAllPowerActions)
    if (rawValue(action) == raw) return action;
  return std::nullopt;
}

std::string objectPhrase(PowerAction action) {
  switch (action) {
    case PowerAction::Sleep: return "잠자기를";
    case PowerAction::Restart: return "다시 시작을";
    case PowerAction::Shutdown: return "끄기를";
  }
  return "";
}

wire::WirePower::Abilities PowerCommands::abilities(platform::Logind& logind,
                                                     std::chrono::milliseconds bound) {
  auto answers = logind.abilities(bound);
  if (answers.isError()) return wire::WirePower::Abilities::none;
  return {.sleep = answers.value().suspend,
          .restart = answers.value().reboot,
          .shutdown = answers.value().powerOff};
}

std::optional<std::string> PowerCommands::perform(PowerAction action, platform::Logind& logind) {
  auto done = logind.perform(logindActionFor(action));
  if (done.isOk()) return std::nullopt;
  return objectPhrase(action) + " 하지 못했어요: " + done.error().text();
}

}  // namespace varnel::core
