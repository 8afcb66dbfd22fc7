#pragma once
// WireActivity: one line of what a session's agent is doing right now (thinking,
// writing its reply, running a tool, waiting on subagents, or letting background
// tasks run after its turn). It rides in the session detail; a change of it makes
// the detail differ, so a new detail goes out.
//
//   WireActivity activity{.phase = WireActivity::Phase::Tool, .tool = "npm test"};
//   // {"phase":"tool","tool":"npm test"}
//
// Reading is strict except for the phase: a phase text this build does not know
// reads as Thinking (a newer node may add phases), a phase that is not a string
// fails the record.
//
// Thread safety: plain values; safe to copy and read from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"

namespace varnel::wire {

// One background task of a session that still runs after the turn ended.
struct WireBackgroundTask {
  // The task's type as the agent reported it; empty when it reported none.
  std::string kind{};
  // One line that says what runs; absent when nothing is left to show.
  std::optional<std::string> summary{};

  // The longest summary kept whole, in user-perceived characters; a longer one
  // keeps kSummaryKeptCharacters and gets "…".
  static constexpr std::size_t kSummaryMaxCharacters = 80;
  static constexpr std::size_t kSummaryKeptCharacters = 79;

  // The summary line made from a task's command, name or description: its first
  // line that is not blank, trimmed of white space at both ends, cut as above.
  // Nothing when every line is blank. Pure.
  static std::optional<std::string> summaryLine(std::string_view text);

  bool operator==(const WireBackgroundTask&) const = default;
};

struct WireActivity {
  enum class Phase {
    Thinking,    // "thinking": the turn runs, nothing more specific applies
    Responding,  // "responding": the agent writes its reply
    Tool,        // "tool": a tool call runs; `tool` names it
    Agents,      // "agents": subagents run; `agents` counts them
    Background,  // "background": the turn is over, background tasks still run
  };

  Phase phase = Phase::Thinking;
  // The verb of the agent's working line on the terminal, when one is shown.
  std::optional<std::string> verb{};
  // The token count the working line shows, when it shows one.
  std::optional<std::int64_t> tokens{};
  // Label of the running tool call (Tool only).
  std::optional<std::string> tool{};
  // Number of running subagents, at least 1 (Agents only).
  std::optional<std::int64_t> agents{};
  // Number of background tasks still running (Background only).
  std::optional<std::int64_t> backgroundTasks{};
  // One entry per running background task (Background only).
  std::optional<std::vector<WireBackgroundTask>> backgroundWork{};
  // The task in progress in the session's task list (first four phases only).
  std::optional<std::string> task{};

  bool operator==(const WireActivity&) const = default;
};

std::span<const base::EnumName<WireActivity::Phase>> enumNames(WireActivity::Phase);

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireBackgroundTask&);
base::WireJSON wireEncode(const WireBackgroundTask&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireActivity&);
base::WireJSON wireEncode(const WireActivity&, const base::CodingOptions&);

}  // namespace varnel::wire
