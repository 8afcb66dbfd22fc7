#pragma once
// WSLLaunch: what wsl.exe is started with to run the agent, or a shell, inside a
// WSL distribution: the argument lists, the login-shell script that finds the
// agent, and the WSLENV list that carries chosen Windows variables into Linux.
//
//   WSLLaunch::claudeArguments("Ubuntu", "/home/me", "/usr/bin/zsh", std::nullopt, {"--resume"})
//   // {"-d", "Ubuntu", "--cd", "/home/me", "--exec", "/usr/bin/zsh", "-lic", <script>,
//   //  "claude", "--resume"}
//
// The distribution's login shell, automount root and agent path are inputs: the
// caller learns them by running wsl.exe. Nothing here runs a process.
//
// Thread safety: pure functions; safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::core::WSLLaunch {

// The shell started when the distribution's own login shell is not usable.
inline constexpr std::string_view kDefaultShell = "/bin/bash";
// Where the agent is sought inside a distribution, in order, as shell words.
inline constexpr std::string_view kClaudeCandidates =
    R"x("$(command -v claude 2>/dev/null)" "$HOME/.local/bin/claude" "$HOME/.claude/local/claude")x";
// Printed on standard error when no candidate is an executable file.
inline constexpr std::string_view kNotFoundMessage =
    "WSL에서 claude를 찾지 못했어요. 이 배포판에 Claude Code를 설치해 주세요.";

// The login shells accepted as they are (by the last segment of their path).
bool isPosixShell(std::string_view name);

// The shell to start: the given absolute path when its last segment names a
// POSIX shell, else /bin/bash.
std::string loginShell(const std::optional<std::string>& shell);

// The script run by `shell -lic`: exec the known agent path, or search the
// candidates and exit 127 with the message when none is executable. "$@" passes
// the agent's arguments on.
std::string claudeScript(const std::optional<std::string>& claudePath);

// {"-d", distro, "--cd", directory}.
std::vector<std::string> shellArguments(std::string_view distro, std::string_view directory);

// The full wsl.exe argument list that runs the agent through a login,
// interactive shell; the agent's arguments follow unchanged.
std::vector<std::string> claudeArguments(std::string_view distro, std::string_view directory,
                                         const std::optional<std::string>& shell,
                                         const std::optional<std::string>& claudePath,
                                         const std::vector<std::string>& arguments);

// The environment with WSLENV (matched in any letter case; the key found keeps
// its spelling) listing every name to pass; entries already there (by the name
// before any "/flags") stay, empty entries go, the key is always written.
std::map<std::string, std::string> environment(std::map<std::string, std::string> environment,
                                               const std::vector<std::string>& passing);

}  // namespace varnel::core::WSLLaunch
