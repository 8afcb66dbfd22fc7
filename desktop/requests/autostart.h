#pragma once
// Start at login: the app's own XDG autostart entry, "varnel-desktop.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), whose Exec is this program and
// "--background". The entry is the app's only when its Exec names this program; the user
// (a session's startup settings) disables it with Hidden=true or
// X-GNOME-Autostart-enabled=false, which the page is told as "blockedBy":"user".
// `app-settings.json` in the node's data folder keeps `autostartDefaulted` once the first
// run turned the entry on (or the user turned it on or off from the page).
//
// The page reads the state from `window.varnelNative.autostartState` and the event
// "varnel-autostart", pushed after each page load and each request
// (https://varnel-app.invalid/autostart?on=1|0).
//
// Threading contract: no state; file I/O blocks (worker threads, or the UI thread for these
// small files).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/wire_json.h"
#include "base/result.h"
#include "desktop/local_node/node_files.h"

namespace varnel::desktop {

inline constexpr std::string_view kAutostartEntryName = "varnel-desktop.desktop";

struct AutostartState {
  bool enabled = false;
  bool changeable = true;
  std::optional<std::string> blockedBy;  // "user"
  std::string kind = "run";
  bool operator==(const AutostartState&) const = default;
};

// {"enabled":..,"changeable":..,["blockedBy":..,]"kind":..}
std::string autostartStateJson(const AutostartState& state);
// The page's push script around that JSON.
std::string autostartPushScript(const AutostartState& state);

std::filesystem::path autostartEntryPath(const EnvironmentMap& environment);
// The entry's text for `program`.
std::string autostartEntryText(const std::filesystem::path& program);

// What the entry says, read as it is now.
struct AutostartEntry {
  bool exists = false;
  bool ours = false;      // its Exec's program is `program` (the same file)
  bool disabled = false;  // Hidden=true or X-GNOME-Autostart-enabled=false
};
AutostartEntry readAutostartEntry(const std::filesystem::path& entry,
                                  const std::filesystem::path& program);
AutostartState autostartStateOf(const AutostartEntry& entry);

// Writes the entry (atomically, the folder made when missing); the error is a Korean text.
base::Result<void, std::string> writeAutostartEntry(const std::filesystem::path& entry,
                                                    const std::filesystem::path& program);
void removeAutostartEntry(const std::filesystem::path& entry);

// A request's wish: on (`on=1`), off (any other `on`), or nothing (no `on`).
enum class AutostartWish { None, On, Off };
AutostartWish autostartWishOf(std::string_view query);

// Carries out a wish and returns the app.log line (nothing for None); marks the first run.
std::optional<std::string> applyAutostartWish(AutostartWish wish,
                                              const std::filesystem::path& entry,
                                              const std::filesystem::path& program,
                                              const std::filesystem::path& dataDir);

// At start-up: on the first run the entry is written (and the run marked); later runs
// repair an entry of another copy of the program that the user has not disabled. Returns
// the app.log line, if any.
std::optional<std::string> applyAutostartDefault(const std::filesystem::path& entry,
                                                 const std::filesystem::path& program,
                                                 const std::filesystem::path& dataDir);

// `app-settings.json` of the data folder; nothing when missing or not JSON.
std::optional<base::WireJSON> readAppSettings(const std::filesystem::path& dataDir);
// Sets `autostartDefaulted` to true, keeping the other members; a file whose top level is
// not an object is written back unchanged. Failures are ignored.
void markAutostartDefaulted(const std::filesystem::path& dataDir);

}  // namespace varnel::desktop
