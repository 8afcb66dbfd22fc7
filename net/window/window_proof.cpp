/*
 * Turns two PCs' X25519 window keys and a nonce into a proof, and builds and reads the raw HTTP
 * heads that carry both. The verifier sends windowNonce() through windowChallengeAnswer; the
 * prover takes it out with challengeNonce, computes windowProof and inserts it with withProof; the
 * verifier then recomputes the value in checkWindowProof. Both ends reach the same HMAC key
 * because the agreement is symmetric, so they must name prover and verifier in the same order. The
 * only shared state is proofKey's table.
 */
#include "net/window/window_proof.h"

#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include "base/base64.h"
#include "net/relay/key_file.h"
#include "platform/secure_random.h"

namespace varnel::net {

namespace {

std::string proofText(std::string_view service, std::string_view prover,
                      std::string_view verifier, std::string_view nonce) {
  std::string text(kWindowProofLabel);
  // The line breaks keep neighbouring fields apart: prover "1" with verifier "23" and prover "12"
  // with verifier "3" would otherwise both join to "123" and share a proof.
  for (std::string_view part : {service, prover, verifier, nonce}) {
    text += '\n';
    text += part;
  }
  return text;
}

// The key of a pair of window keys, derived once per pair: a PC proves and checks many
// connections with the same few peers, and the agreement is most of a proof's cost.
std::string proofKey(const X25519PrivateKey& own, const Key32& peerPublic) {
  static std::mutex lock;
  static std::map<std::pair<Key32, Key32>, std::string> derived;  // guarded by lock
  // Own key first, so a process that holds several keys never mixes up their entries.
  const std::pair<Key32, Key32> pair{own.publicKey(), peerPublic};
  {
    std::lock_guard guard(lock);
    if (auto found = derived.find(pair); found != derived.end()) return found->second;
  }
  // Derived without the lock, so other pairs need not wait. Two threads may derive the same pair
  // at once; both get equal bytes and emplace keeps the first.
  const std::optional<Key32> shared = x25519(own, peerPublic);
  if (!shared) return "";
  std::string key = hkdfSha256(bytesOf(*shared), "", kWindowProofLabel, 32);
  std::lock_guard guard(lock);
  // A network has a few dozen PCs; a bound keeps keys of long-gone peers from piling up.
  if (derived.size() >= 1024) derived.clear();
  derived.emplace(pair, key);
  return key;
}

std::string proofLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

base::Result<std::shared_ptr<const X25519PrivateKey>, std::string> loadWindowKey(
    const std::filesystem::path& dir) {
  auto key = loadOrCreateKey(dir / kWindowKeyFile);
  if (key.isError()) return "창구 키를 읽지 못했어요: " + key.error().text();
  return std::make_shared<const X25519PrivateKey>(key.value());
}

std::optional<Key32> windowPublicKey(std::string_view text) {
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters without padding; a
  // padded text of 44 stops here.
  if (text.size() != 43) return std::nullopt;
  auto bytes = base::base64UrlDecode(text);
  if (!bytes) return std::nullopt;
  return key32FromBytes(*bytes);
}

std::string windowPublicText(const X25519PrivateKey& key) { return publicKeyText(key); }

std::string windowNonce() { return base::base64UrlEncode(platform::secureRandomBytes(32)); }

std::string windowProof(const X25519PrivateKey& own, const Key32& peerPublic,
                        std::string_view service, std::string_view prover,
                        std::string_view verifier, std::string_view nonce) {
  const std::string key = proofKey(own, peerPublic);
  // Anybody can compute an HMAC under an empty key, so a failed agreement must give no proof.
  if (key.empty()) return "";
  return base::base64UrlEncode(hmacSha256(key, proofText(service, prover, verifier, nonce)));
}

bool checkWindowProof(const X25519PrivateKey& own, const Key32& proverPublic,
                      std::string_view service, std::string_view prover,
                      std::string_view verifier, std::string_view nonce, std::string_view proof) {
  if (nonce.empty() || proof.empty()) return false;
  const std::string expected = windowProof(own, proverPublic, service, prover, verifier, nonce);
  if (expected.empty()) return false;
  return constantTimeEqual(expected, proof);
}

std::string windowChallengeRequest(std::string_view host) {
  return "GET " + std::string(kWindowChallengePath) + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\n\r\n";
}

std::string windowChallengeAnswer(std::string_view nonce) {
  return "HTTP/1.1 200 OK\r\nX-Varnel-Challenge: " + std::string(nonce) +
         "\r\nContent-Length: 0\r\n\r\n";
}

std::string headValue(const std::string& head, std::string_view name) {
  // Starting at the first line break skips the request or status line, whose colons (a URL, a host
  // with a port) are not header separators.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && proofLowered(line.substr(0, colon)) == name) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      return value;
    }
    // The blank line that ends a head has no colon and is passed over. When a header is repeated,
    // the first one has already been returned.
    at = end;
  }
  return "";
}

std::optional<std::string> challengeNonce(const std::string& head) {
  if (!head.starts_with("HTTP/1.1 200 ") && !head.starts_with("HTTP/1.0 200 ")) return std::nullopt;
  std::string nonce = headValue(head, "x-varnel-challenge");
  if (nonce.empty()) return std::nullopt;
  return nonce;
}

std::string withProof(std::string_view head, std::string_view proof) {
  // Placing the proof first matters with headValue, which returns the first match. A head without
  // a line break comes back unchanged.
  const std::size_t line = head.find("\r\n");
  if (line == std::string_view::npos) return std::string(head);
  std::string out(head.substr(0, line + 2));
  out += "X-Varnel-Proof: ";
  out += proof;
  out += "\r\n";
  out += head.substr(line + 2);
  return out;
}

}  // namespace varnel::net
