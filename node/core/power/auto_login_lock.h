#pragma once
// AutoLoginLock: locking the screen once per boot after an automatic sign-in, remembered in
// "power-lock.json" ({"boot": ISO 8601 UTC, "bootId": the kernel's id of that boot}) in the
// data folder, so a node restarted in the same boot does not lock again.
//
//   auto marker = AutoLoginLock::read(folder);
//   if (auto boot = AutoLoginLock::due(setting, status, uptime, bootId, marker, now)) {
//     AutoLoginLock::remember({*boot, bootId}, folder);    // before the lock: never retried
//     lockScreen();
//   }
//
// A boot is told by its id where both the marker and this start have one: the boot time
// (now minus the uptime) moves with every step of the wall clock (a time sync after the
// start, a clock that starts from the same wrong time at every boot). Without an id on
// either side, a marker within 120 s of this boot's time is this boot.
//
// Thread safety: due() is pure; read() and remember() do blocking file I/O.

#include <filesystem>
#include <optional>
#include <string>

#include "base/date.h"
#include "node/core/power/power_checks.h"

namespace varnel::core {

struct AutoLoginLock {
  static constexpr const char* kFileName = "power-lock.json";

  struct Marker {
    base::Date boot;
    std::optional<std::string> bootId;
    bool operator==(const Marker&) const = default;
  };

  // The boot time to lock for, or nothing: the setting must be on, the status on, the
  // uptime within 0...300 s, and the marker of another boot or none.
  static std::optional<base::Date> due(bool lockOnAutoLogin,
                                       const std::optional<AutoLoginStatus>& status,
                                       std::optional<double> uptime,
                                       const std::optional<std::string>& bootId,
                                       const std::optional<Marker>& marker, base::Date now);
  // The marker; nothing when missing, unreadable or undecodable (a marker without a
  // boot id, or with one that is not a text, has none).
  static std::optional<Marker> read(const std::filesystem::path& folder);
  // Writes the marker atomically; failures are ignored (the next start within the same
  // boot would lock again).
  static void remember(const Marker& marker, const std::filesystem::path& folder);
};

}  // namespace varnel::core
