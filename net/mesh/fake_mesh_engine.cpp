#include "net/mesh/fake_mesh_engine.h"

namespace varnel::net {

FakeMeshEngine::FakeMeshEngine(MeshStatus status) : status_(std::move(status)) {}

void FakeMeshEngine::failUpWith(std::string message) {
  std::lock_guard lock(mutex_);
  upFailure_ = std::move(message);
}

void FakeMeshEngine::setPeers(std::vector<MeshPeer> peers) {
  std::lock_guard lock(mutex_);
  status_.peers = std::move(peers);
}

void FakeMeshEngine::setHealth(MeshHealth health) {
  std::lock_guard lock(mutex_);
  health_ = health;
}

bool FakeMeshEngine::loggedOut() const {
  std::lock_guard lock(mutex_);
  return loggedOut_;
}

base::Result<void, std::string> FakeMeshEngine::up(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  if (!upFailure_.empty()) return upFailure_;
  status_.running = true;
  return {};
}

MeshStatus FakeMeshEngine::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<MeshPeer> FakeMeshEngine::whois(const std::string& address) const {
  std::lock_guard lock(mutex_);
  for (const MeshPeer& peer : status_.peers) {
    if (peer.address == address) return peer;
  }
  return std::nullopt;
}

http::SocketResult<std::shared_ptr<http::Socket>> FakeMeshEngine::listen(std::uint16_t port) {
  return http::Socket::listen("127.0.0.1", port, 64);
}

http::SocketResult<std::shared_ptr<http::Socket>> FakeMeshEngine::dial(const std::string&,
                                                                      std::uint16_t port) {
  return http::Socket::connect("127.0.0.1", port);
}

MeshHealth FakeMeshEngine::health() const {
  std::lock_guard lock(mutex_);
  return health_;
}

base::Result<void, std::string> FakeMeshEngine::logout() {
  std::lock_guard lock(mutex_);
  loggedOut_ = true;
  status_.running = false;
  return {};
}

void FakeMeshEngine::close() {
  std::lock_guard lock(mutex_);
  status_.running = false;
}

}  // namespace varnel::net
