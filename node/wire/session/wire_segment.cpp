/*
 * Converts prompt parts and segments to and from JSON, and rewrites thought segments for clients
 * that do not know them. Each record has one field table that serves both decoding and encoding,
 * so the two directions share the same keys. Enumeration fields get their texts from the enumNames
 * overloads. compatible() stands apart from the coding: it returns a new value and leaves the
 * segment it is called on unchanged.
 */
#include "node/wire/session/wire_segment.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::EnumName;
using base::maybe;
using base::need;
using base::recordFields;
using base::WireJSON;

// The unnamed parameter only selects the overload by its type. A new kind needs an entry here,
// since a text outside the table fails the read.
std::span<const EnumName<WireSegment::Kind>> enumNames(WireSegment::Kind) {
  using K = WireSegment::Kind;
  // Static because the returned span points into this array and must outlive the call.
  static constexpr EnumName<K> kNames[] = {{K::User, "user"},
                                           {K::Assistant, "assistant"},
                                           {K::Tools, "tools"},
                                           {K::Edit, "edit"},
                                           {K::Agent, "agent"},
                                           {K::Command, "command"},
                                           {K::Interrupted, "interrupted"},
                                           {K::ApiError, "apiError"},
                                           {K::Compact, "compact"},
                                           {K::Thought, "thought"}};
  return kNames;
}

std::span<const EnumName<WireSegment::Pending>> enumNames(WireSegment::Pending) {
  using P = WireSegment::Pending;
  static constexpr EnumName<P> kNames[] = {
      {P::Queued, "queued"}, {P::Sending, "sending"}, {P::Failed, "failed"}};
  return kNames;
}

// Builds the replacement from four named fields instead of clearing the rest, so a field added to
// WireSegment later is dropped for these clients unless it is listed here. An absent text or
// turnSeconds stays absent.
WireSegment WireSegment::compatible(ThoughtSupport thoughts) const {
  if (thoughts == ThoughtSupport::Supported || kind != Kind::Thought) return *this;
  return WireSegment{.id = id, .kind = Kind::Assistant, .text = text, .turnSeconds = turnSeconds};
}

namespace {

// Both fields are optional, so an empty object reads as a part with neither; nothing here enforces
// that just one is set.
const auto kUserPartFields = recordFields<WireUserPart>(
    maybe("text", &WireUserPart::text), maybe("attachment", &WireUserPart::attachment));

// A field added to WireSegment also needs an entry here; without one it would count in equality
// but be lost in JSON. No entry depends on the kind, so any mix of fields is coded as given.
const auto kSegmentFields = recordFields<WireSegment>(
    need("id", &WireSegment::id), need("kind", &WireSegment::kind),
    maybe("text", &WireSegment::text), maybe("label", &WireSegment::label),
    maybe("output", &WireSegment::output), maybe("summary", &WireSegment::summary),
    maybe("tools", &WireSegment::tools), maybe("attachments", &WireSegment::attachments),
    maybe("parts", &WireSegment::parts), maybe("pending", &WireSegment::pending),
    maybe("held", &WireSegment::held), maybe("sendNow", &WireSegment::sendNow),
    maybe("live", &WireSegment::live), maybe("note", &WireSegment::note),
    maybe("turnSeconds", &WireSegment::turnSeconds), maybe("remote", &WireSegment::remote),
    maybe("labelText", &WireSegment::labelText), maybe("sender", &WireSegment::sender));

}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WireUserPart& out) {
  kUserPartFields.decode(value, options, out);
}
WireJSON wireEncode(const WireUserPart& part, const CodingOptions& options) {
  return kUserPartFields.encode(part, options);
}
void wireDecode(const WireJSON& value, const CodingOptions& options, WireSegment& out) {
  kSegmentFields.decode(value, options, out);
}
WireJSON wireEncode(const WireSegment& segment, const CodingOptions& options) {
  return kSegmentFields.encode(segment, options);
}

}  // namespace varnel::wire
