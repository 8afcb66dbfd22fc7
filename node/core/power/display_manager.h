#pragma once
// DisplayManager: automatic sign-in as the Linux login screens keep it, in their INI-style
// configuration files under a root folder ("/" on a PC, a fixture tree in tests):
//
//   gdm3     /etc/gdm3/daemon.conf       [daemon]  AutomaticLoginEnable, AutomaticLogin
//   lightdm  /etc/lightdm/lightdm.conf   [Seat:*]  autologin-user
//   sddm     /etc/sddm.conf              [Autologin] User
//
// The one in use is named by /etc/X11/default-display-manager (Debian's choice); without
// it, the first of the three whose configuration folder exists.
//
//   auto manager = DisplayManager::find("/");
//   manager->autoLoginUser("/")                      // "alice" or nothing
//   auto edited = DisplayManager::withAutoLogin(kind, text, "alice");   // a new file text
//
// Thread safety: pure functions, except find() and autoLoginUser(), which read files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::core {

struct DisplayManager {
  enum class Kind { Gdm3, LightDM, Sddm };
  Kind kind;

  // "gdm3", "lightdm", "sddm".
  std::string_view name() const;
  // The configuration file, relative to the root ("etc/gdm3/daemon.conf").
  std::filesystem::path configFile() const;
  // The user signed in automatically, or nothing (off, or the file is missing).
  std::optional<std::string> autoLoginUser(const std::filesystem::path& root) const;

  static std::optional<DisplayManager> find(const std::filesystem::path& root);

  // The file text with automatic sign-in for `user` (nothing: turned off), every other
  // line kept as it was; the section is added when missing.
  static std::string withAutoLogin(Kind kind, std::string_view text,
                                   const std::optional<std::string>& user);
  // The value of `key` in `section` of an INI text (the last one wins).
  static std::optional<std::string> value(std::string_view text, std::string_view section,
                                          std::string_view key);
};

}  // namespace varnel::core
