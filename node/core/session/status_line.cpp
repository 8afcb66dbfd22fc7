/*
 * Builds the session's status from a parsed report by walking key paths such as context_window,
 * then used_percentage. member() does the walking, and the other readers take the kind of value
 * they need from what it finds, so one missing path does not stop the rest from being read.
 * Percentages are rounded, and the model and version are settled last, once the struct is built.
 */
#include "node/core/session/status_line.h"

#include <initializer_list>
#include <string_view>

#include "base/json/wire_json_members.h"
#include "node/core/session/checked_integer.h"

namespace varnel::core {
namespace {

using base::WireJSON;

// The member at a path of keys; nothing as soon as one step is missing or not an
// object.
const WireJSON* member(const WireJSON& root, std::initializer_list<std::string_view> path) {
  const WireJSON* value = &root;
  for (std::string_view key : path) {
    value = (*value)[key];
    if (value == nullptr) return nullptr;
  }
  return value;
}

// Copies the text out of the report. An empty string counts as present here; a caller that wants
// it absent must clear it.
std::optional<std::string> stringAt(const WireJSON& root,
                                    std::initializer_list<std::string_view> path) {
  const WireJSON* value = member(root, path);
  if (value == nullptr) return std::nullopt;
  const std::string* text = value->stringValue();
  if (text == nullptr) return std::nullopt;
  return *text;
}

// A JSON number as a 64-bit integer, a fraction rounded (halves away from
// zero); an integer text keeps its exact value. Nothing outside [-2^63, 2^63).
std::optional<std::int64_t> roundedInteger(const WireJSON* value) {
  const WireJSON::Number* number = value == nullptr ? nullptr : value->numberPayload();
  if (number == nullptr) return std::nullopt;
  // Comes before the double because a double cannot hold every integer above 2^53:
  // 9007199254740993 would turn into 9007199254740992.
  if (number->hasExact) return number->exact;
  return checkedInteger(number->value, FloatingRounding::ToNearestOrAwayFromZero);
}

}  // namespace

std::optional<UsageLimit> UsageLimit::parse(const WireJSON* value) {
  if (value == nullptr) return std::nullopt;
  const std::optional<std::int64_t> used = roundedInteger((*value)["used_percentage"]);
  // The percentage is required, the reset time is not: 7.5 without "resets_at" gives usedPercent 8
  // and no resetsAt.
  if (!used) return std::nullopt;
  UsageLimit limit{.usedPercent = *used};
  if (const WireJSON* resets = (*value)["resets_at"]) {
    if (const std::optional<double> seconds = resets->numberValue()) {
      limit.resetsAt = base::Date::fromSecondsSince1970(*seconds);
    }
  }
  return limit;
}

StatusLineInfo StatusLineInfo::parse(const WireJSON& report) {
  StatusLineInfo info{
      .model = stringAt(report, {"model", "display_name"}),
      .modelID = stringAt(report, {"model", "id"}),
      .effort = stringAt(report, {"effort", "level"}),
      .sessionName = stringAt(report, {"session_name"}),
      .contextPercent = roundedInteger(member(report, {"context_window", "used_percentage"})),
      .costUSD = std::nullopt,
      .transcriptPath = stringAt(report, {"transcript_path"}),
      .contextTokens =
          base::truncatedInteger(member(report, {"context_window", "total_input_tokens"})),
      .contextWindowSize =
          base::truncatedInteger(member(report, {"context_window", "context_window_size"})),
      .fiveHour = UsageLimit::parse(member(report, {"rate_limits", "five_hour"})),
      .sevenDay = UsageLimit::parse(member(report, {"rate_limits", "seven_day"})),
      .spendLimit = UsageLimit::parse(member(report, {"rate_limits", "spend_limit"})),
      .version = stringAt(report, {"version"}),
  };
  // Copies, so modelID stays set too. An empty display name is still a value and does not fall
  // back.
  if (!info.model) info.model = info.modelID;
  if (const WireJSON* cost = member(report, {"cost", "total_cost_usd"})) {
    // Keeps the fraction, unlike the percentages.
    info.costUSD = cost->numberValue();
  }
  // Upholds the header's rule that a version is never empty.
  if (info.version && info.version->empty()) info.version.reset();
  return info;
}

}  // namespace varnel::core
