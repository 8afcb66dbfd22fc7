#include "node/core/outside/takeover_rules.h"

#include <time.h>

#include <cmath>
#include <filesystem>

#include "base/text/case_mapping.h"
#include "node/core/outside/claude_command_line.h"

namespace varnel::core::TakeoverRules {

namespace {

// Links resolved and the path standardised; the path as written when it cannot be.
// Letter case is kept: folders on Linux differ by case.
std::string canonicalFolder(const std::string& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return std::filesystem::path(path).lexically_normal().string();
  return resolved.string();
}

}  // namespace

ZoneOffset localZone() {
  return [](base::Date at) -> std::int64_t {
    const time_t seconds = static_cast<time_t>(std::floor(at.secondsSince1970()));
    struct tm local {};
    if (::localtime_r(&seconds, &local) == nullptr) return 0;
    return local.tm_gmtoff;
  };
}

std::optional<std::string> verify(const ClaudeSessionRecord& record, const ClaudeProcessFacts& facts,
                                  const std::optional<std::string>& ownMarker,
                                  const ZoneOffset& zone) {
  if (record.interactive == false) return std::string(kNotATerminal);
  if (!ClaudeCommandLine::parse(facts.arguments, ownMarker)) return std::string(kUncertainMatch);
  if (facts.cwd && record.cwd && canonicalFolder(*facts.cwd) != canonicalFolder(*record.cwd))
    return std::string(kUncertainMatch);
  if (record.processStartTicks && facts.startTicks) {
    if (*record.processStartTicks != *facts.startTicks) return std::string(kUncertainMatch);
    return std::nullopt;
  }
  if (!facts.startedAt || !record.processStart) return std::nullopt;
  const auto same =
      record.isSameProcess(base::Date::fromSecondsSince1970(*facts.startedAt), zone);
  if (same == false) return std::string(kUncertainMatch);
  return std::nullopt;
}

TakeoverLookup lookup(std::string_view key, const ClaudeProcessControl& control,
                      const std::string& sessionsFolder, const std::optional<std::string>& ownMarker,
                      const ZoneOffset& zone) {
  const std::vector<ClaudeSessionRecord> records = control.records(sessionsFolder);
  std::vector<ClaudeSessionRecord> matches;
  std::set<std::int32_t> pids;
  for (const ClaudeSessionRecord& record : records) {
    pids.insert(record.pid);
    if (base::text::asciiLowercased(record.sessionID) == key) matches.push_back(record);
  }
  if (matches.empty()) {
    const auto unrecorded = control.unrecordedSessions(ownMarker, pids);
    if (unrecorded.count(std::string(key))) return TakeoverRefused{std::string(kUncertainMatch)};
    return TakeoverNotRunning{};
  }
  if (matches.size() > 1) return TakeoverRefused{std::string(kTwoOrMore)};
  auto facts = control.facts(matches.front().pid);
  if (!facts) return TakeoverNotRunning{};
  if (auto refusal = verify(matches.front(), *facts, ownMarker, zone))
    return TakeoverRefused{std::move(*refusal)};
  return TakeoverTarget{std::move(matches.front()), std::move(*facts)};
}

bool isGone(const TakeoverTarget& target, const ClaudeProcessControl& control) {
  const std::int32_t pid = target.record.pid;
  if (!control.isAlive(pid)) return true;
  const auto facts = control.facts(pid);
  if (!facts) return true;
  if (facts->arguments != target.facts.arguments) return true;
  if (target.facts.startTicks && facts->startTicks)
    return *target.facts.startTicks != *facts->startTicks;
  if (!target.facts.startedAt || !facts->startedAt) return false;
  return std::fabs(*target.facts.startedAt - *facts->startedAt) > 1.0;
}

}  // namespace varnel::core::TakeoverRules
