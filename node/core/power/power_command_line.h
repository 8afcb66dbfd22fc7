#pragma once
// PowerCommandLine: `varnel-node power`, for a person at this PC: the readiness of remote
// power-on, and what the setup would change, without a running node and without changing
// anything (changes are made only from the PC's own screen through the node).
//
//   varnel-node power check
//   varnel-node power setup --dry-run [--auto-login | --auto-login-off]
//
// Thread safety: run() blocks (file reads, the unprivileged helper run).

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "node/core/power/power_setup_run.h"

namespace varnel::core {

struct PowerCommandLine {
  struct Failure {
    std::string message;
    bool operator==(const Failure&) const = default;
  };
  struct Sources {
    std::filesystem::path root = "/";   // where sys/ and etc/ are read
    LinuxPowerSetup setup;               // the dry run's helper
  };

  static constexpr const char* kUsage =
      "사용법: varnel-node power check | power setup --dry-run [--auto-login | --auto-login-off]";

  // `arguments` start with "power". A text to print, or a failure for standard error.
  static std::variant<std::string, Failure> run(const std::vector<std::string>& arguments,
                                                const Sources& sources);
};

}  // namespace varnel::core
