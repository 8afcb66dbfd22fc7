/*
 * Writes and reads by hand the few protocol-buffer shapes a nebula certificate needs, and leaves
 * the signature to OpenSSL. load() unwraps the authority's PEM, walks its fields to confirm it is
 * an authority, and keeps the private key, the certificate's digest and its expiry. sign() checks
 * its input, writes the details in ascending field order, signs exactly those bytes and wraps both
 * in a new PEM block. It only reads the loaded state and makes its own digest context per call, so
 * calls do not disturb each other.
 */
#include "net/mesh/nebula_signer.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>

#include "base/base64.h"

namespace varnel::net {

namespace {

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes AC 02.
// Zero still writes one byte, which the mask of a /0 address relies on.
void putVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Wire type 2: tag, length, then the bytes. Field 2 gives the tag 0x12 (2 << 3 | 2).
void putBytes(std::string& out, int field, std::string_view bytes) {
  putVarint(out, static_cast<std::uint64_t>(field) << 3 | 2);
  putVarint(out, bytes.size());
  out.append(bytes);
}

void putNumber(std::string& out, int field, std::uint64_t value) {
  if (value == 0) return;  // the canonical encoding leaves defaults out
  putVarint(out, static_cast<std::uint64_t>(field) << 3);
  putVarint(out, value);
}

// Moves `at` past what it read, even on failure. False when the input ends inside a number, or
// when ten bytes (shifts 0 to 63) all say that more follow.
bool readVarint(std::string_view bytes, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
    auto byte = static_cast<std::uint8_t>(bytes[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Calls `field(number, wireType, varint, bytes)` for each field; false on a malformed buffer.
template <class Visit>
bool eachField(std::string_view bytes, Visit&& field) {
  // Fields before a malformed one have already been visited, so callers must check the result
  // before using what they collected.
  for (std::size_t at = 0; at < bytes.size();) {
    std::uint64_t tag = 0;
    if (!readVarint(bytes, at, tag)) return false;
    int wire = static_cast<int>(tag & 7);
    std::uint64_t value = 0;
    std::string_view data;
    if (wire == 0) {
      if (!readVarint(bytes, at, value)) return false;
    } else if (wire == 2) {
      // Compared with what is left rather than adding `value` to `at`, because a huge length would
      // wrap the sum and pass.
      if (!readVarint(bytes, at, value) || value > bytes.size() - at) return false;
      data = bytes.substr(at, value);
      at += value;
    } else {
      return false;
    }
    field(static_cast<int>(tag >> 3), wire, value, data);
  }
  return true;
}

// A file that cannot be opened reads as empty, which load() then refuses because it holds no PEM
// block.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sha256Digest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string pemText(std::string_view kind, std::string_view bytes) {
  std::string body = base::base64Encode(bytes);
  std::string out = "-----BEGIN " + std::string(kind) + "-----\n";
  for (std::size_t at = 0; at < body.size(); at += 64) out += body.substr(at, 64) + "\n";
  return out + "-----END " + std::string(kind) + "-----\n";
}

}  // namespace

// The label must match `kind` exactly, so a key of another type counts as absent. Text that does
// not decode also gives an empty result, so callers check for emptiness or the expected size.
std::string pemBlockBytes(std::string_view pem, std::string_view kind) {
  std::string begin = "-----BEGIN " + std::string(kind) + "-----";
  std::string end = "-----END " + std::string(kind) + "-----";
  auto from = pem.find(begin);
  if (from == std::string_view::npos) return {};
  auto to = pem.find(end, from);
  if (to == std::string_view::npos) return {};
  std::string body;
  for (char c : pem.substr(from + begin.size(), to - from - begin.size())) {
    if (c != '\n' && c != '\r' && c != ' ') body.push_back(c);
  }
  auto bytes = base::base64Decode(body);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

struct NebulaSigner::Key {
  EVP_PKEY* key = nullptr;
  ~Key() { EVP_PKEY_free(key); }
};

// Defined here, where Key is complete, because unique_ptr needs its destructor to delete it.
NebulaSigner::~NebulaSigner() = default;

base::Result<std::unique_ptr<NebulaSigner>, Failure> NebulaSigner::load(const std::filesystem::path& caCert,
                                                                        const std::filesystem::path& caKey) {
  std::string cert = pemBlockBytes(readFile(caCert), "NEBULA CERTIFICATE");
  std::string details;
  bool parsed = !cert.empty() && eachField(cert, [&](int number, int wire, std::uint64_t, std::string_view data) {
    if (number == 1 && wire == 2) details = std::string(data);
  });
  std::int64_t notAfter = 0;
  bool isCA = false;
  // Without field 1, `details` is empty and this walk succeeds without visiting anything; the
  // defaults 0 and false then cause the refusal.
  parsed = parsed && eachField(details, [&](int number, int wire, std::uint64_t value, std::string_view) {
    if (number == 6 && wire == 0) notAfter = static_cast<std::int64_t>(value);
    if (number == 8 && wire == 0) isCA = value != 0;
  });
  if (!parsed || !isCA || notAfter <= 0) return Failure{"인증 기관 인증서를 읽지 못했어요"};
  std::string key = pemBlockBytes(readFile(caKey), "NEBULA ED25519 PRIVATE KEY");
  // The block holds the 32-byte Ed25519 seed followed by the public half; OpenSSL takes the seed
  // alone and derives the rest.
  if (key.size() != 64) return Failure{"인증 기관 키를 읽지 못했어요"};
  std::unique_ptr<NebulaSigner> signer(new NebulaSigner());
  signer->key_ = std::make_unique<Key>();
  signer->key_->key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                   reinterpret_cast<const unsigned char*>(key.data()), 32);
  if (signer->key_->key == nullptr) return Failure{"인증 기관 키를 읽지 못했어요"};
  signer->issuer_ = sha256Digest(cert);
  signer->caNotAfter_ = notAfter;
  return signer;
}

base::Result<std::string, Failure> NebulaSigner::sign(const HostCertificate& host, std::int64_t nowSeconds) const {
  std::string publicKey = pemBlockBytes(host.publicKeyPEM, "NEBULA X25519 PUBLIC KEY");
  if (publicKey.size() != 32) return Failure{"기기의 공개 키가 아니에요"};
  in_addr address{};
  if (::inet_pton(AF_INET, host.address.c_str(), &address) != 1 || host.prefix < 0 || host.prefix > 32) {
    return Failure{"기기 주소가 이상해요"};
  }
  // The certificate ends a second before the authority: with an authority ending at 1000 it ends
  // at 999, so signing at 998 works and at 999 is refused.
  if (nowSeconds >= caNotAfter_ - 1) return Failure{"인증 기관의 기한이 지났어요"};
  // Shifting 32 bits by 32 is undefined, hence the separate case for 0. Prefix 10 shifts by 22 and
  // gives 0xFFC00000, 255.192.0.0.
  std::uint32_t mask = host.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - host.prefix);
  std::string details;
  putBytes(details, 1, host.name);
  std::string ips;
  putVarint(ips, ntohl(address.s_addr));
  putVarint(ips, mask);
  putBytes(details, 2, ips);
  for (const std::string& group : host.groups) putBytes(details, 4, group);
  putNumber(details, 5, static_cast<std::uint64_t>(nowSeconds));
  putNumber(details, 6, static_cast<std::uint64_t>(caNotAfter_ - 1));
  putBytes(details, 7, publicKey);
  // Field 8, which load() reads as the authority flag, stays unwritten because false is the
  // default.
  putBytes(details, 9, issuer_);

  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // No digest is named because Ed25519 hashes the message itself and signs it in one call.
  bool ok = context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->key) == 1 &&
            EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(details.data()),
                           details.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) return Failure{"인증서에 서명하지 못했어요"};
  std::string raw;
  putBytes(raw, 1, details);
  putBytes(raw, 2, std::string_view(reinterpret_cast<const char*>(signature), length));
  return pemText("NEBULA CERTIFICATE", raw);
}

}  // namespace varnel::net
