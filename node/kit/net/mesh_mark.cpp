#include "node/kit/net/mesh_mark.h"

#include "base/text/case_mapping.h"
#include "base/text/hex.h"
#include "base/uuid.h"
#include "node/kit/access/pairing.h"
#include "platform/secure_random.h"

namespace varnel::kit {

namespace {

std::optional<std::string> headerOf(const MeshMark::Headers& headers, std::string_view name) {
  auto found = headers.find(std::string(name));
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences decoded; a malformed sequence leaves the whole text as it was.
std::string percentDecodedOrSame(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return text;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return text;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace

MeshMark::MeshMark() : secret_(base::text::hexEncoded(platform::secureRandomBytes(32))) {}

bool MeshMark::matches(std::string_view presented) const {
  if (secret_.empty()) return false;
  return Pairing::constantTimeEqual(Pairing::hash(presented), Pairing::hash(secret_));
}

std::optional<MeshPeer> MeshMark::peer(const Headers& headers) const {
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
  return ShareGuest{base::text::asciiLowercased(uuid->text()),
                    percentDecodedOrSame(headerOf(headers, guestNameHeader).value_or("")),
                    percentDecodedOrSame(headerOf(headers, guestEmailHeader).value_or(""))};
}

}  // namespace varnel::kit
