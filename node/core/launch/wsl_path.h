#pragma once
// WSLPath: a path inside one WSL distribution (the distribution's name and an
// absolute Linux path), read from and written to the Windows network form
// (\\wsl.localhost\Ubuntu\home\me), and drive paths converted both ways under a
// distribution's automount root (C:\x and /mnt/c/x).
//
//   WSLPath::fromWindowsPath("\\\\WSL$\\Ubuntu\\a\\.\\b")->linuxPath   // "/a/b"
//   WSLPath::fromWindowsPath("//wsl.localhost/Ubuntu")->windowsPath()   // "//wsl.localhost/Ubuntu"
//   WSLPath::linuxPathOfWindowsPath("C:\\Users\\me", "/mnt/")          // "/mnt/c/Users/me"
//
// Every reader answers nothing instead of failing. Nothing here touches a file.
//
// Thread safety: a plain value and pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace varnel::core {

struct WSLPath {
  // The host written by windowsPath().
  static constexpr std::string_view kHost = "wsl.localhost";

  std::string distro;     // as written in the path that produced it (case kept)
  std::string linuxPath;  // absolute and clean: "/", or "/a/b" without "." or ".."

  // Nothing unless the name passes isDistroName and the path begins with "/";
  // the stored path is clean(linuxPath).
  static std::optional<WSLPath> make(std::string_view distro, std::string_view linuxPath);
  // Reads \\wsl.localhost\<distro>\... or \\wsl$\<distro>\... ("\" and "/" both
  // separate, the host in any letter case); nothing for any other text.
  static std::optional<WSLPath> fromWindowsPath(std::string_view windowsPath);

  // 1 to 64 ASCII letters, digits, "-", "." or "_", and neither "." nor "..".
  static bool isDistroName(std::string_view name);
  // True when fromWindowsPath accepts the text.
  static bool isWSL(std::string_view windowsPath);

  // "//wsl.localhost/<distro>" followed by the Linux path unless it is "/".
  std::string windowsPath() const;

  // The Linux path of a Windows path: a network path's own Linux path (its
  // distribution is not compared), or a drive path (C:, C:\x) under the
  // automount root. Nothing for anything else.
  static std::optional<std::string> linuxPathOfWindowsPath(std::string_view windowsPath,
                                                           std::string_view automount);
  // The drive path ("C:/Users/me", "C:/") of a Linux path lying under the
  // automount root at a one-letter folder; nothing otherwise.
  static std::optional<std::string> windowsPathOfLinuxPath(std::string_view linuxPath,
                                                           std::string_view automount);

  // The cleaned absolute form of a "/"-separated path: empty pieces and "."
  // dropped, ".." removes the piece before it (never above "/").
  static std::string clean(std::string_view path);

  bool operator==(const WSLPath&) const = default;
};

}  // namespace varnel::core
