// The primitives against the test vectors of their RFCs and of the GCM specification.
#include "net/relay/primitives.h"

#include <gtest/gtest.h>

#include "base/text/hex.h"
#include "net/relay/testing/test_service.h"

namespace VARNEL_UNITY_ID {

using namespace varnel::net;

std::string hex(std::string_view bytes) { return varnel::base::text::hexEncoded(bytes); }

// Reads two digits at a time: "af82" gives the bytes 0xaf and 0x82. Empty text gives an empty
// string, a single digit left at the end is dropped, and a pair such as "zz" makes std::stoi
// throw.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Dereferences the result of key32FromBytes() unchecked, so the text has to be a well-formed key:
// 64 hex digits, which unhex() turns into 32 bytes.
Key32 key(std::string_view text) { return *key32FromBytes(unhex(text)); }

TEST(X25519, MatchesRfc7748DiffieHellmanVector) {
  // RFC 7748, section 6.1.
  const auto alice =
      X25519PrivateKey::fromBytes(key("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const auto bob =
      X25519PrivateKey::fromBytes(key("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  EXPECT_EQ(hex(bytesOf(alice.publicKey())),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bytesOf(bob.publicKey())),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Alice's private key with Bob's public key; the last line of the test swaps the roles. The
  // assertion stops the test before an empty result could be dereferenced.
  const auto shared = x25519(alice, bob.publicKey());
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(hex(bytesOf(*shared)),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(x25519(bob, alice.publicKey()), shared);
}

// The scalar is given unclamped: its first byte 0xa5 has low bits set and its last byte 0xc4 has
// the top bit set. The result matches only when clamping turns them into 0xa0 and 0x44.
TEST(X25519, MatchesRfc7748ScalarMultiplicationVector) {
  // RFC 7748, section 5.2, first vector.
  const auto scalar =
      X25519PrivateKey::fromBytes(key("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"));
  const auto result =
      x25519(scalar, key("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(hex(bytesOf(*result)),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

// A clamped scalar is a multiple of 8, so it takes a point of low order to zero whatever the
// private key is. That is why a freshly generated key will do here.
TEST(X25519, RefusesLowOrderPeerKeysWhoseResultIsZero) {
  const auto mine = X25519PrivateKey::generate();
  Key32 zero{};
  EXPECT_FALSE(x25519(mine, zero).has_value());
  Key32 one{};
  // Keys are little-endian, so setting byte 0 makes this the u-coordinate 1, a point of order 4.
  one[0] = 1;
  EXPECT_FALSE(x25519(mine, one).has_value());
}

TEST(Ed25519, MatchesRfc8032Vectors) {
  // RFC 8032, section 7.1, tests 1 to 3.
  struct Case {
    const char* secret;
    const char* publicKey;
    // Empty in the first vector, which makes the signed message zero bytes long.
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.publicKey);
    const Key32 seed = key(c.secret);
    const Key32 publicKey = key(c.publicKey);
    const std::string message = unhex(c.message);
    EXPECT_EQ(varnel::net::relay_testing::ed25519PublicKey(seed), publicKey);
    // Ed25519 signatures are deterministic, so the signer's output can be compared byte for byte
    // with the vector.
    EXPECT_EQ(hex(varnel::net::relay_testing::ed25519Sign(seed, message)), c.signature);
    const std::string signature = unhex(c.signature);
    EXPECT_TRUE(ed25519Verify(publicKey, message, signature));
    std::string flipped = signature;
    // Flips the lowest bit of byte 10, which lies in the first 32-byte half of the signature.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(ed25519Verify(publicKey, message, flipped));
    EXPECT_FALSE(ed25519Verify(publicKey, message + "x", signature));
    // One byte short of the 64 a signature has: a wrong length has to give false, like a wrong
    // value.
    EXPECT_FALSE(ed25519Verify(publicKey, message, signature.substr(0, 63)));
  }
}

// SHA-256 yields 32 bytes a round, so 42 bytes take two rounds, the second cut to 10 bytes. The
// expected text splits at the same place, 64 digits and then 20.
TEST(Hkdf, MatchesRfc5869Vectors) {
  // RFC 5869, appendix A, test cases 1 and 3 (SHA-256).
  EXPECT_EQ(hex(hkdfSha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                           unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
            "34007208d5b887185865");
  // An empty salt and empty info are valid input and still give the full 42 bytes.
  EXPECT_EQ(hex(hkdfSha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
            "9d201395faa4b61a96c8");
}

// Key and message are passed as plain text, not hex. The key's 4 bytes are shorter than SHA-256's
// 64-byte block, so HMAC pads it.
TEST(HmacSha256, MatchesRfc4231Vector) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(AesGcm, MatchesGcmSpecificationVectors) {
  // The GCM specification (McGrew and Viega), test cases 13, 14 and 16 (AES-256).
  struct Case {
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* aad;
    const char* sealed;  // ciphertext and tag
  };
  const char* zeroKey = "0000000000000000000000000000000000000000000000000000000000000000";
  const Case cases[] = {
      {zeroKey, "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {zeroKey, "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sealed);
    auto gcm = AesGcm::create(unhex(c.key));
    // Stops the test before gcm is dereferenced below.
    ASSERT_TRUE(gcm.has_value());
    EXPECT_EQ(hex(gcm->seal(unhex(c.nonce), unhex(c.aad), unhex(c.plaintext))), c.sealed);
    // Compares an optional with a string, so an open() that failed does not equal even the empty
    // plaintext of the first case.
    EXPECT_EQ(gcm->open(unhex(c.nonce), unhex(c.aad), unhex(c.sealed)), unhex(c.plaintext));
    std::string tampered = unhex(c.sealed);
    // The last byte belongs to the 16-byte tag, which is there even when the plaintext is empty,
    // so this works for each case.
    tampered.back() = static_cast<char>(tampered.back() ^ 0x80);
    EXPECT_FALSE(gcm->open(unhex(c.nonce), unhex(c.aad), tampered).has_value());
    // None of the cases has "other" as its additional data, so the tag cannot match although key,
    // nonce and ciphertext do.
    EXPECT_FALSE(gcm->open(unhex(c.nonce), "other", unhex(c.sealed)).has_value());
  }
  // 31 bytes is one short of an AES-256 key; create() answers with an empty result.
  EXPECT_FALSE(AesGcm::create(std::string(31, 'k')).has_value());
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // "ab" is a prefix of "abc", so comparing only the bytes both have would wrongly call them
  // equal.
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

}  // namespace VARNEL_UNITY_ID
