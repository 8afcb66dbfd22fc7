#pragma once
// FakeMeshEngine: a MeshEngine for unit tests. It is "up" at once (or fails as told),
// listens and dials on the loopback address in place of the mesh address, and reports the
// status, peers and health a test sets.
//
//   FakeMeshEngine engine({.id = "5", .hostname = "pc", .addresses = {"100.64.0.5"}});
//   engine.setPeers({{.id = 6, .name = "laptop", .address = "100.64.0.6", .online = true}});
//   engine.whois("100.64.0.6")->name == "laptop";
//
// Thread safety: thread-safe.

#include <mutex>

#include "net/mesh/mesh_engine.h"

namespace varnel::net {

class FakeMeshEngine final : public MeshEngine {
 public:
  explicit FakeMeshEngine(MeshStatus status);

  // What the next up() returns: success when empty.
  void failUpWith(std::string message);
  void setPeers(std::vector<MeshPeer> peers);
  void setHealth(MeshHealth health);
  bool loggedOut() const;

  base::Result<void, std::string> up(std::chrono::milliseconds deadline) override;
  MeshStatus status() const override;
  std::optional<MeshPeer> whois(const std::string& address) const override;
  http::SocketResult<std::shared_ptr<http::Socket>> listen(std::uint16_t port) override;
  http::SocketResult<std::shared_ptr<http::Socket>> dial(const std::string& address,
                                                        std::uint16_t port) override;
  MeshHealth health() const override;
  base::Result<void, std::string> logout() override;
  void close() override;

 private:
  mutable std::mutex mutex_;
  MeshStatus status_;            // guarded by mutex_
  MeshHealth health_;            // guarded by mutex_
  std::string upFailure_;        // guarded by mutex_
  bool loggedOut_ = false;       // guarded by mutex_
};

}  // namespace varnel::net
