#pragma once
// AutoLoginLock: locking the screen once per boot after an automatic sign-in, remembered in
// "power-lock.json" ({"boot": ISO 8601 UTC}) in the data folder, so a node restarted in the
// same boot does not lock again.
//
//   if (AutoLoginLock::due(setting, status, uptime, AutoLoginLock::read(folder), now)) {
//     AutoLoginLock::remember(bootTime, folder);    // before the lock: never retried
//     lockScreen();
//   }
//
// Thread safety: due() is pure; read() and remember() do blocking file I/O.

#include <filesystem>
#include <optional>

#include "base/date.h"
#include "node/core/power/power_checks.h"

namespace varnel::core {

struct AutoLoginLock {
  static constexpr const char* kFileName = "power-lock.json";

  // The boot time to lock for, or nothing: the setting must be on, the status on, the
  // uptime within 0...300 s, and no marker within 120 s of this boot.
  static std::optional<base::Date> due(bool lockOnAutoLogin,
                                       const std::optional<AutoLoginStatus>& status,
                                       std::optional<double> uptime,
                                       std::optional<base::Date> marker, base::Date now);
  // The marker's boot time; nothing when missing, unreadable or undecodable.
  static std::optional<base::Date> read(const std::filesystem::path& folder);
  // Writes the marker atomically; failures are ignored (the next start within the same
  // boot would lock again).
  static void remember(base::Date boot, const std::filesystem::path& folder);
};

}  // namespace varnel::core
