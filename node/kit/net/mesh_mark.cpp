/*
 * Decides whether a request comes from a peer, a share guest or neither, from its headers alone.
 * The peer and guest checks both compare their mark header with the one secret through matches(),
 * and only then read the describing headers. Each refuses a request that also carries the other
 * kind's mark, so one request never counts as both.
 */
#include "node/kit/net/mesh_mark.h"

#include "base/text/case_mapping.h"
#include "base/text/hex.h"
#include "base/uuid.h"
#include "http/server/http_server.h"
#include "node/kit/access/pairing.h"
#include "platform/secure_random.h"

namespace varnel::kit {

namespace {

std::optional<std::string> headerOf(const MeshMark::Headers& headers, std::string_view name) {
  auto found = headers.find(std::string(name));
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

// "%XX" sequences decoded; a value that does not decode stays as it was.
std::string decodedOrSame(const std::string& text) { return http::percentDecode(text).value_or(text); }

}  // namespace

MeshMark::MeshMark() : secret_(base::text::hexEncoded(platform::secureRandomBytes(32))) {}

bool MeshMark::matches(std::string_view presented) const {
  // An empty header and an empty secret have equal digests, so without this line they would match.
  if (secret_.empty()) return false;
  return Pairing::constantTimeEqual(Pairing::hash(presented), Pairing::hash(secret_));
}

std::optional<MeshPeer> MeshMark::peer(const Headers& headers) const {
  // The header's presence is enough to refuse, whether or not its value matches.
  if (headers.contains(std::string(guestHeader))) return std::nullopt;
  auto mark = headerOf(headers, header);
  if (!mark || !matches(*mark)) return std::nullopt;
  return MeshPeer{headerOf(headers, peerIDHeader).value_or(""),
                  headerOf(headers, peerNameHeader).value_or("")};
}

bool MeshMark::carriesGuest(const Headers& headers) const {
  auto mark = headerOf(headers, guestHeader);
  return mark && matches(*mark);
}

std::optional<ShareGuest> MeshMark::guest(const Headers& headers) const {
  if (!carriesGuest(headers)) return std::nullopt;
  if (headers.contains(std::string(header)) || headers.contains(std::string(peerIDHeader)))
    return std::nullopt;
  auto account = headerOf(headers, guestAccountHeader);
  if (!account) return std::nullopt;
  auto uuid = base::Uuid::parse(*account);
  if (!uuid) return std::nullopt;
  // Lower case gives an account one spelling, however the header wrote it.
  return ShareGuest{base::text::asciiLowercased(uuid->text()),
                    decodedOrSame(headerOf(headers, guestNameHeader).value_or("")),
                    decodedOrSame(headerOf(headers, guestEmailHeader).value_or(""))};
}

}  // namespace varnel::kit
