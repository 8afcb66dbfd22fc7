/*
 * Wraps OpenSSL's EVP interface in value types and string views, with unique_ptr deleters
 * releasing each handle on every return path. Failures split in two: bad keys, signatures or
 * sealed text come back as nullopt or false, while OpenSSL failing where the input cannot be to
 * blame mostly ends in openSslBroken, which aborts. X25519 keys are kept as raw bytes and turned
 * into OpenSSL objects for each agreement. AesGcm instead keeps one cipher context and starts it
 * afresh with key and nonce for each message.
 */
#include "net/relay/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/secure_random.h"

namespace varnel::net {
namespace {

// This and the next four are stateless deleters, so a unique_ptr using one stays as small as a raw
// pointer.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* unsignedBytes(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// OpenSSL failing on a well-formed call (out of memory) leaves nothing sensible to do.
[[noreturn]] void openSslBroken(const char* call) {
  std::fprintf(stderr, "OpenSSL failed in %s\n", call);
  std::abort();
}

}  // namespace

std::optional<Key32> key32FromBytes(std::string_view bytes) {
  if (bytes.size() != 32) return std::nullopt;
  Key32 key;
  std::memcpy(key.data(), bytes.data(), 32);
  return key;
}

// The view points into `key` and copies nothing, so the key must outlive it. A view of a temporary
// key lasts only to the end of the full expression.
std::string_view bytesOf(const Key32& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

X25519PrivateKey X25519PrivateKey::generate() {
  // The 32 must match key32FromBytes, which yields nothing for any other length.
  const std::string random = platform::secureRandomBytes(32);
  return fromBytes(*key32FromBytes(random));
}

X25519PrivateKey X25519PrivateKey::fromBytes(const Key32& bytes) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
  if (!key) openSslBroken("EVP_PKEY_new_raw_private_key");
  Key32 publicKey;
  // In and out: the buffer's capacity going in, the number of bytes written coming back.
  std::size_t length = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 || length != 32) {
    openSslBroken("EVP_PKEY_get_raw_public_key");
  }
  return X25519PrivateKey(bytes, publicKey);
}

std::optional<Key32> x25519(const X25519PrivateKey& privateKey, const Key32& peerPublic) {
  PkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.bytes().data(),
                                            32));
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), 32));
  if (!mine || !theirs) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new(mine.get(), nullptr));
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), theirs.get()) != 1) {
    return std::nullopt;
  }
  Key32 shared{};
  std::size_t length = shared.size();
  if (EVP_PKEY_derive(context.get(), shared.data(), &length) != 1 || length != 32) {
    return std::nullopt;
  }
  // Gathers the bits of all 32 bytes, so `any` stays 0 only when every byte is 0. There is no
  // early exit, so the time does not depend on where the first non-zero byte of the secret lies.
  unsigned char any = 0;
  for (unsigned char byte : shared) any |= byte;
  if (any == 0) return std::nullopt;
  return shared;
}

bool ed25519Verify(const Key32& publicKey, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), 32));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a named
  // digest here.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means valid. A mismatch gives 0 and other errors may give a negative value, which would
  // count as true without the comparison.
  return EVP_DigestVerify(context.get(), unsignedBytes(signature), signature.size(),
                          unsignedBytes(message), message.size()) == 1;
}

std::string sha256(std::string_view data) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(unsignedBytes(data), data.size(), reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  std::string mac(32, '\0');
  unsigned int length = 32;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), unsignedBytes(data),
           data.size(), reinterpret_cast<unsigned char*>(mac.data()), &length) == nullptr) {
    openSslBroken("HMAC");
  }
  return mac;
}

std::string hkdfSha256(std::string_view inputKey, std::string_view salt, std::string_view info,
                       std::size_t length) {
  // Declared before the context made from it, so it is released after that context.
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) openSslBroken("EVP_KDF_fetch");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) openSslBroken("EVP_KDF_CTX_new");
  // A writable array, since the parameter constructor takes a non-const char pointer.
  char digest[] = "SHA256";
  // The entries point at the callers' bytes instead of copying them, so those must stay alive
  // until EVP_KDF_derive returns. The casts only drop const for the interface; the inputs are
  // read, not written. A size of 0 for the digest name means its length is found by its
  // terminating null, and the last entry ends the list.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(inputKey.data()),
                                        inputKey.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  if (EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(out.data()), length,
                     params) != 1) {
    openSslBroken("EVP_KDF_derive");
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Only the content comparison is constant in time; a difference in length shows at once.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Lives on the heap behind context_, so moving an AesGcm passes a pointer and leaves no second
// copy of the key. The destructor wipes the key before the memory is given back.
struct AesGcm::Context {
  EVP_CIPHER_CTX* cipher = nullptr;
  unsigned char key[32];
  ~Context() {
    EVP_CIPHER_CTX_free(cipher);
    OPENSSL_cleanse(key, sizeof key);
  }
};

// The constructor, moves and destructor are defined here because destroying a unique_ptr<Context>
// needs the complete type, which the header only declares. A moved-from AesGcm has a null context_
// and may only be destroyed or assigned to.
AesGcm::AesGcm(std::unique_ptr<Context> context) : context_(std::move(context)) {}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

std::optional<AesGcm> AesGcm::create(std::string_view key) {
  if (key.size() != 32) return std::nullopt;
  auto context = std::make_unique<Context>();
  context->cipher = EVP_CIPHER_CTX_new();
  if (context->cipher == nullptr) openSslBroken("EVP_CIPHER_CTX_new");
  std::memcpy(context->key, key.data(), 32);
  return AesGcm(std::move(context));
}

void AesGcm::sealInto(std::string_view nonce, std::string_view aad, std::string_view first,
                      std::string_view second, char* out) {
  EVP_CIPHER_CTX* cipher = context_->cipher;
  auto* output = reinterpret_cast<unsigned char*>(out);
  int length = 0;
  // Setting key and nonce again resets the context, so nothing carries over from the previous
  // message. No nonce is remembered either: the caller must never use one twice under the same
  // key, as GCM requires.
  if (nonce.size() != kNonceSize ||
      EVP_EncryptInit_ex(cipher, EVP_aes_256_gcm(), nullptr, context_->key,
                         unsignedBytes(nonce)) != 1) {
    openSslBroken("EVP_EncryptInit_ex");
  }
  // A null output marks the bytes as associated data, authenticated but not written. They must go
  // in before any text.
  if (!aad.empty() &&
      EVP_EncryptUpdate(cipher, nullptr, &length, unsignedBytes(aad), static_cast<int>(aad.size())) != 1) {
    openSslBroken("EVP_EncryptUpdate");
  }
  std::size_t written = 0;
  // The parts are encrypted as one stream, each landing right behind the last. With 5 and 3 bytes
  // `written` goes 0, 5, 8, and the tag fills out[8] to out[23].
  for (std::string_view part : {first, second}) {
    if (part.empty()) continue;
    if (EVP_EncryptUpdate(cipher, output + written, &length, unsignedBytes(part),
                          static_cast<int>(part.size())) != 1) {
      openSslBroken("EVP_EncryptUpdate");
    }
    written += static_cast<std::size_t>(length);
  }
  // GCM has no padding, so this adds no bytes, but the tag can be read only after it.
  if (EVP_EncryptFinal_ex(cipher, output + written, &length) != 1) openSslBroken("EVP_EncryptFinal_ex");
  written += static_cast<std::size_t>(length);
  if (EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, kTagSize, output + written) != 1) {
    openSslBroken("EVP_CTRL_GCM_GET_TAG");
  }
}

std::string AesGcm::seal(std::string_view nonce, std::string_view aad,
                         std::string_view plaintext) {
  std::string out(plaintext.size() + kTagSize, '\0');
  sealInto(nonce, aad, plaintext, {}, out.data());
  return out;
}

std::optional<std::string> AesGcm::open(std::string_view nonce, std::string_view aad,
                                        std::string_view sealed) {
  if (sealed.size() < kTagSize || nonce.size() != kNonceSize) return std::nullopt;
  std::string out(sealed.size() - kTagSize, '\0');
  // All of it in `first`; `rest` is the (empty) place after it.
  if (!openInto(nonce, aad, sealed, out.data(), out.size(), out.data() + out.size())) return std::nullopt;
  return out;
}

bool AesGcm::openInto(std::string_view nonce, std::string_view aad, std::string_view sealed,
                      char* first, std::size_t firstSize, char* rest) {
  if (sealed.size() < kTagSize || nonce.size() != kNonceSize) return false;
  const std::size_t textSize = sealed.size() - kTagSize;
  // Keeps textSize - firstSize below from wrapping around. For 30 sealed bytes and firstSize 4,
  // textSize is 14: `first` gets bytes 0 to 3, `rest` gets 4 to 13, and the tag is bytes 14 to 29.
  if (firstSize > textSize) return false;
  EVP_CIPHER_CTX* cipher = context_->cipher;
  int length = 0;
  if (EVP_DecryptInit_ex(cipher, EVP_aes_256_gcm(), nullptr, context_->key,
                         unsignedBytes(nonce)) != 1) {
    openSslBroken("EVP_DecryptInit_ex");
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(cipher, nullptr, &length, unsignedBytes(aad), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  // OPENSSL_cleanse is not optimized away as a plain memset may be. When the buffers are the
  // sealed bytes themselves, this destroys the ciphertext too, so a failed open cannot be retried
  // on them.
  const auto wipe = [&] {
    OPENSSL_cleanse(first, firstSize);
    OPENSSL_cleanse(rest, textSize - firstSize);
  };
  const std::pair<char*, std::string_view> parts[] = {{first, sealed.substr(0, firstSize)},
                                                       {rest, sealed.substr(firstSize, textSize - firstSize)}};
  for (const auto& [out, part] : parts) {
    if (part.empty()) continue;
    // GCM is a stream cipher: every byte given comes out at once, so each part lands whole.
    if (EVP_DecryptUpdate(cipher, reinterpret_cast<unsigned char*>(out), &length, unsignedBytes(part),
                          static_cast<int>(part.size())) != 1 ||
        static_cast<std::size_t>(length) != part.size()) {
      wipe();
      return false;
    }
  }
  // Copied out because the control call takes a non-const pointer and `sealed` is read-only.
  unsigned char tag[kTagSize];
  std::memcpy(tag, sealed.data() + textSize, kTagSize);
  unsigned char tail[16];
  // The expected tag must be set before the final step, which is where it is compared. `tail` only
  // gives that step somewhere to write; GCM has no bytes left by then.
  if (EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(cipher, tail, &length) != 1) {
    // The tag did not match: the plaintext written so far must not escape.
    wipe();
    return false;
  }
  return true;
}

}  // namespace varnel::net
