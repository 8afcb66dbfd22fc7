#pragma once
// The window proof: how one PC's varnel-net shows another PC's inbound listener and tunnel
// port that a connection comes from it, not from some other process, account or web page
// that merely reaches the mesh address.
//
// Each PC's join holds a window key (X25519, "window.key" in its 0700 state folder, 0600),
// whose public half it registers with the control server on every node-list poll; the node
// list (signed by the control server) carries each device's public half. A connection
// opens with one exchange before anything else:
//
//   A → B:  GET /.varnel/window HTTP/1.1                  (kWindowChallengePath)
//   B → A:  HTTP/1.1 200 OK, X-Varnel-Challenge: <32 random bytes, base64url>
//   A → B:  its first real request (or CONNECT) with X-Varnel-Proof: <proof>
//
//   shared = X25519(A's window key, B's public)   (B: X25519(B's window key, A's public))
//   key    = HKDF-SHA256(shared, salt "", info kWindowProofLabel, 32)
//   proof  = base64url(HMAC-SHA256(key, label \n service \n A's id \n B's id \n nonce))
//
// The proof is bound to B's fresh nonce (no replay), to both device ids and to the service
// ("inbound" or "tunnel"), so B cannot use it elsewhere; the key never leaves its file. B
// refuses a connection without a valid proof before any mark is added. Everything after the
// first request rides on the proven connection (A keeps connections open and reuses them),
// so the proof costs one round trip and an HMAC on each side per new connection (the key
// agreement is made once per pair of PCs and kept), nothing per request.
//
//   auto proof = windowProof(myKey, peerPublic, kInboundService, "12", "34", nonce);
//   bool ok = checkWindowProof(myKey, callerPublic, kInboundService, "12", "34", nonce, proof);
//
// Thread safety: safe from any thread; the key derived for each pair of window keys is kept
// in a process-wide table under its own lock; the key file's functions do blocking file I/O.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/relay/primitives.h"

namespace varnel::net {

inline constexpr std::string_view kWindowProofLabel = "varnel-window-proof/1";
inline constexpr std::string_view kWindowChallengePath = "/.varnel/window";
inline constexpr std::string_view kInboundService = "inbound";
inline constexpr std::string_view kTunnelService = "tunnel";
// The file in join's state folder.
inline constexpr std::string_view kWindowKeyFile = "window.key";

// The window key of join's state folder, made on first use (0600 in a 0700 folder).
base::Result<std::shared_ptr<const X25519PrivateKey>, std::string> loadWindowKey(
    const std::filesystem::path& dir);
// A device's public half as the node list carries it (base64url, 43 characters); nothing
// for anything else.
std::optional<Key32> windowPublicKey(std::string_view text);
std::string windowPublicText(const X25519PrivateKey& key);

// 32 fresh random bytes, base64url.
std::string windowNonce();
// The proof of `prover` to `verifier` for `service` and `nonce`; empty when the peer's key
// is unusable (a low-order key).
std::string windowProof(const X25519PrivateKey& own, const Key32& peerPublic,
                        std::string_view service, std::string_view prover,
                        std::string_view verifier, std::string_view nonce);
// Whether `proof` is the prover's proof for that nonce; constant time, false on any failure.
bool checkWindowProof(const X25519PrivateKey& own, const Key32& proverPublic,
                      std::string_view service, std::string_view prover,
                      std::string_view verifier, std::string_view nonce, std::string_view proof);

// The challenge request and its answer, as raw HTTP/1.1 bytes.
std::string windowChallengeRequest(std::string_view host);
std::string windowChallengeAnswer(std::string_view nonce);
// The value of header `name` (lower case) in a raw head, blanks around it trimmed; empty
// when absent.
std::string headValue(const std::string& head, std::string_view name);
// The nonce of a challenge answer's head; nothing when the head is not a 200 carrying one.
std::optional<std::string> challengeNonce(const std::string& head);
// `head` (a request head, request line first) with X-Varnel-Proof set right after its
// request line.
std::string withProof(std::string_view head, std::string_view proof);

}  // namespace varnel::net
