/*
 * Converts the session detail and its parts to and from JSON, and trims a detail for clients that
 * do not know the background phase. Each record has a constant field table that its wireDecode and
 * wireEncode hand over to. The detail adds one step of its own: after the table has run,
 * skippedBytes goes through readUnsigned64 or writeUnsigned64. The trimming works on the struct,
 * so it has to happen before encoding.
 */
#include "node/wire/session/wire_session_detail.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json/record_coding.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::wire {

using base::maybe;
using base::need;
using base::recordFields;

std::span<const base::EnumName<WireHint::Kind>> enumNames(WireHint::Kind) {
  using K = WireHint::Kind;
  // The span returned below refers to this array, so it must outlive the call. A hint text outside
  // these three fails the decode, because the hint's table gives no fallback.
  static constexpr base::EnumName<K> kNames[] = {
      {K::FolderTrust, "folderTrust"},
      {K::BlankScreen, "blankScreen"},
      {K::WaitingInTerminal, "waitingInTerminal"},
  };
  return kNames;
}

std::span<const base::EnumName<WireTask::Status>> enumNames(WireTask::Status) {
  using S = WireTask::Status;
  // These spellings are matched exactly: "in_progress" names no case here, and only the fallback
  // in the task table turns it into Pending.
  static constexpr base::EnumName<S> kNames[] = {
      {S::Pending, "pending"},
      {S::InProgress, "inProgress"},
      {S::Completed, "completed"},
  };
  return kNames;
}

namespace {

// clang-format off
const auto kHintFields = recordFields<WireHint>(
    need("kind", &WireHint::kind),
    maybe("stuck", &WireHint::stuck));

// With every key optional, an empty object still reads as a report that is present but has no
// values, which is not equal to an absent one.
const auto kStatusFields = recordFields<WireStatus>(
    maybe("model", &WireStatus::model),
    maybe("modelID", &WireStatus::modelID),
    maybe("effort", &WireStatus::effort),
    maybe("contextPercent", &WireStatus::contextPercent),
    maybe("contextTokens", &WireStatus::contextTokens),
    maybe("contextWindowSize", &WireStatus::contextWindowSize));

// The needed keys are written even at their defaults, such as a depth of 0. The status is plain
// text here, so unlike a task's status it is neither checked against names nor replaced.
const auto kAgentFields = recordFields<WireAgent>(
    need("id", &WireAgent::id),
    need("depth", &WireAgent::depth),
    need("type", &WireAgent::type),
    maybe("description", &WireAgent::description),
    maybe("toolUseID", &WireAgent::toolUseID),
    need("status", &WireAgent::status),
    need("runsInBackground", &WireAgent::runsInBackground),
    need("startedAt", &WireAgent::startedAt),
    maybe("endedAt", &WireAgent::endedAt),
    need("toolCount", &WireAgent::toolCount),
    maybe("currentTool", &WireAgent::currentTool));

// A status text that names no case is Pending; a status that is no text fails.
const auto kTaskFields = recordFields<WireTask>(
    need("id", &WireTask::id),
    need("subject", &WireTask::subject),
    maybe("activeForm", &WireTask::activeForm),
    need("status", &WireTask::status).unknownAs(WireTask::Status::Pending));

// Every field but `skippedBytes`, which is an unsigned 64-bit integer the kit
// has no rule for: it is read and written by hand below.
const auto kDetailFields = recordFields<WireSessionDetail>(
    need("id", &WireSessionDetail::id),
    need("permissions", &WireSessionDetail::permissions),
    maybe("status", &WireSessionDetail::status),
    maybe("permissionMode", &WireSessionDetail::permissionMode),
    need("agents", &WireSessionDetail::agents),
    need("changes", &WireSessionDetail::changes),
    maybe("hint", &WireSessionDetail::hint),
    maybe("notice", &WireSessionDetail::notice),
    need("malformedLines", &WireSessionDetail::malformedLines),
    maybe("turnStartedAt", &WireSessionDetail::turnStartedAt),
    maybe("activity", &WireSessionDetail::activity),
    maybe("remoteChildren", &WireSessionDetail::remoteChildren),
    maybe("viewers", &WireSessionDetail::viewers),
    maybe("exitReason", &WireSessionDetail::exitReason),
    maybe("tasks", &WireSessionDetail::tasks),
    maybe("suggestion", &WireSessionDetail::suggestion),
    maybe("noticeText", &WireSessionDetail::noticeText));
// clang-format on

constexpr std::string_view kSkippedBytes = "skippedBytes";

// 2^64: the first double above the unsigned 64-bit range.
constexpr double kTwoTo64 = 18446744073709551616.0;

// A whole, non-negative number within 64 bits. Integers the parser kept exactly
// are taken as they are; above 2^63 only the double is left, and it is taken
// when integral and below 2^64.
std::uint64_t readUnsigned64(const base::WireJSON& value) {
  // A null pointer means the value is no JSON number, so the quoted text "4096" is refused rather
  // than converted.
  const base::WireJSON::Number* number = value.numberPayload();
  if (!number) base::throwDecodeFailure(base::decode_messages::kWrongKind);
  // The exact integer is preferred because a double has only 53 bits of precision:
  // 9223372036854775807 would become 9223372036854775808.
  if (number->hasExact) {
    if (number->exact < 0) base::throwDecodeFailure("negative value");
    return static_cast<std::uint64_t>(number->exact);
  }
  const double d = number->value;
  // This accepts 4096.0 and refuses 12.5. It comes before the sign check, so -0.5 is reported as
  // the wrong kind and not as negative.
  if (!std::isfinite(d) || std::trunc(d) != d) {
    base::throwDecodeFailure(base::decode_messages::kWrongKind);
  }
  if (d < 0) base::throwDecodeFailure("negative value");
  // The bound must be checked before the cast, since converting a double outside the target's
  // range is undefined behaviour. The largest double that passes is 2^64 - 2048.
  if (d >= kTwoTo64) base::throwDecodeFailure("value out of range");
  return static_cast<std::uint64_t>(d);
}

// Offsets above 2^63 - 1 do not occur in practice (no transcript is that long);
// should one, it goes out as the nearest double rather than wrapping negative.
base::WireJSON writeUnsigned64(std::uint64_t value) {
  // The limit is cast to unsigned so that both sides compare as unsigned; the cast of the value
  // below then cannot overflow.
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return base::WireJSON::integer(static_cast<std::int64_t>(value));
  }
  // Doubles in this range lie 2048 apart, so 2^63 goes out exactly while 2^63 + 1 goes out as
  // 2^63.
  return base::WireJSON::number(static_cast<double>(value));
}

}  // namespace

WireSessionDetail legacyDetail(const WireSessionDetail& detail) {
  WireSessionDetail copy = detail;
  // Presence is tested first because the activity is optional. Only the copy is changed; the
  // caller's detail keeps its activity.
  if (copy.activity && copy.activity->phase == WireActivity::Phase::Background) {
    copy.activity.reset();
  }
  return copy;
}

WireSessionDetail detailForFeatures(const WireSessionDetail& detail,
                                    std::span<const std::string> features) {
  // The comparison is by whole text and case. An empty feature list finds nothing, so such a
  // client gets the legacy form.
  const bool knowsBackground = std::find(features.begin(), features.end(),
                                         WireFeature::turnActivityBackground) != features.end();
  return knowsBackground ? detail : legacyDetail(detail);
}

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireHint& out) {
  kHintFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireHint& value, const base::CodingOptions& options) {
  return kHintFields.encode(value, options);
}

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireStatus& out) {
  kStatusFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireStatus& value, const base::CodingOptions& options) {
  return kStatusFields.encode(value, options);
}

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireAgent& out) {
  kAgentFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireAgent& value, const base::CodingOptions& options) {
  return kAgentFields.encode(value, options);
}

// An unknown status text is replaced during this decode, so encoding the task again writes
// "pending" and not the text that was read.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireTask& out) {
  kTaskFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireTask& value, const base::CodingOptions& options) {
  return kTaskFields.encode(value, options);
}

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireSessionDetail& out) {
  // The table runs first, so a failure in one of its fields is reported before any problem with
  // skippedBytes. When skippedBytes is what fails, the other fields of the output have already
  // been filled in.
  kDetailFields.decode(value, options, out);
  const base::WireJSON* skipped = value[kSkippedBytes];
  // A missing key and an explicit null are both treated as missing, as the key is required.
  if (!skipped || skipped->isNull()) {
    base::DecodeFailure failure{std::string(base::decode_messages::kMissing)};
    failure.prependKey(kSkippedBytes);
    throw failure;
  }
  try {
    out.skippedBytes = readUnsigned64(*skipped);
  } catch (base::DecodeFailure& failure) {
    // readUnsigned64 does not know which key it reads, so the key is added here to give the
    // failure its path. Catching by reference and rethrowing with a bare throw passes on that
    // same, now extended, failure.
    failure.prependKey(kSkippedBytes);
    throw;
  }
}

base::WireJSON wireEncode(const WireSessionDetail& value, const base::CodingOptions& options) {
  base::WireJSON object = kDetailFields.encode(value, options);
  // Written even when 0, because the decoder above refuses a detail without this key.
  object.set(std::string(kSkippedBytes), writeUnsigned64(value.skippedBytes));
  return object;
}

}  // namespace varnel::wire
