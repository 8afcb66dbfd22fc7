/*
 * Turns activity records into JSON and back through two field tables, and cuts a background task's
 * text down to one short line. The decode and encode functions only hand over to the tables, so a
 * field's key and whether it may be absent are decided there. The phase goes through the name list
 * of enumNames().
 */
#include "node/wire/session/wire_activity.h"

#include "base/json/record_coding.h"
#include "base/text/grapheme.h"
#include "base/text/lines.h"
#include "base/text/whitespace.h"

namespace varnel::wire {

using base::CodingOptions;
using base::EnumName;
using base::maybe;
using base::need;
using base::recordFields;
using base::WireJSON;

// The argument's value is unused; its type alone picks this overload.
std::span<const EnumName<WireActivity::Phase>> enumNames(WireActivity::Phase) {
  using P = WireActivity::Phase;
  // Static storage is needed because the returned span only points at the array.
  static constexpr EnumName<P> kNames[] = {{P::Thinking, "thinking"},
                                           {P::Responding, "responding"},
                                           {P::Tool, "tool"},
                                           {P::Agents, "agents"},
                                           {P::Background, "background"}};
  return kNames;
}

std::optional<std::string> WireBackgroundTask::summaryLine(std::string_view text) {
  for (const std::string_view line : base::text::splitLines(text)) {
    const std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(line);
    // Blank lines are passed over, so the first line with content decides the result.
    if (trimmed.empty()) continue;
    const std::string_view head = base::text::graphemePrefix(trimmed, kSummaryMaxCharacters);
    // A prefix of at most 80 characters that is as long in bytes as the whole line means that
    // nothing was cut, so the line fits without its characters being counted.
    if (head.size() == trimmed.size()) return std::string(trimmed);
    // Cutting to 79 leaves room for the ellipsis: a line of 81 characters becomes 79 plus one, 80
    // in all.
    return std::string(base::text::graphemePrefix(trimmed, kSummaryKeptCharacters)) +
           std::string(base::text::kEllipsis);
  }
  return std::nullopt;
}

namespace {

// The kind must be present even when it is empty; a missing summary is accepted.
const auto kBackgroundTaskFields = recordFields<WireBackgroundTask>(
    need("kind", &WireBackgroundTask::kind), maybe("summary", &WireBackgroundTask::summary));

// A phase this build does not know reads as Thinking: the client then shows the
// plainest status rather than dropping the whole session detail.
const auto kActivityFields = recordFields<WireActivity>(
    need("phase", &WireActivity::phase).unknownAs(WireActivity::Phase::Thinking),
    maybe("verb", &WireActivity::verb), maybe("tokens", &WireActivity::tokens),
    maybe("tool", &WireActivity::tool), maybe("agents", &WireActivity::agents),
    maybe("backgroundTasks", &WireActivity::backgroundTasks),
    maybe("backgroundWork", &WireActivity::backgroundWork), maybe("task", &WireActivity::task));

}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WireBackgroundTask& out) {
  kBackgroundTaskFields.decode(value, options, out);
}
WireJSON wireEncode(const WireBackgroundTask& task, const CodingOptions& options) {
  return kBackgroundTaskFields.encode(task, options);
}
void wireDecode(const WireJSON& value, const CodingOptions& options, WireActivity& out) {
  kActivityFields.decode(value, options, out);
}
WireJSON wireEncode(const WireActivity& activity, const CodingOptions& options) {
  return kActivityFields.encode(activity, options);
}

}  // namespace varnel::wire
