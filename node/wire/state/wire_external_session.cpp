#include "node/wire/state/wire_external_session.h"

#include "base/json/record_coding.h"
#include "node/wire/state/session_key.h"

namespace varnel::wire {

using base::CodingOptions;
using base::maybe;
using base::need;
using base::WireJSON;
using Takeover = WireExternalSession::Takeover;

std::span<const base::EnumName<Takeover>> enumNames(Takeover) {
  static constexpr base::EnumName<Takeover> kNames[] = {{Takeover::Waiting, "waiting"},
                                                        {Takeover::Stopping, "stopping"}};
  return kNames;
}

std::string WireExternalSession::key() const { return SessionKey::external(id); }

namespace {

// `takeover` is coded by hand: it reads as text, and an unknown text means none.
const auto kExternalSessionFields = base::recordFields<WireExternalSession>(
    need("id", &WireExternalSession::id), need("folder", &WireExternalSession::folder),
    need("title", &WireExternalSession::title),
    maybe("customTitle", &WireExternalSession::customTitle),
    need("lastActivity", &WireExternalSession::lastActivity),
    need("running", &WireExternalSession::running), maybe("busy", &WireExternalSession::busy),
    maybe("workspaceID", &WireExternalSession::workspaceID),
    maybe("waiting", &WireExternalSession::waiting));

}  // namespace

void wireDecode(const WireJSON& v, const CodingOptions& o, WireExternalSession& out) {
  kExternalSessionFields.decode(v, o, out);
  const base::ObjectReader reader(v, o);
  const std::optional<std::string> takeover = reader.maybe<std::string>("takeover");
  out.takeover = takeover ? base::enumFromRaw<Takeover>(*takeover) : std::nullopt;
}

WireJSON wireEncode(const WireExternalSession& r, const CodingOptions& o) {
  WireJSON object = kExternalSessionFields.encode(r, o);
  if (r.takeover) object.set("takeover", wireEncode(*r.takeover, o));
  return object;
}

}  // namespace varnel::wire
