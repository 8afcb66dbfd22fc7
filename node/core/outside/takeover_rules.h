#pragma once
// Takeover rules: before the node ends an outside agent to carry its conversation on
// inside, it must know which process runs the session and be sure enough that ending it
// is right; while ending it, it must tell whether the process it aimed at is gone.
//
//   auto lookup = TakeoverRules::lookup(key, control, sessionsFolder, marker);
//   if (auto* target = std::get_if<TakeoverTarget>(&lookup)) ...
//   while (!TakeoverRules::isGone(*target, control)) ...
//
// ClaudeProcessControl is what the rules ask of the processes of one agent home: their
// session records, facts of one process, liveness, the three stop steps, and the agents
// that run without a record. The node's implementation reads /proc and signals through
// pidfds; tests give their own.
//
// A start that both sides give in clock ticks is compared exactly: a process that took a
// reused pid is never the agent. Only start dates fall back to the 2-second window.
//
// Thread safety: the rules are stateless; implementations of ClaudeProcessControl are
// immutable and callable from any thread. Every call may block: run it off an actor.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/core/transcript/claude_session_record.h"

namespace varnel::core {

// A live process's command line, working folder and start time.
struct ClaudeProcessFacts {
  std::vector<std::string> arguments;  // never empty
  std::optional<std::string> cwd;
  std::optional<double> startedAt;  // seconds since 1970
  // Clock ticks after boot (field 22 of /proc/<pid>/stat), where they could be read: an
  // exact start, so a process that took the pid afterwards is told apart.
  std::optional<std::uint64_t> startTicks{};
  bool operator==(const ClaudeProcessFacts&) const = default;
};

enum class ClaudeStopStep { interrupt, terminate, kill };

inline constexpr ClaudeStopStep kClaudeStopSteps[] = {
    ClaudeStopStep::interrupt, ClaudeStopStep::terminate, ClaudeStopStep::kill};

class ClaudeProcessControl {
 public:
  virtual ~ClaudeProcessControl() = default;
  // The session records of live processes in `sessionsFolder`, in listing order.
  virtual std::vector<ClaudeSessionRecord> records(const std::string& sessionsFolder) const = 0;
  virtual std::optional<ClaudeProcessFacts> facts(std::int32_t pid) const = 0;
  virtual bool isAlive(std::int32_t pid) const = 0;
  // Delivers the step to the record's process while it still is the process `facts`
  // describe; true when it was delivered (advisory: only `isGone` judges success).
  virtual bool send(ClaudeStopStep step, const ClaudeSessionRecord& record,
                    const ClaudeProcessFacts& facts) const = 0;
  // Lower-case session ids of agents that run without a record, from their command lines.
  virtual std::set<std::string> unrecordedSessions(const std::optional<std::string>& ownMarker,
                                                   const std::set<std::int32_t>& excluding) const = 0;
};

struct TakeoverTarget {
  ClaudeSessionRecord record;
  ClaudeProcessFacts facts;
  bool operator==(const TakeoverTarget&) const = default;
};

struct TakeoverRefused {
  std::string text;
  bool operator==(const TakeoverRefused&) const = default;
};

struct TakeoverNotRunning {
  bool operator==(const TakeoverNotRunning&) const = default;
};

using TakeoverLookup = std::variant<TakeoverTarget, TakeoverRefused, TakeoverNotRunning>;

namespace TakeoverRules {

inline constexpr std::string_view kNotATerminal =
    "터미널이 아닌 곳(IDE 등)에서 연 세션이라 이어받을 수 없어요. 그 앱에서 세션을 끝낸 뒤 이어서 "
    "열어 주세요.";
inline constexpr std::string_view kUncertainMatch =
    "이 세션을 연 Claude를 확실히 찾지 못했어요. 그 터미널에서 Claude를 끝낸 뒤 이어서 열어 주세요.";
inline constexpr std::string_view kTwoOrMore =
    "이 세션을 연 Claude가 둘 이상이에요. 하나만 남기고 끝낸 뒤 다시 해 주세요.";

// Seconds east of UTC of the local zone at an instant.
using ZoneOffset = ClaudeSessionRecord::ZoneOffset;
ZoneOffset localZone();

// The one live process that runs session `key` (lower case), refused or not running.
TakeoverLookup lookup(std::string_view key, const ClaudeProcessControl& control,
                      const std::string& sessionsFolder, const std::optional<std::string>& ownMarker,
                      const ZoneOffset& zone = localZone());
// Nothing when the record's process may be stopped, else the refusal text: a record of
// another kind than "interactive", a command line that is not an outside agent, another
// folder (links resolved), another start.
std::optional<std::string> verify(const ClaudeSessionRecord& record, const ClaudeProcessFacts& facts,
                                  const std::optional<std::string>& ownMarker,
                                  const ZoneOffset& zone = localZone());
// Whether the target no longer runs: not alive, no facts, another program, another start.
bool isGone(const TakeoverTarget& target, const ClaudeProcessControl& control);

}  // namespace TakeoverRules

}  // namespace varnel::core
