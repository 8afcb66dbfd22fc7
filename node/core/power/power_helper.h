#pragma once
// PowerHelper: the root side of the power setup, run as `varnel-node power-helper` under
// pkexec (or unprivileged for a dry run). It reads two frames on standard input (the job,
// PowerSetupPlan::header(), then the password, possibly empty: a 32-bit little-endian count
// and the bytes each), carries the job out and writes its lines on standard output
// ("step", "plan", "error", "done"; PowerSetupOutput reads them).
//
// What it changes, all under `root` ("/" on a PC, a fixture tree in tests):
//   "wol-nic"     each wired physical adapter: its device may wake the PC
//                 (sys/class/net/<name>/device/power/wakeup = enabled) and it answers a
//                 magic packet (`ethtool -s <name> wol g`);
//   auto-login    the login screen's configuration (DisplayManager), for the account of the
//                 job only after its password checked out against etc/shadow, and only for
//                 the account of the user who asked (pkexec's PKEXEC_UID).
// A dry run changes nothing: it prints what it would change ("plan") and what is already
// right ("step ... unchanged").
//
//   PowerHelper::Environment environment{.root = "/", .callerUid = pkexecCaller()};
//   return PowerHelper::run(0, [](const std::string& line) { write(1, ...); }, environment);
//
// Thread safety: run() blocks for the whole job (ethtool runs, file writes).

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include <filesystem>

namespace varnel::platform {
class ProcessSpawner;
}

namespace varnel::core {

struct PowerHelper {
  struct Environment {
    std::filesystem::path root = "/";
    std::string ethtool = "/usr/sbin/ethtool";
    platform::ProcessSpawner* spawner = nullptr;  // for ethtool
    std::optional<uid_t> callerUid;  // who asked (PKEXEC_UID); none: this process's user
    bool elevated = false;           // running with the rights to change the settings
  };

  // The largest frames it takes: a job and a password longer than these are refused.
  static constexpr std::uint32_t kMaxJobBytes = 64 * 1024;
  static constexpr std::uint32_t kMaxPasswordBytes = 4096;

  // Returns the process exit code: 0 when it printed "done", 1 after an "error" line.
  static int run(int input, const std::function<void(const std::string&)>& writeLine,
                 const Environment& environment);

  // Whether `password` is the one etc/shadow under `root` holds for `user`: true, false,
  // or an error text (no entry, a locked account, an unreadable file).
  static std::optional<std::string> checkPassword(const std::filesystem::path& root,
                                                  const std::string& user,
                                                  const std::string& password, bool& matches);
};

}  // namespace varnel::core
