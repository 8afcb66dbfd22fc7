#pragma once
// WSLOutput: what the node learns from wsl.exe, read from its output bytes: the running
// distributions, the default one, a distribution's facts (home, login shell, drive-mount
// root, agent home), where the agent CLI is installed in it, which pids live and a
// process's command line, folder and start time. wsl.exe writes UTF-16LE (with CR LF)
// for its own listings and UTF-8 for what runs inside; `text` tells them apart.
//
//   WSLOutput::distros(bytes)            // {"Ubuntu", "Debian"}
//   WSLOutput::info("Ubuntu", "/home/me:/bin/zsh\n/mnt/c/\n", std::nullopt)->automount   // "/mnt/"
//
// WSLScripts: the POSIX shell scripts run inside a distribution to produce that output.
// They need only sh, getent, cut, ps (procps), tr, sed, awk and getconf.
//
// Thread safety: pure functions and plain values; safe from any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/launch/claude_setup.h"

namespace varnel::core {

// The facts of one distribution.
struct WSLDistroInfo {
  std::string name;
  std::string home;                  // absolute Linux path
  std::optional<std::string> shell;  // absolute; absent when empty
  std::string automount;             // ends in "/", "/mnt/" by default
  std::string claudeHome;            // absolute Linux path
  bool operator==(const WSLDistroInfo&) const = default;
};

// An agent CLI found inside a distribution.
struct WSLClaude {
  std::string distro;
  std::string path;
  std::optional<std::string> version;
  std::optional<ClaudeAuthStatus> auth;
  bool operator==(const WSLClaude&) const = default;
};

// A live process's command line, working folder and start time.
struct ClaudeProcessFacts {
  std::vector<std::string> arguments;  // never empty
  std::optional<std::string> cwd;
  std::optional<double> startedAt;  // seconds since 1970
  // Clock ticks after boot (field 22 of /proc/<pid>/stat), where they could be read: an
  // exact start, so a process that took the pid afterwards is told apart.
  std::optional<std::uint64_t> startTicks{};
  bool operator==(const ClaudeProcessFacts&) const = default;
};

namespace WSLOutput {

// UTF-16LE when at least 2 bytes hold a zero byte (an odd last byte dropped, NULs
// removed), else UTF-8; invalid sequences replaced either way.
std::string text(std::string_view bytes);
// The lines (trimmed of white space and U+FEFF) that are valid distribution names.
std::vector<std::string> distros(std::string_view bytes);
// The first word of the first line starting with "*"; nothing when it is not a valid
// name or no line is starred.
std::optional<std::string> defaultDistro(std::string_view bytes);
// "home:shell" then the mount of C:; nothing for a line without ":" or a relative home.
// `claudeHome` is used when it is an absolute path.
std::optional<WSLDistroInfo> info(std::string_view name, std::string_view bytes,
                                  const std::optional<std::string>& claudeHome);
// The "@@claude ", "@@version " and "@@auth " lines (the last of each kind wins);
// nothing without an absolute agent path.
std::optional<WSLClaude> claude(std::string_view distro, std::string_view bytes);
// Every white-space separated decimal signed 32-bit integer.
std::set<std::int32_t> pids(std::string_view bytes);
// Arguments, "\n@@\n", folder, "\n@@\n", start time; nothing with fewer than three parts
// or no argument.
std::optional<ClaudeProcessFacts> facts(std::string_view bytes);

}  // namespace WSLOutput

namespace WSLScripts {

// Prints "home:shell" of the current user, then the Linux path of drive C:.
std::string_view info();
// Finds the first executable absolute candidate among `candidates` (shell words), exits
// 3 when none, else prints the "@@claude", "@@version" and "@@auth" lines.
std::string find(std::string_view candidates);
// $0: pids joined by ","; prints the live ones.
std::string_view alive();
// $0: a pid; status 0 when it exists.
std::string_view isAlive();
// $0: a pid, $1: INT, TERM or KILL, $2: the process's start in clock ticks since boot.
// Signals only when the pid still names the process that started then (a pid reused by
// another process is left alone); status 0 when the signal was delivered.
std::string_view sendIfSame();
// $0: a pid; prints arguments, "@@", folder, "@@", start time.
std::string_view facts();
// $0: a pid; prints the process's start in clock ticks since boot.
std::string_view startTicks();

}  // namespace WSLScripts

}  // namespace varnel::core
