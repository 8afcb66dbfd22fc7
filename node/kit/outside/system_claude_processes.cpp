/*
 * Matches recorded agent sessions against the processes running now, and sends stop steps to them.
 * Records pass through pid domain, liveness, ownership and start time checks before a caller sees
 * them. A pid alone can be reused, so start ticks serve as the second half of a process's
 * identity, both when listing and when stopping.
 */
#include "node/kit/outside/system_claude_processes.h"

#include <unistd.h>

#include "node/core/outside/claude_command_line.h"

namespace varnel::kit {

namespace {

platform::EndStep endStep(core::ClaudeStopStep step) {
  switch (step) {
    case core::ClaudeStopStep::interrupt: return platform::EndStep::interrupt;
    case core::ClaudeStopStep::terminate: return platform::EndStep::terminate;
    case core::ClaudeStopStep::kill: return platform::EndStep::kill;
  }
  // Reached only when the value matches no enumerator; it then falls back to the strongest step.
  return platform::EndStep::kill;
}

core::ClaudeProcessFacts coreFacts(platform::ProcessFacts facts) {
  core::ClaudeProcessFacts out;
  out.arguments = std::move(facts.arguments);
  out.cwd = std::move(facts.cwd);
  out.startTicks = facts.startTicks;
  return out;
}

}  // namespace

// domain_ is read from the member, because the parameter has already been moved from. This needs
// processes_ to be declared before domain_ in the class.
SystemClaudeProcesses::SystemClaudeProcesses(platform::ForeignProcesses processes)
    : processes_(std::move(processes)), domain_(processes_.pidDomain()) {}

std::vector<core::ClaudeSessionRecord> SystemClaudeProcesses::records(
    const std::string& sessionsFolder) const {
  std::vector<core::ClaudeSessionRecord> out;
  for (core::ClaudeSessionRecord& record : core::ClaudeSessionRecords::readFolder(sessionsFolder)) {
    // The same pid number in another domain names a different process. A record without a domain
    // passes.
    if (record.pidDomain && record.pidDomain != domain_) continue;
    if (!processes_.isAlive(record.pid)) continue;
    if (!processes_.isOwn(record.pid)) continue;
    // With recorded ticks 9000 and a live row showing 9500, the pid now belongs to a later process
    // and the record is dropped. Without recorded ticks, the earlier checks suffice.
    if (record.processStartTicks) {
      const auto row = processes_.row(record.pid);
      if (!row || row->startTicks != *record.processStartTicks) continue;
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::optional<core::ClaudeProcessFacts> SystemClaudeProcesses::facts(std::int32_t pid) const {
  if (pid < 1 || !processes_.isAlive(pid) || !processes_.isOwn(pid)) return std::nullopt;
  auto facts = processes_.facts(pid);
  if (!facts) return std::nullopt;
  return coreFacts(std::move(*facts));
}

bool SystemClaudeProcesses::isAlive(std::int32_t pid) const { return processes_.isAlive(pid); }

bool SystemClaudeProcesses::send(core::ClaudeStopStep step, const core::ClaudeSessionRecord& record,
                                 const core::ClaudeProcessFacts& facts) const {
  if (record.pid < 1 || (record.pidDomain && record.pidDomain != domain_)) return false;
  // Ticks from the caller's facts win over those in the record.
  const std::optional<std::uint64_t> ticks =
      facts.startTicks ? facts.startTicks : record.processStartTicks;
  if (!ticks) return false;  // nothing ties the pid to the agent
  return processes_.send(endStep(step), record.pid, *ticks);
}

std::set<std::string> SystemClaudeProcesses::unrecordedSessions(
    const std::optional<std::string>& ownMarker, const std::set<std::int32_t>& excluding) const {
  std::set<std::string> out;
  const pid_t self = ::getpid();
  for (pid_t pid : processes_.pids()) {
    if (pid == self || excluding.count(pid) || !processes_.isOwn(pid)) continue;
    const auto facts = processes_.facts(pid);
    if (!facts || facts->arguments.empty()) continue;
    // Arguments that don't parse as an agent, or carry no session ID, add nothing; the set merges
    // processes sharing one ID.
    const auto agent = core::ClaudeCommandLine::parse(facts->arguments, ownMarker);
    if (agent && agent->sessionID) out.insert(*agent->sessionID);
  }
  return out;
}

}  // namespace varnel::kit
