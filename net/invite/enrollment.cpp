/*
 * Builds the texts and keys that a device and the control server must compute identically, and
 * signs and checks the server's replies. An invite key yields three labelled hashes; one of them
 * keys the HMAC over the enrollment request, whose nonce also enters the agreed poll key and the
 * text the server signs. Every proof text opens with its own label, so a proof made for one
 * purpose does not fit another. Changing a label, a field's order or a separator breaks agreement
 * with peers that still use the old form.
 */
#include "net/invite/enrollment.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/base64.h"
#include "base/files/atomic_file.h"
#include "base/text/hex.h"
#include "platform/secure_random.h"

namespace varnel::net {

namespace {

std::string sha256Raw(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Hashes label, zero byte, key. The label makes the three values of one invite key unrelated to
// each other, so knowing the key id does not reveal the enroll key.
std::string derived(std::string_view label, std::string_view key) {
  std::string input(label);
  input.push_back('\0');
  input += key;
  return base::text::hexEncoded(sha256Raw(input));
}

}  // namespace

InviteKeys InviteKeys::derive(std::string_view authKey) {
  return {derived("varnel-invite-id/1", authKey), derived("varnel-enroll/1", authKey),
          derived("varnel-poll/1", authKey)};
}

std::string PollShare::text() const { return base::base64UrlEncode(bytesOf(key.publicKey())); }

// Each side passes its own private half and the other's public half and reaches the same X25519
// secret. HKDF then mixes in the nonce and gives 32 bytes, returned as 64 hex digits. Both sides
// must pass the same nonce text, or their keys differ.
std::optional<std::string> agreedPollKey(const X25519PrivateKey& own, std::string_view otherShare,
                                         std::string_view nonce) {
  auto raw = base::base64UrlDecode(otherShare);
  if (!raw) return std::nullopt;
  auto other = key32FromBytes(*raw);
  if (!other) return std::nullopt;
  auto shared = x25519(own, *other);
  if (!shared) return std::nullopt;
  return base::text::hexEncoded(hkdfSha256(bytesOf(*shared), nonce, "varnel-poll-key/1", 32));
}

// The proof field itself is left out, as it is computed from this text. A hostname "pc" becomes
// the line "2:pc" and an empty field the line "0:", so an empty field still holds its place.
std::string enrollProofText(const EnrollRequest& r) {
  std::string text = "varnel-enroll/1\n";
  for (const std::string* part :
       {&r.keyID, &r.publicKey, &r.hostname, &r.os, &r.hardware, &r.nonce, &r.pollShare}) {
    // Lengths first, so no two requests share a text by moving bytes between fields.
    text += std::to_string(part->size()) + ":" + *part + "\n";
  }
  return text;
}

std::string enrollProof(std::string_view enrollKey, const EnrollRequest& request) {
  return hmacBase64(enrollKey, enrollProofText(request));
}

std::string pollProofText(std::uint64_t node, std::int64_t version, std::int64_t time,
                          std::string_view nonce, std::string_view window) {
  std::string text = "varnel-poll/1\n" + std::to_string(node) + "\n" + std::to_string(version) + "\n" +
                     std::to_string(time) + "\n" + std::string(nonce);
  // The window line is added only when there is a window, which keeps the text of a poll without
  // one unchanged.
  if (!window.empty()) text += "\nwindow " + std::string(window);
  return text;
}

std::string byeProofText(std::uint64_t node, std::int64_t time, std::string_view nonce, std::string_view run) {
  return "varnel-bye/1\n" + std::to_string(node) + "\n" + std::to_string(time) + "\n" + std::string(nonce) + "\n" +
         std::string(run);
}

std::string hmacBase64(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length);
  return base::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

// The count is of bytes before encoding, so the text is longer: 16 bytes give 22 characters
// without padding.
std::string randomToken(std::size_t count) {
  return base::base64UrlEncode(platform::secureRandomBytes(count));
}

// The signature covers the reply's exact bytes, so a reply must be checked as received, before any
// parsing and rewriting.
std::string signedText(std::string_view label, std::string_view nonce, std::string_view reply) {
  return std::string(label) + "\n" + std::string(nonce) + "\n" + std::string(reply);
}

std::string keyFingerprint(std::string_view publicRaw) {
  return base::base64UrlEncode(sha256Raw(publicRaw));
}

bool verifySignature(std::string_view publicRaw, std::string_view text, std::string_view signature) {
  auto raw = base::base64UrlDecode(signature);
  // The length is checked first because the call below reads 32 bytes from the pointer whatever
  // the view's size.
  if (!raw || publicRaw.size() != 32) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicRaw.data()), 32);
  if (key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The digest type is null because Ed25519 hashes internally and takes the whole text in one
  // call. Only a result of 1 is a match; errors can be negative, so testing for non-zero would
  // accept them.
  bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}

base::Result<std::unique_ptr<ServerKey>, Failure> ServerKey::loadOrCreate(
    const std::filesystem::path& file) {
  std::unique_ptr<ServerKey> key(new ServerKey());
  EVP_PKEY* pkey = nullptr;
  if (FILE* in = std::fopen(file.c_str(), "re")) {
    pkey = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    // A file that opens but holds no Ed25519 key is an error and is not replaced: a new key would
    // have another fingerprint than the one existing invites carry.
    if (pkey == nullptr || EVP_PKEY_id(pkey) != EVP_PKEY_ED25519) {
      EVP_PKEY_free(pkey);
      return Failure{"서버 키 파일을 읽지 못했어요: " + file.string()};
    }
  } else {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 ||
        EVP_PKEY_keygen(context, &pkey) != 1) {
      EVP_PKEY_CTX_free(context);
      return Failure{"서버 키를 만들지 못했어요"};
    }
    EVP_PKEY_CTX_free(context);
    // The PEM text is built in memory, unencrypted, so that replaceFile() gets it whole and the
    // file's private access is what protects it.
    BIO* memory = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(memory, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(memory, &data);
    auto saved = base::replaceFile(file, std::string_view(data, static_cast<std::size_t>(size)),
                                   base::FileAccess::Private);
    // data points into the BIO's own buffer, so the BIO may be freed only after the save.
    BIO_free(memory);
    if (saved.isError()) {
      EVP_PKEY_free(pkey);
      return Failure{"서버 키를 저장하지 못했어요: " + saved.error().text()};
    }
  }
  // From here the ServerKey owns pkey and its destructor frees it, also on the error return below;
  // the earlier returns free it themselves.
  key->key_ = pkey;
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(pkey, raw, &length) != 1) return Failure{"서버 키가 이상해요"};
  key->publicRaw_.assign(reinterpret_cast<const char*>(raw), length);
  return key;
}

ServerKey::~ServerKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string ServerKey::publicBase64() const { return base::base64UrlEncode(publicRaw_); }

std::string ServerKey::fingerprint() const { return keyFingerprint(publicRaw_); }

std::string ServerKey::sign(std::string_view text) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // An Ed25519 signature is exactly 64 bytes.
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  bool ok = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
            EVP_DigestSign(context, signature, &length,
                           reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(context);
  // A failed signing gives an empty text, which verifySignature() does not accept.
  if (!ok) return {};
  return base::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(signature), length));
}

}  // namespace varnel::net
