/*
 * Checks parse with a table of argument lists and with the node's own marker. The table runs
 * without a marker, so its rows exercise the program, option and session id rules alone, while the
 * second test keeps the program the same and changes whether the marker occurs.
 */
#include "node/core/outside/claude_command_line.h"

#include <gtest/gtest.h>

namespace VARNEL_UNITY_ID {

using varnel::core::ClaudeCommandLine::Agent;
using varnel::core::ClaudeCommandLine::parse;

// The same UUID as kLower but in upper case, so the rows that expect kLower also prove that ids
// come back lower-cased.
constexpr const char* kID = "1F0C2E3A-4B5C-4D6E-8F70-8192A3B4C5D6";
constexpr const char* kLower = "1f0c2e3a-4b5c-4d6e-8f70-8192a3b4c5d6";
// A second id, needed to tell which of two session options was used.
constexpr const char* kOther = "0799a202-92e8-4fae-a783-225270346870";

TEST(ClaudeCommandLine, RecognisesOutsideAgentsAndTheirSessions) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // std::nullopt expects no outside agent, whereas Agent{} expects an agent without a session
    // id; the two must not be confused.
    std::optional<Agent> agent;
  };
  const std::optional<std::string> none;
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"not the agent", {"/usr/bin/python3", "x.py"}, std::nullopt},
      {"bare agent", {"claude"}, Agent{}},
      {"exe path and upper-case id", {"C:\\Tools\\CLAUDE.EXE", "--resume", kID}, Agent{kLower}},
      {"linux path", {"/home/u/.local/bin/claude", "-r", kID}, Agent{kLower}},
      {"versions folder", {"/home/u/.local/share/claude/versions/2.1.9", "--resume", kID},
       Agent{kLower}},
      {"print run", {"claude", "-p", "hello"}, std::nullopt},
      {"version", {"claude", "--version"}, std::nullopt},
      {"subcommand", {"claude", "mcp", "list"}, std::nullopt},
      {"subcommand only first", {"claude", "--model", "mcp"}, Agent{}},
      {"script host", {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js",
                       std::string("--session-id=") + kID}, Agent{kLower}},
      {"script host without the package", {"node", "/opt/cli.js", "--resume", kID}, std::nullopt},
      {"not an id skipped", {"claude", "--resume", "word", "-r", kID}, Agent{kLower}},
      {"fork", {"claude", "--resume", kID, "--fork-session"}, Agent{}},
      {"first option wins", {"claude", "--session-id", kOther, "--resume", kID}, Agent{kOther}},
      {"equals with junk", {"claude", "--resume=nope"}, Agent{}},
      {"no options after script", {"node", "x/@anthropic-ai/claude-code/cli.js"}, Agent{}},
  };
  for (const Case& c : cases) {
    // Puts the row's name into a failure message, as EXPECT_EQ lets the loop run on to later rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.arguments, none), c.agent);
  }
}

TEST(ClaudeCommandLine, TheNodesOwnAgentsAreNotOutside) {
  const std::optional<std::string> marker = "/run/user/1000/varnel-node/settings";
  // The marker is a folder and the argument a file below it, so the match is by substring, not
  // equality.
  EXPECT_EQ(parse({"claude", "--settings", "/run/user/1000/varnel-node/settings/a.json"}, marker),
            std::nullopt);
  EXPECT_EQ(parse({"claude", "--settings", "/tmp/other.json"}, marker), Agent{});
}

}  // namespace VARNEL_UNITY_ID
