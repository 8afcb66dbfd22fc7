/*
 * Turns a request's headers and query into one decision: refuse, relay to another PC, or serve
 * here.
 */
#include "node/kit/screen/screen_gate.h"

namespace varnel::kit {

ScreenGate::Decision ScreenGate::admit(const Headers& headers, const std::map<std::string, std::string>& query,
                                       const MeshPeerOf& meshPeer, const Authenticate& authenticate) {
  using Kind = Decision::Kind;
  // Calling an empty std::function would throw, hence the test.
  const std::optional<ScreenMeshPeer> peer = meshPeer ? meshPeer(headers) : std::nullopt;
  std::optional<std::string> token;
  // A header without the "Bearer " prefix counts as none, so the query item is tried.
  if (auto header = headers.find("authorization"); header != headers.end() && header->second.starts_with("Bearer ")) {
    token = header->second.substr(7);
  } else if (auto item = query.find("token"); item != query.end()) {
    token = item->second;
  }
  // A mesh peer skips authenticate altogether. This check precedes the machine item, so an unknown
  // caller gets 401 whatever it names.
  if (!peer && (!token || !authenticate(*token))) return {Kind::Refuse, 401, kNotPaired, {}, {}};
  if (auto machine = query.find("machine"); machine != query.end() && !machine->second.empty()) {
    if (peer) return {Kind::Refuse, 400, kNoChaining, {}, {}};
    return {Kind::Relay, 0, {}, machine->second, {}};
  }
  return {Kind::Serve, 0, {}, {}, peer ? peer->name + "에서" : std::string(kLocalLabel)};
}

}  // namespace varnel::kit
