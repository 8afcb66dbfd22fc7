#include "node/core/power/power_setup_run.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace varnel::core {
namespace {

bool isExecutable(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string LinuxPowerSetup::missingText(const std::vector<std::string>& missing) {
  std::string names;
  for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
  std::string packages;
  for (const auto& name : missing) packages += " " + name;  // Debian's packages bear the programs' names
  return "자동 설정에 필요한 프로그램이 이 PC에 없어요: " + names +
         ". 설치한 뒤 다시 해 주세요 (터미널에서 sudo apt-get install" + packages + ")";
}

PowerSetupReport LinuxPowerSetup::run(const PowerSetupPlan& plan,
                                      const std::shared_ptr<platform::SecretBytes>& secret,
                                      bool elevate) const {
  if (spawner == nullptr || program.empty() || program[0] != '/') {
    if (secret) secret->wipe();
    return PowerSetupReport::failed("자동 설정 도우미를 띄우지 못했어요 (오류 2)");
  }
  std::vector<std::string> missing;
  if (elevate && !isExecutable(pkexec)) missing.push_back("pkexec");
  if (!plan.dryRun && std::find(plan.fix.begin(), plan.fix.end(), "wol-nic") != plan.fix.end() &&
      !isExecutable(ethtool))
    missing.push_back("ethtool");
  if (!missing.empty()) {
    if (secret) secret->wipe();
    return PowerSetupReport::failed(missingText(missing));
  }
  platform::HelperCommand command;
  if (elevate) {
    command.program = pkexec;
    command.arguments = {program, "power-helper"};
  } else {
    command.program = program;
    command.arguments = {"power-helper"};
  }
  std::vector<std::string> frames = {plan.header()};
  auto run = platform::HelperChannel::run(*spawner, command, frames, secret);
  switch (run.end) {
    case platform::HelperEnd::StartFailed:
      return PowerSetupReport::failed("자동 설정 도우미를 띄우지 못했어요 (오류 " +
                                      std::to_string(run.error) + ")");
    case platform::HelperEnd::WriteFailed:
      return PowerSetupReport::failed("자동 설정 도우미에게 할 일을 보내지 못했어요");
    case platform::HelperEnd::Finished:
      break;
  }
  if (elevate && run.output.empty()) {
    if (run.status == 126) return PowerSetupReport::canceled();
    if (run.status == 127)
      return PowerSetupReport::failed("관리자 권한을 받지 못해 아무것도 바꾸지 않았어요");
  }
  return PowerSetupOutput::report(run.output);
}

}  // namespace varnel::core
