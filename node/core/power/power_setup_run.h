#pragma once
// LinuxPowerSetup: runs one power setup through the root helper and reads its report.
//
// Elevated, the helper is `pkexec <this program> power-helper`: pkexec asks for an
// administrator's password on this PC's screen (its own agent), and runs the helper as root
// with a clean environment. A dry run starts `<this program> power-helper` directly, without
// asking. Either way the job and the password travel on the helper's standard input only
// (HelperChannel).
//
//   LinuxPowerSetup setup{.spawner = spawner, .program = "/usr/bin/varnel-node"};
//   PowerSetupReport report = setup.run(plan, secret, /*elevate=*/!plan.dryRun);
//
// A setup that needs pkexec (any elevated run) or ethtool ("wol-nic") where it is not an
// executable file fails before anything is asked, naming what to install.
//
// pkexec's own exit codes: 126, the person declined the prompt (canceled); 127, no
// authorisation could be obtained (failed, nothing changed).
//
// Thread safety: run() blocks for up to about 11 minutes (read limit 600 s, exit wait 10 s
// and the writes); call it off the actor.

#include <memory>
#include <string>
#include <vector>

#include "node/core/power/power_setup.h"
#include "platform/power/helper_channel.h"
#include "platform/power/secret_bytes.h"

namespace varnel::core {

struct LinuxPowerSetup {
  // Shared: a setup outlives whoever started it (a node let go while pkexec still asks for
  // the password), and the helper must not lose the spawner that watches it.
  std::shared_ptr<platform::ProcessSpawner> spawner;
  std::string program;                      // this program, an absolute path
  std::string pkexec = "/usr/bin/pkexec";
  std::string ethtool = "/usr/sbin/ethtool";  // the helper's, needed by "wol-nic"

  // The text of a setup that cannot run because `missing` (program names: "pkexec",
  // "ethtool") are not installed, with the Debian packages that install them.
  static std::string missingText(const std::vector<std::string>& missing);

  // Always wipes `secret` before returning.
  PowerSetupReport run(const PowerSetupPlan& plan,
                       const std::shared_ptr<platform::SecretBytes>& secret, bool elevate) const;
};

}  // namespace varnel::core
