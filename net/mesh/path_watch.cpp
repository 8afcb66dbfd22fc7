/*
 * Turns one round of non-blocking TCP connects into the set of peer ids without a path. linkRead
 * runs the probe without holding the mutex and swaps in the finished set under it, so noPath does
 * not wait for the network and sees the old verdicts or the new ones, never a mixture.
 * meshPathsAnswer can serve as the probe's body: it starts the connects, then polls the pending
 * ones against one shared deadline.
 */
#include "net/mesh/path_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace varnel::net {

PathWatch::PathWatch(Probe probe) : probe_(std::move(probe)) {}

void PathWatch::linkRead(bool online, const std::vector<MeshPeer>& peers) {
  if (online) {
    std::lock_guard guard(mutex_);
    unreachable_.clear();
    return;
  }
  // Filled in step, so position i names the same peer in both lists and in the probe's answer.
  std::vector<std::uint64_t> ids;
  std::vector<std::string> addresses;
  for (const MeshPeer& peer : peers) {
    if (!peer.online || peer.address.empty()) continue;
    ids.push_back(peer.id);
    addresses.push_back(peer.address);
  }
  const std::vector<bool> answered =
      addresses.empty() ? std::vector<bool>{} : probe_(addresses);
  std::set<std::uint64_t> unreachable;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // An answer list that is too short counts as silence for the rest.
    if (i >= answered.size() || !answered[i]) unreachable.insert(ids[i]);
  }
  std::lock_guard guard(mutex_);
  unreachable_ = std::move(unreachable);
}

bool PathWatch::noPath(std::uint64_t id) const {
  std::lock_guard guard(mutex_);
  return unreachable_.contains(id);
}

std::vector<bool> meshPathsAnswer(const std::vector<std::string>& addresses, std::uint16_t port,
                                  std::chrono::milliseconds limit) {
  std::vector<bool> answered(addresses.size(), false);
  std::vector<pollfd> waiting;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (::inet_pton(AF_INET, addresses[i].c_str(), &target.sin_addr) != 1) continue;
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) continue;
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 ||
        errno == ECONNREFUSED) {
      answered[i] = true;
      ::close(descriptor);
      continue;
    }
    if (errno != EINPROGRESS) {
      ::close(descriptor);
      continue;
    }
    waiting.push_back({descriptor, POLLOUT, 0});
    // Maps a pending socket back to its address: if the second of three texts is no address, index
    // holds 0 and 2.
    index.push_back(i);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t open = waiting.size();
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    // A signal cut the wait short; the next round works out the time left afresh.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      pollfd& entry = waiting[k];
      if (entry.fd < 0 || entry.revents == 0) continue;
      int failure = 0;
      socklen_t size = sizeof failure;
      // Being ready only says that the connect has ended; SO_ERROR says how.
      if (::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
      answered[index[k]] = failure == 0 || failure == ECONNREFUSED;
      ::close(entry.fd);
      entry.fd = -1;  // poll skips negative descriptors
      --open;
    }
  }
  // Still pending at the deadline: these stay false.
  for (const pollfd& entry : waiting) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
  return answered;
}

}  // namespace varnel::net
