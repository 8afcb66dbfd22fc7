#pragma once
// ClaudeCommandLine: recognising the agent CLI in a process's argument list, and which
// session it resumes.
//
//   parse({"/usr/bin/claude", "--resume", "1F0C..."}, marker)   // an agent, session "1f0c..."
//   parse({"claude", "-p", "hi"}, marker)                        // nothing: a one-shot
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <vector>

namespace varnel::core::ClaudeCommandLine {

// What an argument list is.
struct Agent {
  std::optional<std::string> sessionID;  // lower case; absent when the line names none
  bool operator==(const Agent&) const = default;
};

// Nothing when the list is not an interactive agent started outside the node: not the
// agent program (its name "claude"/"claude.exe", a path with "/claude/versions/", or a
// script host whose argument holds "@anthropic-ai/claude-code"), a print, version or help
// run, a subcommand, or any argument holding `ownMarker` (the node's own launch). A
// session id comes from "--resume", "-r" or "--session-id" (also with "="), unless
// "--fork-session" makes the id not the process's own.
std::optional<Agent> parse(const std::vector<std::string>& arguments,
                           const std::optional<std::string>& ownMarker);

}  // namespace varnel::core::ClaudeCommandLine
