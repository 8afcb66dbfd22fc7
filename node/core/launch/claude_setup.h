#pragma once
// ClaudeSetup: whether the agent program is installed and signed in, the rule
// that decides it, and the argument lists of the agent's own sign-in commands;
// ClaudeAuthStatus: the sign-in status the agent reports with `auth status --json`.
//
//   auto auth = ClaudeAuthStatus::parse(output);          // exit status ignored
//   ClaudeSetup setup = ClaudeSetup::evaluate(path, auth);   // Ready, NotLoggedIn, ...
//
// The agent exits with status 1 from `auth status --json` when it is signed out,
// and still prints its JSON: callers read the output whatever the exit status.
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::core {

struct ClaudeAuthStatus {
  bool loggedIn = false;
  std::optional<std::string> authMethod;
  std::optional<std::string> subscriptionType;
  std::optional<std::string> email;

  // The JSON the agent prints; nothing unless "loggedIn" is a bool. Other members
  // are taken when they are strings.
  static std::optional<ClaudeAuthStatus> parse(std::string_view output);
  bool operator==(const ClaudeAuthStatus&) const = default;
};

enum class ClaudeSetup { Checking, NotInstalled, NotLoggedIn, Ready };

namespace ClaudeSetups {

inline constexpr std::array<std::string_view, 3> kAuthStatusArguments = {"auth", "status",
                                                                         "--json"};
inline constexpr std::array<std::string_view, 2> kLogoutArguments = {"auth", "logout"};
// The installer of the agent on Linux, run in a POSIX shell.
inline constexpr std::string_view kInstallCommand =
    "curl -fsSL https://claude.ai/install.sh | bash";

// "checking", "notInstalled", "notLoggedIn", "ready".
std::string_view rawValue(ClaudeSetup setup);
// "auth", "login", then "--console" or "--claudeai".
std::vector<std::string> loginArguments(bool console);
// No program: NotInstalled; an unknown status or a signed-in one: Ready; else
// NotLoggedIn. An unreadable status never blocks the user.
ClaudeSetup evaluate(const std::optional<std::string>& executable,
                     const std::optional<ClaudeAuthStatus>& auth);

}  // namespace ClaudeSetups
}  // namespace varnel::core
