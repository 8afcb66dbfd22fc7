/*
 * Turns the arguments into one text to print or one failure. Both subcommands read the adapters
 * and print the readiness; setup then adds the report of a dry run, whose plan may take its
 * account from that same readiness.
 */
#include "node/core/power/power_command_line.h"

#include <algorithm>

#include "node/core/power/magic_packet.h"
#include "node/core/power/power_checks.h"
#include "platform/power/network_adapters.h"

namespace varnel::core {

std::variant<std::string, PowerCommandLine::Failure> PowerCommandLine::run(
    const std::vector<std::string>& arguments, const Sources& sources) {
  if (arguments.size() < 2 || (arguments[1] != "check" && arguments[1] != "setup"))
    return Failure{kUsage};
  auto has = [&](const char* option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
  };
  bool setup = arguments[1] == "setup";
  // Refused before anything is read, so no path past this point carries a plan that changes
  // settings.
  if (setup && !has("--dry-run"))
    return Failure{"설정을 바꾸는 것은 그 PC 화면의 [자동으로 설정]으로만 해요. 바꿀 것만 보려면 "
                   "--dry-run을 붙여 주세요."};

  auto adapters = platform::readNetworkAdapters(sources.root / "sys/class/net");
  auto lan = LANSelection::select(adapters);
  auto readiness = PowerChecks::judge(
      PowerChecks::read({.root = sources.root, .spawner = sources.setup.spawner.get()}), lan);
  std::string text = PowerChecks::describe(readiness);
  if (!setup) return text;

  PowerSetupPlan plan{.fix = {"wol-nic"}, .dryRun = true};
  // With both options given, --auto-login wins, since the off option is looked at only in its
  // absence.
  if (has("--auto-login")) {
    if (!readiness.autoLogin) return Failure{"자동 로그인을 켤 계정을 찾지 못했어요"};
    plan.autoLogin = PowerSetupPlan::Enable{readiness.autoLogin->account};
  } else if (has("--auto-login-off")) {
    plan.autoLogin = PowerSetupPlan::Disable{};
  }
  // No password and no elevation: a dry run stops before the password is needed.
  auto report = sources.setup.run(plan, nullptr, false);
  return text + "\n\n" + PowerChecks::describe(report);
}

}  // namespace varnel::core
