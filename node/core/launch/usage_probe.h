#pragma once
// Plan usage: what the node shows its clients of the user's Claude plan (the
// five-hour session limit, the weekly limit, the weekly limits of single models),
// read from two sources:
//
//   - the usage probe: one non-interactive run of the agent with "/usage"
//     (ClaudeProbe::kArguments); its line-by-line JSON output carries a
//     structured rate-limit record or the text of the "/usage" screen;
//   - the live limits each status line may carry (LiveRateLimits).
//
// PlanUsage::combine merges both into the values clients see.
//
//   ClaudeProbe probe = ClaudeProbe::parse(output);
//   std::optional<UsageReport> report = probe.usage(now, "Europe/Berlin");
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "base/json/wire_json.h"
#include "node/core/session/status_line.h"

namespace varnel::core {

struct UsageReport {
  // The limit an entry measures: the session limit, or a weekly one (of all
  // models when `model` is absent).
  struct Scope {
    enum class Kind { Session, Week };
    Kind kind = Kind::Session;
    std::optional<std::string> model;
    bool operator==(const Scope&) const = default;
  };
  struct Entry {
    Scope scope;
    std::int64_t usedPercent = 0;
    std::optional<base::Date> resetsAt;
    bool operator==(const Entry&) const = default;
  };

  std::vector<Entry> entries;

  // The weekly entries of single models, in order.
  std::vector<Entry> modelWeeks() const;

  // The structured record {"limits": [...]}; nothing for an absent value or one
  // without a "limits" array. Elements that do not read are left out.
  static std::optional<UsageReport> parse(const base::WireJSON* rateLimits);
  // The text of the "/usage" screen: one entry per line "Current session: 37% used
  // · resets 3pm (America/Los_Angeles)". Never absent. `timeZone` is an IANA id
  // (the machine's zone), used when a line names no known zone.
  static UsageReport parse(std::string_view text, base::Date now, std::string_view timeZone);
  // "Jan 5 at 3:30pm", "Jan 5 at 3pm", "3:30pm", "3pm" (any letter case) in the
  // zone: the next such time (a month-day more than a day in the past moves to
  // next year); nothing for any other phrase.
  static std::optional<base::Date> resetDate(std::string_view phrase, base::Date now,
                                             std::string_view zone);
  // An ISO 8601 date-time with a zone ("...T15:00:00.123Z"); fractions ignored.
  static std::optional<base::Date> isoDate(std::string_view text);

  bool operator==(const UsageReport&) const = default;
};

struct ClaudeProbe {
  // -p, --no-session-persistence, --settings {"disableAllHooks":true},
  // --output-format stream-json --verbose /usage
  static const std::array<std::string_view, 8> kArguments;

  std::vector<std::string> slashCommands;
  std::set<std::string> skills;
  std::optional<std::string> model;
  std::optional<std::string> resultText;
  std::optional<UsageReport> rateLimits;

  // Reads the whole standard output of a probe run; lines that are not JSON are
  // passed over.
  static ClaudeProbe parse(std::string_view output);
  // The structured report when there is one, else the result text read as the
  // "/usage" screen, else nothing.
  std::optional<UsageReport> usage(base::Date now, std::string_view timeZone) const;

  bool operator==(const ClaudeProbe&) const = default;
};

struct LiveRateLimits {
  std::optional<UsageLimit> fiveHour;
  std::optional<UsageLimit> sevenDay;
  base::Date seenAt;  // when these values were last seen to change

  // The limits after one status line of a session: renewed only when the new
  // line's limits differ from the session's previous line.
  static std::optional<LiveRateLimits> update(const std::optional<LiveRateLimits>& current,
                                              const std::optional<StatusLineInfo>& previous,
                                              const StatusLineInfo& next, base::Date now);
  bool operator==(const LiveRateLimits&) const = default;
};

struct PlanUsage {
  struct ModelLimit {
    std::string name;
    UsageLimit limit;
    bool operator==(const ModelLimit&) const = default;
  };

  std::optional<UsageLimit> session;
  std::optional<UsageLimit> week;
  std::vector<ModelLimit> models;
  std::optional<base::Date> checkedAt;

  bool isEmpty() const { return !session && !week && models.empty(); }

  static PlanUsage combine(const std::optional<LiveRateLimits>& live,
                           const std::optional<UsageReport>& report,
                           const std::optional<base::Date>& reportAt);
  static std::vector<ModelLimit> modelLimits(const std::optional<UsageReport>& report);
  // The earliest shown reset time not later than now: the values are stale.
  std::optional<base::Date> passedReset(base::Date now) const;

  bool operator==(const PlanUsage&) const = default;
};

}  // namespace varnel::core
