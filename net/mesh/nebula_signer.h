#pragma once
// NebulaSigner: signs nebula host certificates in this process with the mesh's certificate
// authority (Ed25519, OpenSSL), in the certificate format `nebula-cert` writes: a protocol
// buffer of the details (name, address and mask, groups, validity, the device's X25519 public
// key, the authority's fingerprint as issuer) and their signature, in a "NEBULA CERTIFICATE"
// PEM block. nebula checks the signature over the details encoded again, so fields are
// written in the one canonical encoding (field order, packed numbers, defaults left out).
//
//   auto signer = NebulaSigner::load(dir / "ca.crt", dir / "ca.key");
//   auto pem = signer.value()->sign({.name = "7", .address = "100.64.0.7", .prefix = 10,
//                                    .groups = {"user-varnel"}, .publicKeyPEM = devicePub}, now);
//
// Thread safety: sign() is const and safe to call from several threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/failure.h"

namespace varnel::net {

struct HostCertificate {
  std::string name;
  std::string address;  // dotted IPv4
  int prefix = 10;
  std::vector<std::string> groups;
  std::string publicKeyPEM;  // "NEBULA X25519 PUBLIC KEY"
};

class NebulaSigner {
 public:
  static base::Result<std::unique_ptr<NebulaSigner>, Failure> load(const std::filesystem::path& caCert,
                                                                   const std::filesystem::path& caKey);
  ~NebulaSigner();
  // The PEM certificate, valid from `nowSeconds` until a second before the authority expires.
  base::Result<std::string, Failure> sign(const HostCertificate& host, std::int64_t nowSeconds) const;

 private:
  NebulaSigner() = default;
  struct Key;
  std::unique_ptr<Key> key_;
  std::string issuer_;            // SHA-256 of the authority's certificate bytes
  std::int64_t caNotAfter_ = 0;   // seconds since 1970
};

// The bytes of the first PEM block of `kind` ("NEBULA CERTIFICATE", …); empty when none.
std::string pemBlockBytes(std::string_view pem, std::string_view kind);

}  // namespace varnel::net
