#pragma once
// SystemClaudeProcesses: the agent processes of this machine, as the takeover and the
// outside-session scanner ask about them: the live processes' session records, facts of one
// process, liveness, the three stop steps and agents that run without a record.
//
//   auto control = std::make_shared<SystemClaudeProcesses>();
//   for (auto& record : control->records(home + "/.claude/sessions")) ...
//
// A record counts as live only while its pid names the process it describes: the pid is
// of our pid domain (machine and pid namespace; a record of a container or another machine
// names nothing here and is never signalled), the process lives (a zombie does not), it runs
// as the node's own user, and its start ticks equal the record's "procStart" when the
// record gives ticks. Another user's agent (a record of theirs, a process of theirs named
// claude) is never listed, described nor signalled, even by a node run as root. A stop step
// goes out only while the process still started at the ticks seen when it was found; the
// kill also ends the process groups of the agent's children (its tool commands).
//
// Thread safety: immutable after construction; every call reads /proc and files (blocking):
// call from the blocking pool.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/core/outside/takeover_rules.h"
#include "platform/foreign_processes.h"

namespace varnel::kit {

class SystemClaudeProcesses final : public core::ClaudeProcessControl {
 public:
  SystemClaudeProcesses() : SystemClaudeProcesses(platform::ForeignProcesses()) {}
  explicit SystemClaudeProcesses(platform::ForeignProcesses processes);

  std::vector<core::ClaudeSessionRecord> records(const std::string& sessionsFolder) const override;
  std::optional<core::ClaudeProcessFacts> facts(std::int32_t pid) const override;
  bool isAlive(std::int32_t pid) const override;
  bool send(core::ClaudeStopStep step, const core::ClaudeSessionRecord& record,
            const core::ClaudeProcessFacts& facts) const override;
  // Every process whose command line is an outside agent resuming a session, less the
  // `excluding` pids.
  std::set<std::string> unrecordedSessions(const std::optional<std::string>& ownMarker,
                                           const std::set<std::int32_t>& excluding) const override;

 private:
  platform::ForeignProcesses processes_;
  std::optional<std::string> domain_;  // ours, read once
};

}  // namespace varnel::kit
