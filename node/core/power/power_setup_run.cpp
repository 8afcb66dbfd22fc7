#include "node/core/power/power_setup_run.h"

#include <vector>

namespace varnel::core {

PowerSetupReport LinuxPowerSetup::run(const PowerSetupPlan& plan,
                                      const std::shared_ptr<platform::SecretBytes>& secret,
                                      bool elevate) const {
  if (spawner == nullptr || program.empty() || program[0] != '/') {
    if (secret) secret->wipe();
    return PowerSetupReport::failed("자동 설정 도우미를 띄우지 못했어요 (오류 2)");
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
