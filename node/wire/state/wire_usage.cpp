/*
 * Reads and writes the usage record, its windows and its per-model entries as JSON. Constant field
 * tables say which members must be present, and the coding functions delegate to them. A usage
 * value nests windows and models, so their rules decide whether the whole reading succeeds.
 */
#include "node/wire/state/wire_usage.h"

#include "base/json/record_coding.h"

namespace varnel::wire {
namespace {

using base::maybe;
using base::need;
using base::recordFields;

// maybe lets a member be missing or null when read and leaves it out when it is empty, while a
// window without "usedPercent" fails.
const auto kLimitFields = recordFields<WireLimit>(need("usedPercent", &WireLimit::usedPercent),
                                                  maybe("resetsAt", &WireLimit::resetsAt));

const auto kUsageModelFields = recordFields<WireUsage::Model>(need("name", &WireUsage::Model::name),
                                                         need("limit", &WireUsage::Model::limit));

// "models" is required although it may be empty: a usage with no models writes "models":[], and
// text without that key fails.
const auto kUsageFields = recordFields<WireUsage>(
    maybe("session", &WireUsage::session), maybe("week", &WireUsage::week),
    need("models", &WireUsage::models), maybe("checkedAt", &WireUsage::checkedAt));

}  // namespace

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireLimit& out) {
  kLimitFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireLimit& value, const base::CodingOptions& options) {
  return kLimitFields.encode(value, options);
}
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireUsage::Model& out) {
  kUsageModelFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireUsage::Model& value, const base::CodingOptions& options) {
  return kUsageModelFields.encode(value, options);
}
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireUsage& out) {
  kUsageFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireUsage& value, const base::CodingOptions& options) {
  return kUsageFields.encode(value, options);
}

}  // namespace varnel::wire
