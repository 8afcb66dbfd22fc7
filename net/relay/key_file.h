#pragma once
// Relay key files and the node's identity.
//
// A relay key file holds one X25519 private key: base64url of its 32 bytes and "\n"
// (44 bytes), readable by its owner only (0600) in a folder only its owner may enter (0700).
// The node's relay identity key (`relay.key`) and a PC's share key have this form.
//
//   auto key = loadOrCreateKey(dataDir / "relay.key");
//   std::cout << publicKeyText(key.value());
//
// Thread safety: thread-safe (no shared state); every call does blocking file I/O.

#include <filesystem>

#include "net/relay/cert.h"
#include "net/relay/primitives.h"
#include "net/relay/relay_error.h"

namespace varnel::net {

// Reads a key file. A file that cannot be read fails with the read error ("open: No such
// file or directory", kind FileMissing when it does not exist); one that does not hold a
// 32-byte key (blanks and "=" padding allowed) fails with "중계 키 파일이 이상해요: <path>".
RelayResult<X25519PrivateKey> loadKey(const std::filesystem::path& path);

// Reads the key file, or makes a new key and writes it when there is none. The file appears
// whole or not at all: it is written to a private temporary file in the same folder and
// linked into place, which fails when another process made the file meanwhile; that
// process's key is read and returned instead. A file that exists but is malformed is never
// replaced (its error is returned). Parent folders are created with mode 0700.
RelayResult<X25519PrivateKey> loadOrCreateKey(const std::filesystem::path& path);

// Base64url without padding of the key's public half (43 characters).
std::string publicKeyText(const X25519PrivateKey& key);
// The key file's text for `key`.
std::string keyFileText(const X25519PrivateKey& key);

// The node's certificate and the key it vouches for.
struct NodeIdentity {
  Cert cert;
  X25519PrivateKey key;
};

// Reads the node certificate file and the relay key file and checks that they belong
// together. Fails with "노드 인증서를 읽지 못했어요: …", "노드 인증서를 쓸 수 없어요: …",
// "중계 키를 읽지 못했어요: …" (each keeping its cause's kind) or "노드 인증서의 키가 이 PC의
// 중계 키와 달라요. 홈페이지에서 쓰기를 다시 켜 주세요". The certificate's expiry is not looked at.
RelayResult<NodeIdentity> loadIdentity(const std::filesystem::path& certPath,
                                       const std::filesystem::path& keyPath,
                                       const Key32& serviceKey);

}  // namespace varnel::net
