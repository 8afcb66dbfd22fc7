/*
 * Converts permission cards and the records inside them to and from JSON. One constant field table
 * per record names its keys and says which must be present, and the wireDecode and wireEncode
 * overloads of a type both go through that table, so reading and writing cannot drift apart. The
 * two predicates at the top look only at the decoded card and tell which request card it is.
 */
#include "node/wire/session/wire_permission.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::maybe;
using base::need;
using base::recordFields;
using base::WireJSON;

// Decoding checks `kind` and `remote` separately, so a card may name the kind and carry no
// request. Testing both here means that a true result also allows `remote` to be dereferenced.
bool WirePermission::isRemoteSession() const {
  return kind == remoteSessionKind && remote.has_value();
}

bool WirePermission::isRemoteFiles() const { return kind == remoteFilesKind && remote.has_value(); }

namespace {

const auto kOptionFields =
    recordFields<WireQuestion::Option>(need("label", &WireQuestion::Option::label),
                                       maybe("description", &WireQuestion::Option::description));

// `multiSelect` must be present even when false, and `options` even when empty:
// {"question":"q","options":[]} fails for want of `multiSelect`.
const auto kQuestionFields = recordFields<WireQuestion>(
    need("question", &WireQuestion::question), maybe("header", &WireQuestion::header),
    need("options", &WireQuestion::options), need("multiSelect", &WireQuestion::multiSelect));

const auto kPlanFields =
    recordFields<WirePlan>(need("text", &WirePlan::text), maybe("path", &WirePlan::path));

// A member added to the card needs an entry here as well. Without one it is lost in transit while
// the defaulted equality still compares it, so a decoded card would differ from the one sent.
const auto kPermissionFields = recordFields<WirePermission>(
    need("id", &WirePermission::id), maybe("agentID", &WirePermission::agentID),
    need("toolName", &WirePermission::toolName), need("displayName", &WirePermission::displayName),
    need("title", &WirePermission::title), maybe("command", &WirePermission::command),
    maybe("diff", &WirePermission::diff), need("input", &WirePermission::input),
    maybe("questions", &WirePermission::questions),
    need("answerableQuestion", &WirePermission::answerableQuestion),
    maybe("plan", &WirePermission::plan), maybe("detail", &WirePermission::detail),
    maybe("kind", &WirePermission::kind), maybe("remote", &WirePermission::remote),
    maybe("titleText", &WirePermission::titleText), maybe("ownerOnly", &WirePermission::ownerOnly),
    maybe("shareGate", &WirePermission::shareGate));

}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WireQuestion::Option& out) {
  kOptionFields.decode(value, options, out);
}
WireJSON wireEncode(const WireQuestion::Option& option, const CodingOptions& options) {
  return kOptionFields.encode(option, options);
}
void wireDecode(const WireJSON& value, const CodingOptions& options, WireQuestion& out) {
  kQuestionFields.decode(value, options, out);
}
WireJSON wireEncode(const WireQuestion& question, const CodingOptions& options) {
  return kQuestionFields.encode(question, options);
}
void wireDecode(const WireJSON& value, const CodingOptions& options, WirePlan& out) {
  kPlanFields.decode(value, options, out);
}
WireJSON wireEncode(const WirePlan& plan, const CodingOptions& options) {
  return kPlanFields.encode(plan, options);
}
void wireDecode(const WireJSON& value, const CodingOptions& options, WirePermission& out) {
  kPermissionFields.decode(value, options, out);
}
WireJSON wireEncode(const WirePermission& card, const CodingOptions& options) {
  return kPermissionFields.encode(card, options);
}

}  // namespace varnel::wire
