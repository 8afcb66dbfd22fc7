#pragma once
// TurnActivity: what a running turn is doing right now (thinking, writing the
// answer, running a tool, waiting on subagents), with the spinner's verb and
// token count and a short label of the running tool.
//
// Where the input comes from: the session's chat items, its number of running
// subagents (AgentTree::runningCount), the spinner of its working line and
// whether the live reply shows text being written (both read off the terminal
// screen by the caller), and its working folder. The node's activity report
// sends the result to clients with the session.
//
//   TurnActivity::evaluate(chat, 0, "Pondering", 1200, Writing::No, "/w")
//   // {.phase = Tool, .verb = "Pondering", .tokens = 1200, .tool = "Bash make"}
//   // while the last tool of the chat, a Bash call of "make", has no result
//
// Thread safety: plain values; the functions are pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/chat/chat_item.h"
#include "node/core/terminal/live_reply.h"

namespace varnel::core {

struct TurnActivity {
  enum class Phase : std::uint8_t { Thinking, Responding, Tool, Agents };
  // "thinking", "responding", "tool", "agents".
  static std::string_view rawValue(Phase phase);

  // Whether the answer is being written on the terminal (the live reply shows
  // text).
  enum class Writing : bool { No, Yes };

  // Characters (grapheme clusters) a tool label keeps before the ellipsis.
  static constexpr std::size_t maxToolLength = 60;

  Phase phase = Phase::Thinking;
  // The spinner verb and token count of the working line.
  std::optional<std::string> verb{};
  std::optional<std::int64_t> tokens{};
  // Label of the running tool; only in phase Tool.
  std::optional<std::string> tool{};
  // Subagents at work; only in phase Agents.
  std::optional<std::int64_t> agents{};

  // The activity of a turn. `verb` and `tokens` are those of the working line
  // on the screen (both absent without one). A tool whose result has not
  // arrived since the latest user message is the running tool; an "Agent" or
  // "Task" call counts as waiting on its subagents.
  static TurnActivity evaluate(const std::vector<ChatItem>& chat, std::int64_t runningAgents,
                               std::optional<std::string> verb, std::optional<std::int64_t> tokens,
                               Writing writing, std::optional<std::string_view> cwd);

  // The same with the working line read off the screen (nothing without one).
  static TurnActivity evaluate(const std::vector<ChatItem>& chat, std::int64_t runningAgents,
                               const std::optional<WorkingLine>& workingLine, Writing writing,
                               std::optional<std::string_view> cwd);

  // A tool's label: its display name and the first line of its shell command
  // (or its title), cut to maxToolLength characters with "…".
  static std::string label(const ChatTool& tool, std::optional<std::string_view> cwd);

  bool operator==(const TurnActivity&) const = default;
};

}  // namespace varnel::core
