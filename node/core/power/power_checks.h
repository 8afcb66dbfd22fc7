#pragma once
// PowerChecks: whether this PC is ready to be woken and used from afar, read without
// changing anything and without privilege, as short verdicts for the clients
// (PowerReadiness), the items the setup can fix and the state of automatic sign-in.
//
// On Linux there are three checks:
//   "wol-nic"     the wired adapter may wake the PC: its sysfs power/wakeup says whether the
//                 device may wake the PC at all; whether it answers a magic packet needs
//                 ethtool's admin-only query, so it is read only when running as root and
//                 is otherwise unknown (and fixable);
//   "auto-login"  the login screen (gdm3, lightdm, sddm) signs this account in by itself;
//   "wired"       a wired adapter is among the LAN interfaces.
// Windows' fast startup has no Linux counterpart, so there is no "fast-startup" check.
//
//   auto facts = PowerChecks::read({.root = "/"});        // sysfs, /etc, the account
//   PowerReadiness readiness = PowerChecks::judge(facts, lan);
//
// Thread safety: judge() and describe() are pure; read() does blocking file reads (and runs
// ethtool as root, up to 10 s).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "node/core/power/power_setup.h"
#include "node/wire/net/wire_lan.h"
#include "node/wire/state/wire_power.h"

namespace varnel::platform {
class ProcessSpawner;
}

namespace varnel::core {

struct AutoLoginStatus {
  bool on = false;  // the login screen signs this very account in
  WindowsAccount account;
  std::optional<std::string> blocked;  // why it cannot be used on this PC
  bool operator==(const AutoLoginStatus&) const = default;
};

struct PowerReadiness {
  std::vector<wire::WirePower::Check> checks;
  std::vector<std::string> fixable;
  std::optional<AutoLoginStatus> autoLogin;
  bool operator==(const PowerReadiness&) const = default;
};

struct PowerChecks {
  // One wired physical adapter as sysfs (and, as root, ethtool) report it.
  struct Adapter {
    std::string name;
    std::string mac;       // as sysfs writes it ("aa:bb:...")
    std::string wakeup;    // power/wakeup of its device: "enabled", "disabled" or ""
    std::string wakeOn;    // ethtool's "Wake-on" letters ("g", "d", "pumbg"...), "" unknown
    bool up = false;
    bool operator==(const Adapter&) const = default;
  };
  struct Facts {
    std::vector<Adapter> adapters;
    std::optional<WindowsAccount> account;   // the signed-in account
    std::optional<std::string> displayManager;  // "gdm3", "lightdm", "sddm"; none found
    std::optional<std::string> autoLoginUser;   // who it signs in, if anyone
    bool operator==(const Facts&) const = default;
  };
  struct Sources {
    std::filesystem::path root = "/";            // where etc/ and sys/ are read
    std::optional<std::string> user;             // the account (default: this process's)
    std::string ethtool = "/usr/sbin/ethtool";   // run only as root
    platform::ProcessSpawner* spawner = nullptr; // for ethtool; none: not run
  };

  static Facts read(const Sources& sources);
  static PowerReadiness judge(const Facts& facts, const std::vector<wire::WireLAN>& lan);
  static wire::WirePower::Check wired(const std::vector<wire::WireLAN>& lan);

  // The readiness as the command line prints it ("준비 점검:" and one line a check...).
  static std::string describe(const PowerReadiness& readiness);
  // A dry run's report as the command line prints it.
  static std::string describe(const PowerSetupReport& report);

  // Reads "Wake-on: <letters>" from ethtool's output; "" when absent.
  static std::string wakeOnFrom(const std::string& ethtoolOutput);
};

}  // namespace varnel::core
