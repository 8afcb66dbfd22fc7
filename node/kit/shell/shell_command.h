#pragma once
// ShellCommand: how the node runs shell commands on Linux. One-shot commands (command
// runs for other PCs, the agent CLI's installer) run in `/bin/sh -c`; interactive
// shells are the user's login shell: $SHELL, else the shell of the user's passwd entry,
// else /bin/bash. The environment handed to either is the node's without the variables
// that mark a parent agent session and without the hook token (VARNEL_TOKEN), so nothing
// typed there can post hooks or pass for an agent.
//
//   auto launch = ShellCommand::oneShot("ls -la");      // /bin/sh -c "ls -la"
//   auto shell = ShellCommand::interactive(environment); // {"/bin/zsh", {"-l"}, "zsh"}
//
// Thread safety: pure functions, except that the passwd lookups read the user database.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::kit {

struct ShellLaunch {
  std::string executable;
  std::vector<std::string> arguments;
  std::string title;
  bool operator==(const ShellLaunch&) const = default;
};

namespace ShellCommand {

using Environment = std::map<std::string, std::string>;

inline constexpr std::string_view kOneShotShell = "/bin/sh";
inline constexpr std::string_view kFallbackShell = "/bin/bash";
inline constexpr std::string_view kInstallTitle = "Claude Code 설치";

// Without the parent-session variables and VARNEL_TOKEN.
Environment environment(const Environment& node);
// $HOME of the environment when set, else the passwd entry's folder, else "/".
std::string home(const Environment& node);
// $SHELL when set, else the passwd entry's shell (`passwdShell`), else /bin/bash.
std::string loginShell(const Environment& node, const std::optional<std::string>& passwdShell);
// The current user's shell from the user database; nothing when it has none.
std::optional<std::string> passwdShell();
ShellLaunch oneShot(std::string_view command);
// The login shell as a login shell ("-l"), titled with its file name.
ShellLaunch interactive(const Environment& node);
// The agent CLI's installer in a POSIX shell.
ShellLaunch install();

}  // namespace ShellCommand
}  // namespace varnel::kit
