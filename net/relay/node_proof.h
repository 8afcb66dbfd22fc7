#pragma once
// The node proof: how a node shows the relay that it holds the key of its node
// certificate. The relay sends a fresh X25519 public key `e` and 32 random bytes `nonce`;
// both sides compute
//
//   shared = X25519(node private key, e)                 (the relay: X25519(its e private, cert key))
//   proof  = HMAC-SHA256(HKDF-SHA256(shared, salt nonce, info kNodeProofLabel, 32), nonce)
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

#include "net/relay/primitives.h"
#include "net/relay/relay_error.h"

namespace varnel::net {

// 23 ASCII bytes, the same in the relay and every node agent.
inline constexpr std::string_view kNodeProofLabel = "varnel-relay-node-proof";
static_assert(kNodeProofLabel.size() == 23);

// The 32-byte proof. Fails when `relayEphemeral` is not a 32-byte key or the agreement
// gives all zeros.
RelayResult<std::string> nodeProof(const X25519PrivateKey& nodeKey, std::string_view relayEphemeral,
                                   std::string_view nonce);

// Whether `proof` is the node proof for this challenge; false on any failure. Compares in
// constant time.
bool checkNodeProof(const X25519PrivateKey& relayEphemeral, const Key32& certKey,
                    std::string_view nonce, std::string_view proof);

}  // namespace varnel::net
