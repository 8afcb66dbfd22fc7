#pragma once
// A loopback port that nobody listens on at the moment of the call, for tests that need an
// address to give a server they start, or one that refuses connections. The kernel picks
// it; another process may take it before the caller does.
//
//   const std::uint16_t port = freeLoopbackPort();             // TCP
//   const std::uint16_t stun = freeLoopbackPort(SOCK_DGRAM);   // UDP
//
// Thread safety: stateless.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace varnel::test_support {

// 0 when no socket could be bound.
inline std::uint16_t freeLoopbackPort(int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

}  // namespace varnel::test_support
