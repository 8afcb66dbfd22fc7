#pragma once
// WSLClaudeProcesses: the agent processes inside one WSL distribution, inspected and
// signalled by tiny shell scripts run through the distribution's wsl.exe runner: the
// live session records of a records folder, whether pids live, a process's command
// line, folder and start time, and signals.
//
//   WSLClaudeProcesses processes{"Ubuntu", wsl.runner()};
//   for (auto& record : processes.records(sessionsFolder)) ...
//   processes.send(ClaudeStopStep::interrupt, record);   // only if it is still that agent
//
// A pid read from a session record may since have been reused by another process, so a
// signal goes out only when the process's start time still matches the record's.
//
// Thread safety: a plain value without state; every operation blocks (up to 10 s per
// script), so call from the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/core/launch/wsl_output.h"
#include "node/core/transcript/claude_session_record.h"
#include "node/kit/wsl/wsl_distros.h"

namespace varnel::kit {

enum class ClaudeStopStep { interrupt, terminate, kill };

struct WSLClaudeProcesses {
  std::string distro;
  WSLDistros::Run run;

  // The records of live processes among the ".json" files of `folder` (one liveness
  // run for all of them); nothing when the folder cannot be listed.
  std::vector<core::ClaudeSessionRecord> records(const std::filesystem::path& folder) const;
  // The asked pids that exist; pids below 1 are never asked.
  std::set<std::int32_t> alive(const std::vector<std::int32_t>& pids) const;
  bool isAlive(std::int32_t pid) const;
  std::optional<core::ClaudeProcessFacts> facts(std::int32_t pid) const;
  // The process's start in clock ticks since boot; nothing when it has ended.
  std::optional<std::uint64_t> startTicks(std::int32_t pid) const;
  // Sends the step's signal to the record's pid when that pid still names the process
  // the record describes (its start ticks, else its start date within 2 s); a record
  // without a start is never signalled. True when the signal was delivered.
  bool send(ClaudeStopStep step, const core::ClaudeSessionRecord& record) const;

 private:
  std::optional<WSLDistros::Output> shell(std::string_view script,
                                          const std::vector<std::string>& extra) const;
};

}  // namespace varnel::kit
