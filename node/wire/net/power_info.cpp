/*
 * Codes PowerInfo as JSON in both directions through a single field table, so the reader and the
 * writer cannot disagree on the key or its rule.
 */
#include "node/wire/net/power_info.h"

#include "base/json/record_coding.h"

namespace varnel::wire {
namespace {
const auto kPowerInfoFields = base::recordFields<PowerInfo>(base::need("lan", &PowerInfo::lan));
}  // namespace

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, PowerInfo& out) {
  kPowerInfoFields.decode(value, options, out);
}
base::WireJSON wireEncode(const PowerInfo& value, const base::CodingOptions& options) {
  return kPowerInfoFields.encode(value, options);
}

}  // namespace varnel::wire
