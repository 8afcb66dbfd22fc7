#include "net/control/stun.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net/addresses.h"
#include "platform/secure_random.h"

namespace varnel::net {

namespace {

constexpr std::uint32_t kMagic = 0x2112A442;

std::uint16_t read16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[at]) << 8) |
                                    static_cast<std::uint8_t>(bytes[at + 1]));
}

std::uint32_t read32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t(read16(bytes, at)) << 16) | read16(bytes, at + 2);
}

std::string dottedIPv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

}  // namespace

std::string stunRequest(const TransactionID& id) {
  std::string out = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, static_cast<char>(0xA4), 0x42};
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  return out;
}

base::Result<MappedAddress, Failure> parseStunResponse(std::string_view bytes, const TransactionID& id) {
  if (bytes.size() < 20 || read16(bytes, 0) != 0x0101 || read32(bytes, 4) != kMagic ||
      std::memcmp(bytes.data() + 8, id.data(), id.size()) != 0) {
    return Failure{"STUN 응답이 아니에요"};
  }
  std::size_t end = std::min<std::size_t>(bytes.size(), 20 + read16(bytes, 2));
  std::optional<MappedAddress> mapped;
  for (std::size_t at = 20; at + 4 <= end;) {
    std::uint16_t type = read16(bytes, at);
    std::uint16_t length = read16(bytes, at + 2);
    std::size_t value = at + 4;
    if (value + length > end) break;
    // Only IPv4 values of at least 8 bytes (family byte 0x01).
    if (length >= 8 && static_cast<std::uint8_t>(bytes[value + 1]) == 0x01) {
      std::uint16_t port = read16(bytes, value + 2);
      std::uint32_t address = read32(bytes, value + 4);
      if (type == 0x0020) return MappedAddress{dottedIPv4(address ^ kMagic), static_cast<std::uint16_t>(port ^ 0x2112)};
      if (type == 0x0001 && !mapped) mapped = MappedAddress{dottedIPv4(address), port};
    }
    at = value + ((length + 3u) & ~3u);  // values are padded to four bytes
  }
  if (mapped) return *mapped;
  return Failure{"주소 속성이 없어요"};
}

base::Result<MappedAddress, Failure> querySTUN(int socket, const std::string& server,
                                               std::chrono::milliseconds timeout) {
  auto split = splitHostPort(server);
  if (!split) return Failure{server + ": 주소가 이상해요"};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int error = ::getaddrinfo(split->first.c_str(), split->second.c_str(), &hints, &found); error != 0) {
    return Failure{server + ": " + ::gai_strerror(error)};
  }
  sockaddr_in target = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  TransactionID id;
  std::string random = platform::secureRandomBytes(id.size());
  std::memcpy(id.data(), random.data(), id.size());
  const std::string request = stunRequest(id);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int attempt = 0; attempt < 3 && std::chrono::steady_clock::now() < deadline; ++attempt) {
    if (::sendto(socket, request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&target),
                 sizeof target) < 0) {
      return Failure{server + ": " + std::strerror(errno)};
    }
    auto readUntil = std::min(deadline, std::chrono::steady_clock::now() + timeout / 3);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(readUntil - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd wait{socket, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[1024];
      ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      auto parsed = parseStunResponse(std::string_view(buffer, static_cast<std::size_t>(n)), id);
      if (parsed.isOk()) return parsed;
    }
  }
  return Failure{server + "에서 답이 없어요"};
}

base::Result<MappedAddress, Failure> publicIPv4(const std::vector<std::string>& servers,
                                                std::chrono::milliseconds timeout) {
  if (servers.empty()) return Failure{"STUN 서버가 없어요"};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure{std::string("socket: ") + std::strerror(errno)};
  std::string errors;
  for (const std::string& server : servers) {
    auto seen = querySTUN(fd, server, timeout);
    if (seen.isOk()) {
      ::close(fd);
      return seen;
    }
    if (!errors.empty()) errors += "; ";
    errors += seen.error().text;
  }
  ::close(fd);
  return Failure{errors};
}

}  // namespace varnel::net
