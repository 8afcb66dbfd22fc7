/*
 * Converts the control check and its report to and from JSON. One field table per record type
 * lists the keys with their members, and the coding functions just pass their arguments to it, so
 * reading and writing share the same keys.
 */
#include "node/wire/state/wire_control_report.h"

#include "base/json/record_coding.h"

namespace varnel::wire {
namespace {

using base::maybe;
using base::need;
using Mapping = WireControlReport::Mapping;
using SelfConnect = WireControlReport::SelfConnect;

// `need` marks a key that must be present and `maybe` one that may be missing or null. Only "ok"
// is required, so {"ok": false} is a readable mapping.
const auto kMappingFields = base::recordFields<Mapping>(
    maybe("method", &Mapping::method), need("ok", &Mapping::ok),
    maybe("externalIP", &Mapping::externalIP), maybe("externalPort", &Mapping::externalPort),
    maybe("error", &Mapping::error));

const auto kSelfConnectFields = base::recordFields<SelfConnect>(
    need("tried", &SelfConnect::tried), need("ok", &SelfConnect::ok),
    maybe("error", &SelfConnect::error));

// A struct member without an entry here is neither read nor written. Making a key `need` causes
// reports that lack it to fail as a whole; "reasons" must be present even when its list is empty.
const auto kReportFields = base::recordFields<WireControlReport>(
    need("verdict", &WireControlReport::verdict), need("reasons", &WireControlReport::reasons),
    maybe("advice", &WireControlReport::advice),
    maybe("publicIPv4", &WireControlReport::publicIPv4),
    maybe("localIPv4s", &WireControlReport::localIPv4s),
    maybe("gateway", &WireControlReport::gateway),
    need("mappingVariesByDestination", &WireControlReport::mappingVariesByDestination),
    need("tcp", &WireControlReport::tcp), need("udp", &WireControlReport::udp),
    need("selfConnect", &WireControlReport::selfConnect),
    maybe("probeURL", &WireControlReport::probeURL),
    maybe("localTCPPort", &WireControlReport::localTCPPort),
    maybe("steps", &WireControlReport::steps));

// Both flags are required, while "report" is left out until there is one.
const auto kCheckFields = base::recordFields<WireControlCheck>(
    need("running", &WireControlCheck::running), need("keeping", &WireControlCheck::keeping),
    maybe("report", &WireControlCheck::report), maybe("error", &WireControlCheck::error));

}  // namespace

// These overloads stay outside the unnamed namespace because the header declares them for other
// callers.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, Mapping& out) {
  kMappingFields.decode(value, options, out);
}
base::WireJSON wireEncode(const Mapping& value, const base::CodingOptions& options) {
  return kMappingFields.encode(value, options);
}
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                SelfConnect& out) {
  kSelfConnectFields.decode(value, options, out);
}
base::WireJSON wireEncode(const SelfConnect& value, const base::CodingOptions& options) {
  return kSelfConnectFields.encode(value, options);
}
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireControlReport& out) {
  kReportFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireControlReport& value, const base::CodingOptions& options) {
  return kReportFields.encode(value, options);
}
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireControlCheck& out) {
  kCheckFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireControlCheck& value, const base::CodingOptions& options) {
  return kCheckFields.encode(value, options);
}

}  // namespace varnel::wire
