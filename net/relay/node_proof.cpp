/*
 * Both ends reach the same proof through proofFromShared: nodeProof agrees on the secret from the
 * node's private key and the relay's ephemeral one, checkNodeProof from the opposite halves before
 * comparing.
 */
#include "net/relay/node_proof.h"

namespace varnel::net {
namespace {

std::string proofFromShared(const Key32& shared, std::string_view nonce) {
  const std::string proofKey = hkdfSha256(bytesOf(shared), nonce, kNodeProofLabel, 32);
  return hmacSha256(proofKey, nonce);
}

}  // namespace

RelayResult<std::string> nodeProof(const X25519PrivateKey& nodeKey, std::string_view relayEphemeral,
                                   std::string_view nonce) {
  const std::optional<Key32> peer = key32FromBytes(relayEphemeral);
  // A peer key of the wrong length skips the agreement, so both kinds of failure end in the one
  // error below.
  const std::optional<Key32> shared = peer ? x25519(nodeKey, *peer) : std::nullopt;
  if (!shared) return RelayError::other("중계기의 임시 키가 이상해요");
  return proofFromShared(*shared, nonce);
}

bool checkNodeProof(const X25519PrivateKey& relayEphemeral, const Key32& certKey,
                    std::string_view nonce, std::string_view proof) {
  const std::optional<Key32> shared = x25519(relayEphemeral, certKey);
  if (!shared || proof.size() != 32) return false;
  return constantTimeEqual(proofFromShared(*shared, nonce), proof);
}

}  // namespace varnel::net
