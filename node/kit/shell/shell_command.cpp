#include "node/kit/shell/shell_command.h"

#include <pwd.h>
#include <unistd.h>

#include "node/core/launch/claude_setup.h"
#include "node/core/launch/launch_config.h"

namespace varnel::kit::ShellCommand {

Environment environment(const Environment& node) {
  Environment out = node;
  for (std::string_view name : core::LaunchConfig::kParentSessionVariables)
    out.erase(std::string(name));
  out.erase(std::string(core::LaunchConfig::kTokenVariable));
  return out;
}

std::optional<std::string> passwdShell() {
  const struct passwd* entry = ::getpwuid(::getuid());
  if (!entry || !entry->pw_shell || !*entry->pw_shell) return std::nullopt;
  return std::string(entry->pw_shell);
}

std::string home(const Environment& node) {
  if (auto found = node.find("HOME"); found != node.end() && !found->second.empty())
    return found->second;
  const struct passwd* entry = ::getpwuid(::getuid());
  if (entry && entry->pw_dir && *entry->pw_dir) return entry->pw_dir;
  return "/";
}

std::string loginShell(const Environment& node, const std::optional<std::string>& fromPasswd) {
  if (auto found = node.find("SHELL"); found != node.end() && !found->second.empty())
    return found->second;
  if (fromPasswd && !fromPasswd->empty()) return *fromPasswd;
  return std::string(kFallbackShell);
}

ShellLaunch oneShot(std::string_view command) {
  return {std::string(kOneShotShell), {"-c", std::string(command)}, "sh"};
}

ShellLaunch interactive(const Environment& node) {
  const std::string shell = loginShell(node, passwdShell());
  const auto slash = shell.rfind('/');
  return {shell, {"-l"}, slash == std::string::npos ? shell : shell.substr(slash + 1)};
}

ShellLaunch install() {
  return {std::string(kOneShotShell),
          {"-c", std::string(core::ClaudeSetups::kInstallCommand)},
          std::string(kInstallTitle)};
}

}  // namespace varnel::kit::ShellCommand
