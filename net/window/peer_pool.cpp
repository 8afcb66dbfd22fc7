/*
 * Keeps idle connections in one list per address behind a mutex and hands the newest out first.
 * There is no timer: take and give each begin with expire, so a pool nobody uses holds its sockets
 * until the next such call or the destructor. Sockets to be closed are gathered while the lock is
 * held and closed after it is released.
 */
#include "net/window/peer_pool.h"

#include <utility>

namespace varnel::net {

PeerPool::PeerPool(const base::Clock& clock) : PeerPool(clock, Limits{}) {}

PeerPool::PeerPool(const base::Clock& clock, Limits limits) : clock_(clock), limits_(limits) {}

PeerPool::~PeerPool() {
  for (auto& [address, list] : idle_) {
    for (Idle& entry : list) entry.socket->close();
  }
}

// Needs lock_ held by the caller, who closes what lands in `closing` after unlocking. It goes
// through every address, and exactly `idleTime` already counts as past.
void PeerPool::expire(std::vector<std::shared_ptr<http::Socket>>& closing) {
  const auto now = clock_.steadyNow();
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](Idle& entry) {
      if (now - entry.since < limits_.idleTime) return false;
      closing.push_back(std::move(entry.socket));
      return true;
    });
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

std::shared_ptr<http::Socket> PeerPool::take(const std::string& address) {
  std::vector<std::shared_ptr<http::Socket>> closing;
  std::shared_ptr<http::Socket> taken;
  {
    std::lock_guard guard(lock_);
    expire(closing);
    auto found = idle_.find(address);
    while (found != idle_.end() && !found->second.empty() && !taken) {
      auto socket = std::move(found->second.back().socket);
      found->second.pop_back();
      // Readable while idle: closed by the peer, or bytes no request asked for.
      if (socket->waitReadable(0) || socket->isClosed()) {
        closing.push_back(std::move(socket));
      } else {
        taken = std::move(socket);
      }
    }
    // An emptied list is dropped, so the map keeps no key for an address without connections.
    if (found != idle_.end() && found->second.empty()) idle_.erase(found);
  }
  for (auto& socket : closing) socket->close();
  return taken;
}

void PeerPool::give(const std::string& address, std::shared_ptr<http::Socket> socket) {
  std::vector<std::shared_ptr<http::Socket>> closing;
  {
    std::lock_guard guard(lock_);
    expire(closing);
    auto& list = idle_[address];
    // A full list turns the newcomer away, not the oldest: with the default of 4, a fifth is
    // closed.
    if (list.size() < limits_.idlePerPeer && !socket->isClosed()) {
      list.push_back({std::move(socket), clock_.steadyNow()});
    } else {
      closing.push_back(std::move(socket));
      if (list.empty()) idle_.erase(address);
    }
  }
  for (auto& socket : closing) socket->close();
}

std::size_t PeerPool::idle(const std::string& address) {
  std::lock_guard guard(lock_);
  auto found = idle_.find(address);
  return found == idle_.end() ? 0 : found->second.size();
}

}  // namespace varnel::net
