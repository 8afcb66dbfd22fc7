#pragma once
// StatusLineInfo: the status report Claude Code posts through the status-line
// command of a session, parsed into the few values the node keeps (model, effort,
// session name, context use, cost, plan limits, version).
//
// Where the input comes from: the status-line route parses the posted body into
// a WireJSON value; the node turns it into a StatusLineInfo, keeps it as the
// session's status and compares it with the previous one before publishing.
//
//   StatusLineInfo info = StatusLineInfo::parse(report);
//   info.model;            // "Opus 5.5" (display name, else the id)
//   info.contextPercent;   // 50 for "used_percentage": 49.5
//
// Parsing never fails: a missing member, a member of another JSON kind or a
// number out of the 64-bit range leaves its field absent.
//
// Thread safety: plain values; parse is a pure function, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "base/date.h"
#include "base/json/wire_json.h"

namespace varnel::core {

// One plan limit.
struct UsageLimit {
  // Used share of the limit, in whole percent.
  std::int64_t usedPercent = 0;
  std::optional<base::Date> resetsAt{};

  // A limit from an object whose "used_percentage" is a number (rounded, halves
  // away from zero) with "resets_at" as seconds since 1970 when it is a number;
  // nothing for an absent value, a missing or non-number percentage, or one
  // outside the 64-bit range.
  static std::optional<UsageLimit> parse(const base::WireJSON* value);

  bool operator==(const UsageLimit&) const = default;
};

struct StatusLineInfo {
  // The model's display name, or its id when the report has no display name.
  std::optional<std::string> model{};
  std::optional<std::string> modelID{};
  // The reasoning effort level as the agent reports it.
  std::optional<std::string> effort{};
  std::optional<std::string> sessionName{};
  // Used share of the context window, in whole percent.
  std::optional<std::int64_t> contextPercent{};
  // The session's total cost in US dollars.
  std::optional<double> costUSD{};
  std::optional<std::string> transcriptPath{};
  // Input tokens now in the context.
  std::optional<std::int64_t> contextTokens{};
  std::optional<std::int64_t> contextWindowSize{};
  std::optional<UsageLimit> fiveHour{};
  std::optional<UsageLimit> sevenDay{};
  std::optional<UsageLimit> spendLimit{};
  // The agent program's version; never empty.
  std::optional<std::string> version{};

  // Never fails; a report that is not an object gives every field absent.
  static StatusLineInfo parse(const base::WireJSON& report);

  bool operator==(const StatusLineInfo&) const = default;
};

}  // namespace varnel::core
