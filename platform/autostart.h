#pragma once
// Autostart: the node's start at the user's desktop sign-in, as an XDG autostart entry
// (`varnel-node.desktop` in $XDG_CONFIG_HOME/autostart), its per-user state folder
// (`node.log`, `node.pid`, `port-holder.txt`), and starting the registered command now,
// detached from the calling terminal.
//
//   auto value = Autostart::runValue(program, {"run", "--port", "7780"}, environment);
//   Autostart::registerEntry(value, environment);      // written atomically
//   Autostart::startNow(value, environment);           // pid of the detached node
//
// A "run value" is the entry's command as an argument list, program first; the entry's
// Exec line holds it quoted by the desktop-entry rules and reads back to the same list.
//
// Thread safety: no state; every call blocks on file I/O (startNow up to about 2 s).

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace varnel::platform {

using EnvironmentMap = std::map<std::string, std::string>;
using RunValue = std::vector<std::string>;

struct Autostart {
  static constexpr const char* entryName = "varnel-node.desktop";
  // The variables an entry carries as `--env` pairs, in this order.
  static const std::vector<std::string>& carriedVariables();

  // The node's state folder, the one NodePaths::stateDirectoryFor names.
  static std::string stateDirectory(const EnvironmentMap& environment);
  static std::string logFile(const EnvironmentMap& environment);
  // $XDG_CONFIG_HOME/autostart/varnel-node.desktop, else ~/.config/autostart/...
  static std::string entryPath(const EnvironmentMap& environment);

  // The program path of this process (/proc/self/exe), or nothing.
  static std::optional<std::string> executablePath();
  // `path` when absolute, else `directory` + "/" + `path`.
  static std::string absolutePath(std::string_view path, std::string_view directory);

  // The program, the arguments, then "--env NAME=VALUE" for each carried variable present.
  static RunValue runValue(const std::string& program, std::vector<std::string> arguments,
                           const EnvironmentMap& environment);
  // The whole desktop entry for a run value.
  static std::string entryText(const RunValue& value);
  // The Exec value quoted by the desktop-entry rules (before string escaping).
  static std::string execLine(const RunValue& value);
  // The argument list of an Exec value (after string unescaping); nothing when malformed.
  static std::optional<RunValue> parseExec(std::string_view exec);

  static base::Result<void> registerEntry(const RunValue& value, const EnvironmentMap& environment);
  // True when an entry was removed.
  static bool unregisterEntry(const EnvironmentMap& environment);
  // The registered run value, or nothing when there is no entry or it cannot be read.
  static std::optional<RunValue> registeredValue(const EnvironmentMap& environment);

  // Starts the run value now in its own session, input from /dev/null and output appended
  // to node.log in the state folder; writes node.pid ("<pid>\n<data folder>\n"); fails when the process cannot be
  // started or has ended 1.5 s later. Errors are Korean sentences.
  static base::Result<pid_t> startNow(const RunValue& value, const EnvironmentMap& environment);
  // The id on node.pid's first line in the state folder, or nothing.
  static std::optional<pid_t> installedPID(const EnvironmentMap& environment);
};

}  // namespace varnel::platform
