/*
 * Converts WirePort and WireListeningPort to and from JSON through one field table per type. The
 * wireDecode and wireEncode overloads pass the value and the caller's options to the matching
 * table, so each member's reading and writing rule is stated once.
 */
#include "node/wire/net/wire_port.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::lenient;
using base::maybe;
using base::need;
using base::WireJSON;
using PortKind = WireListeningPort::Kind;

std::span<const base::EnumName<PortKind>> enumNames(PortKind) {
  // Static storage keeps the returned span valid after the call; the argument only picks the
  // overload and its value is ignored.
  static constexpr base::EnumName<PortKind> kNames[] = {
      {PortKind::Dev, "dev"}, {PortKind::System, "system"}, {PortKind::App, "app"}};
  return kNames;
}

namespace {

// A missing need member fails the record, a missing maybe member does not; omitWhen(false) drops
// keep from the output unless it is true.
const auto kPortFields = base::recordFields<WirePort>(
    need("id", &WirePort::id), need("machine", &WirePort::machine),
    need("machineName", &WirePort::machineName), need("port", &WirePort::port),
    need("localPort", &WirePort::localPort), maybe("label", &WirePort::label),
    maybe("connections", &WirePort::connections), maybe("keep", &WirePort::keep).omitWhen(false),
    maybe("closesAt", &WirePort::closesAt));

const auto kListeningFields = base::recordFields<WireListeningPort>(
    need("port", &WireListeningPort::port), maybe("process", &WireListeningPort::process),
    maybe("address", &WireListeningPort::address), lenient("kind", &WireListeningPort::kind));

}  // namespace

void wireDecode(const WireJSON& v, const CodingOptions& o, WirePort& out) {
  kPortFields.decode(v, o, out);
}
WireJSON wireEncode(const WirePort& r, const CodingOptions& o) { return kPortFields.encode(r, o); }
void wireDecode(const WireJSON& v, const CodingOptions& o, WireListeningPort& out) {
  kListeningFields.decode(v, o, out);
}
WireJSON wireEncode(const WireListeningPort& r, const CodingOptions& o) {
  return kListeningFields.encode(r, o);
}

}  // namespace varnel::wire
