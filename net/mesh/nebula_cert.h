#pragma once
// NebulaCert: the certificates of the mesh, made by Debian's `nebula-cert` program. The
// control server holds the certificate authority and signs one certificate per device
// (name = the device's node id, one address in 100.64.0.0/10, its user's group); each
// device makes its own key pair and sends only the public key.
//
//   NebulaCert certs(spawner, "nebula-cert");
//   TRY(certs.makeCA(dir / "ca.crt", dir / "ca.key", "Varnel"));
//   TRY(certs.keygen(dir / "host.key", dir / "host.pub"));
//   TRY(certs.sign({.caCert = ..., .name = "7", .cidr = "100.64.0.7/10", ...}));
//
// Keys are files created owner-only (0600); nothing secret is passed on a command line.
//
// Thread safety: thread-safe; every call runs the program and blocks until it ends.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/failure.h"
#include "platform/process/process_spawner.h"

namespace varnel::net {

struct SignRequest {
  std::filesystem::path caCert;
  std::filesystem::path caKey;
  std::string name;
  std::string cidr;  // "100.64.0.7/10"
  std::vector<std::string> groups;
  std::filesystem::path publicKey;  // the device's public key file
  std::filesystem::path outCert;
  std::chrono::hours duration{0};   // 0: until the authority expires
};

class NebulaCert {
 public:
  NebulaCert(platform::ProcessSpawner& spawner, std::string program);

  // A new certificate authority; fails when the files exist.
  base::Result<void, std::string> makeCA(const std::filesystem::path& cert,
                                         const std::filesystem::path& key, const std::string& name);
  base::Result<void, std::string> keygen(const std::filesystem::path& key,
                                         const std::filesystem::path& publicKey);
  base::Result<void, std::string> sign(const SignRequest& request);
  // The certificate's fingerprint (hex SHA-256), as nebula's blocklist names it, read
  // back by `nebula-cert print`.
  base::Result<std::string, Failure> fingerprint(const std::filesystem::path& cert);
  // The same from the certificate's PEM text, without a process: nebula's fingerprint is
  // the SHA-256 of the certificate's bytes, which the PEM block carries in base64. Empty
  // when the text holds no certificate block.
  static std::string fingerprintOf(std::string_view pem);

 private:
  base::Result<std::string, Failure> run(const std::vector<std::string>& arguments);
  platform::ProcessSpawner& spawner_;
  std::string program_;
};

}  // namespace varnel::net
