#include "node/core/launch/wsl_launch.h"

#include <algorithm>
#include <array>

#include "base/text/case_mapping.h"
#include "base/text/pieces.h"
#include "base/text/shell_quote.h"

namespace varnel::core::WSLLaunch {

bool isPosixShell(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kShells = {"bash", "zsh",  "sh",  "dash",
                                                              "ksh",  "mksh", "yash"};
  return std::find(kShells.begin(), kShells.end(), name) != kShells.end();
}

std::string loginShell(const std::optional<std::string>& shell) {
  if (!shell || shell->empty() || shell->front() != '/') return std::string(kDefaultShell);
  const std::vector<std::string_view> segments = base::text::nonEmptyPieces(*shell, '/');
  if (segments.empty() || !isPosixShell(segments.back())) return std::string(kDefaultShell);
  return *shell;
}

std::string claudeScript(const std::optional<std::string>& claudePath) {
  if (claudePath) return "exec " + base::text::shellQuoted(*claudePath) + " \"$@\"";
  std::string script = "for c in ";
  script += kClaudeCandidates;
  script += R"(; do case "$c" in /*) [ -x "$c" ] && exec "$c" "$@" ;; esac; done; )";
  script += "echo ";
  script += base::text::shellQuoted(kNotFoundMessage);
  script += " >&2; exit 127";
  return script;
}

std::vector<std::string> shellArguments(std::string_view distro, std::string_view directory) {
  return {"-d", std::string(distro), "--cd", std::string(directory)};
}

std::vector<std::string> claudeArguments(std::string_view distro, std::string_view directory,
                                         const std::optional<std::string>& shell,
                                         const std::optional<std::string>& claudePath,
                                         const std::vector<std::string>& arguments) {
  std::vector<std::string> out = shellArguments(distro, directory);
  out.push_back("--exec");
  out.push_back(loginShell(shell));
  out.push_back("-lic");
  out.push_back(claudeScript(claudePath));
  out.push_back("claude");
  out.insert(out.end(), arguments.begin(), arguments.end());
  return out;
}

std::map<std::string, std::string> environment(std::map<std::string, std::string> environment,
                                               const std::vector<std::string>& passing) {
  std::string key = "WSLENV";
  for (const auto& [name, value] : environment) {
    if (base::text::asciiLowercased(name) == "wslenv") {
      key = name;
      break;
    }
  }
  const auto found = environment.find(key);
  const std::vector<std::string_view> existing = base::text::nonEmptyPieces(
      found == environment.end() ? std::string_view() : found->second, ':');
  std::vector<std::string> entries(existing.begin(), existing.end());
  for (const std::string& name : passing) {
    const bool present = std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
      const std::vector<std::string_view> parts = base::text::nonEmptyPieces(e, '/');
      return !parts.empty() && parts.front() == name;
    });
    if (!present) entries.push_back(name);
  }
  std::string joined;
  for (const std::string& entry : entries) {
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  environment[key] = joined;
  return environment;
}

}  // namespace varnel::core::WSLLaunch
