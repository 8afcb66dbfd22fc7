#include "net/relay/node_proof.h"

#include <gtest/gtest.h>

#include "platform/secure_random.h"

namespace VARNEL_UNITY_ID {

using namespace varnel::net;

TEST(NodeProof, TheRelayAcceptsOnlyTheHolderOfTheCertificatesKey) {
  const auto node = X25519PrivateKey::generate();
  const auto relay = X25519PrivateKey::generate();
  const std::string nonce = varnel::platform::secureRandomBytes(32);
  auto proof = nodeProof(node, bytesOf(relay.publicKey()), nonce);
  ASSERT_TRUE(proof.isOk());
  EXPECT_EQ(proof.value().size(), 32u);
  EXPECT_TRUE(checkNodeProof(relay, node.publicKey(), nonce, proof.value()));

  // A node without the key, a proof for another challenge, a flipped bit, a short proof.
  const auto impostor = X25519PrivateKey::generate();
  const std::string forged = nodeProof(impostor, bytesOf(relay.publicKey()), nonce).value();
  EXPECT_FALSE(checkNodeProof(relay, node.publicKey(), nonce, forged));
  const std::string otherNonce = varnel::platform::secureRandomBytes(32);
  EXPECT_FALSE(checkNodeProof(relay, node.publicKey(), otherNonce, proof.value()));
  std::string flipped = proof.value();
  flipped[31] = static_cast<char>(flipped[31] ^ 1);
  EXPECT_FALSE(checkNodeProof(relay, node.publicKey(), nonce, flipped));
  EXPECT_FALSE(checkNodeProof(relay, node.publicKey(), nonce, proof.value().substr(0, 31)));
  // A replayed proof answers an old challenge only: the relay's next challenge has a
  // fresh key and nonce.
  const auto nextRelay = X25519PrivateKey::generate();
  EXPECT_FALSE(checkNodeProof(nextRelay, node.publicKey(), nonce, proof.value()));
}

TEST(NodeProof, RefusesBadRelayKeys) {
  const auto node = X25519PrivateKey::generate();
  EXPECT_TRUE(nodeProof(node, std::string(31, 'e'), "n").isError());
  EXPECT_TRUE(nodeProof(node, std::string(32, '\0'), "n").isError());
  EXPECT_FALSE(checkNodeProof(X25519PrivateKey::generate(), Key32{}, "n", std::string(32, 'p')));
}

}  // namespace VARNEL_UNITY_ID
