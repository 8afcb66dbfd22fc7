/*
 * Decides whether an argument list belongs to an interactive agent and, if so, which session id it
 * names. The parser first finds where the program or its script ends, then rejects lines that
 * carry the marker, one-shot runs and subcommands, and last searches the remaining options for a
 * UUID. An empty optional means no such agent, while an Agent without an id means an agent whose
 * session the line does not tell.
 */
#include "node/core/outside/claude_command_line.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text/case_mapping.h"
#include "base/uuid.h"

namespace varnel::core::ClaudeCommandLine {

namespace {

// Both separators count on every platform and empty segments are passed over, so
// "C:\Tools\CLAUDE.EXE" gives "claude.exe" and a trailing slash does not blank the name.
std::string programName(std::string_view program) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= program.size()) {
    const std::size_t end = std::min(program.find_first_of("/\\", start), program.size());
    if (end > start) last = program.substr(start, end - start);
    start = end + 1;
  }
  return base::text::asciiLowercased(last);
}

std::optional<std::string> uuidText(std::string_view text) {
  const auto id = base::Uuid::parse(text);
  if (!id) return std::nullopt;
  return id->lowerText();
}

constexpr std::array<std::string_view, 6> kNotInteractive = {"-p",        "--print", "-v",
                                                             "--version", "-h",      "--help"};
constexpr std::array<std::string_view, 12> kSubcommands = {
    "auth",    "mcp",     "config",  "doctor",      "update",            "upgrade",
    "install", "plugin",  "setup-token", "migrate-installer", "api-key", "agents"};
constexpr std::array<std::string_view, 3> kSessionOptions = {"--resume", "-r", "--session-id"};

}  // namespace

std::optional<Agent> parse(const std::vector<std::string>& arguments,
                           const std::optional<std::string>& ownMarker) {
  if (arguments.empty()) return std::nullopt;
  std::size_t first = 0;
  const std::string name = programName(arguments[0]);
  if (name == "claude" || name == "claude.exe" ||
      arguments[0].find("/claude/versions/") != std::string::npos) {
    first = 1;
  } else {
    const auto script = std::find_if(arguments.begin(), arguments.end(), [](const std::string& a) {
      return a.find("@anthropic-ai/claude-code") != std::string::npos;
    });
    if (script == arguments.end()) return std::nullopt;
    // Options start after the script, not after its host: in {"node", ".../cli.js",
    // "--session-id=..."} the script is at index 1, so first becomes 2.
    first = static_cast<std::size_t>(script - arguments.begin()) + 1;
  }
  // An empty marker has to be passed over, because it would be found in every argument and rule
  // out every agent.
  if (ownMarker && !ownMarker->empty() &&
      std::any_of(arguments.begin(), arguments.end(),
                  [&](const std::string& a) { return a.find(*ownMarker) != std::string::npos; })) {
    return std::nullopt;
  }
  if (first >= arguments.size()) return Agent{};
  const std::vector<std::string> options(arguments.begin() + static_cast<std::ptrdiff_t>(first),
                                         arguments.end());
  const auto has = [&](std::string_view word) {
    return std::find(options.begin(), options.end(), word) != options.end();
  };
  if (std::any_of(kNotInteractive.begin(), kNotInteractive.end(), has)) return std::nullopt;
  // Just the first option can be a subcommand, so "--model mcp" still counts as an agent. The size
  // check above guarantees that front() exists.
  if (std::find(kSubcommands.begin(), kSubcommands.end(), options.front()) != kSubcommands.end())
    return std::nullopt;
  if (has("--fork-session")) return Agent{};
  for (std::size_t i = 0; i < options.size(); ++i) {
    for (std::string_view option : kSessionOptions) {
      const std::string& arg = options[i];
      if (arg == option && i + 1 < options.size()) {
        if (auto id = uuidText(options[i + 1])) return Agent{std::move(id)};
        // Steps over the value that was no UUID, so it is not read as an option itself, and the
        // search goes on behind it.
        ++i;
        break;
      }
      if (arg.size() > option.size() && arg.starts_with(option) && arg[option.size()] == '=') {
        if (auto id = uuidText(std::string_view(arg).substr(option.size() + 1)))
          return Agent{std::move(id)};
      }
    }
  }
  return Agent{};
}

}  // namespace varnel::core::ClaudeCommandLine
