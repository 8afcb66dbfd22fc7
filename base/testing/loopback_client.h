#pragma once
// A raw loopback TCP client for tests and benchmarks that play a slow peer: its receive
// buffer is set small before it connects, so what it does not read backs up in the
// server at once instead of in the kernel. And the listener for a slow server: the same
// for the connections it accepts.
//
//   const int fd = connectLoopback(port, 4096);
//   ASSERT_GE(fd, 0);
//   ...
//   ::close(fd);
//   std::uint16_t port = 0;
//   const int listener = listenLoopback(port, 4096);
//
// Thread safety: stateless.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace varnel::test_support {

// A connected close-on-exec socket, or -1 when the connect fails.
inline int connectLoopback(std::uint16_t port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A close-on-exec socket listening on an ephemeral loopback port, which goes to `port`;
// with `receiveBuffer` positive the connections it accepts get that receive buffer (so a
// peer that stops reading backs the client up at once). -1 when any step fails.
inline int listenLoopback(std::uint16_t& port, int receiveBuffer = 0, int backlog = 4) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace varnel::test_support
