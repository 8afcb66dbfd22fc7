#include "net/control/nat_pmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varnel::net {

namespace {

std::uint16_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]));
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (std::uint32_t(be16(b, at)) << 16) | be16(b, at + 2); }
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 255));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

Failure resultFailure(std::uint16_t code) {
  static const char* const texts[] = {"", "지원하지 않는 버전이에요", "허용되지 않았어요", "공유기 네트워크 오류예요",
                                      "공유기 자원이 모자라요", "지원하지 않는 요청이에요"};
  return Failure{std::string("NAT-PMP 결과 ") + std::to_string(code) +
                 (code < 6 ? std::string(" (") + texts[code] + ")" : std::string())};
}

}  // namespace

std::uint32_t leaseSeconds(std::chrono::milliseconds lease) {
  long long seconds = lease.count() / 1000;
  return static_cast<std::uint32_t>(std::clamp<long long>(seconds, 1, 0xFFFFFFFFLL));
}

std::chrono::milliseconds renewalDelay(std::chrono::milliseconds renewEvery, std::chrono::milliseconds lease,
                                       int failures) {
  using std::chrono::milliseconds;
  milliseconds ceiling = std::min(renewEvery, lease / 2);
  if (ceiling.count() <= 0) ceiling = milliseconds(1000);
  if (failures <= 0) return ceiling;
  // 5 s << failures, computed without overflow: past the ceiling the shift stops.
  milliseconds delay(5000);
  for (int i = 0; i < failures && delay < ceiling; ++i) delay *= 2;
  return std::min(delay, ceiling);
}

std::string natPmpMapRequest(MappingProtocol protocol, std::uint16_t internalPort, std::uint16_t externalPort,
                             std::uint32_t lifetime) {
  std::string out = {0, static_cast<char>(protocol), 0, 0};
  put16(out, internalPort);
  put16(out, externalPort);
  put32(out, lifetime);
  return out;
}

base::Result<NatPmpMapping, Failure> parseNatPmpMapResponse(std::string_view b, MappingProtocol protocol) {
  if (b.size() < 16 || b[0] != 0 || static_cast<std::uint8_t>(b[1]) != 128 + static_cast<int>(protocol)) {
    return Failure{"NAT-PMP 응답이 아니에요"};
  }
  if (std::uint16_t code = be16(b, 2); code != 0) return resultFailure(code);
  return NatPmpMapping{be16(b, 8), be16(b, 10), be32(b, 12)};
}

base::Result<std::string, Failure> parseNatPmpAddressResponse(std::string_view b) {
  if (b.size() < 12 || b[0] != 0 || static_cast<std::uint8_t>(b[1]) != 128) return Failure{"NAT-PMP 응답이 아니에요"};
  if (std::uint16_t code = be16(b, 2); code != 0) return resultFailure(code);
  std::uint32_t a = be32(b, 8);
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

NatPmpClient::NatPmpClient(std::string gateway, std::uint16_t port, std::chrono::milliseconds timeout)
    : gateway_(std::move(gateway)), port_(port), timeout_(timeout) {}

base::Result<std::string, Failure> NatPmpClient::exchange(const std::string& request, std::size_t answerSize,
                                                          std::uint8_t opcode) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port_);
  if (::inet_pton(AF_INET, gateway_.c_str(), &target.sin_addr) != 1) return Failure{"공유기 주소가 이상해요"};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure{std::string("socket: ") + std::strerror(errno)};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return Failure{std::string("connect: ") + std::strerror(errno)};
  }
  // Resent after 250 ms, doubling, until the time-out (RFC 6886 3.1). Every wait is
  // measured against the one deadline and clamped to the time-out, so no reading of the
  // clock can make a poll outlast it.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout_;
  std::chrono::milliseconds wait(250);
  for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) break;
    const Clock::time_point until = (deadline - now > wait) ? now + wait : deadline;
    for (;;) {
      const Clock::time_point current = Clock::now();
      if (current >= until) break;
      const long long left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - current).count();
      const int pollMilliseconds =
          static_cast<int>(std::clamp<long long>(left, 1, std::max<long long>(1, timeout_.count())));
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, pollMilliseconds) <= 0) break;
      char buffer[64];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      if (static_cast<std::size_t>(n) >= answerSize && static_cast<std::uint8_t>(buffer[1]) == opcode) {
        ::close(fd);
        return std::string(buffer, static_cast<std::size_t>(n));
      }
    }
    wait *= 2;
  }
  ::close(fd);
  return Failure{"NAT-PMP: 공유기가 답하지 않았어요"};
}

base::Result<NatPmpMapping, Failure> NatPmpClient::map(MappingProtocol protocol, std::uint16_t internalPort,
                                                       std::uint16_t externalPort, std::uint32_t lifetime) {
  auto answer = exchange(natPmpMapRequest(protocol, internalPort, externalPort, lifetime), 16,
                         static_cast<std::uint8_t>(128 + static_cast<int>(protocol)));
  if (answer.isError()) return answer.releaseError();
  return parseNatPmpMapResponse(answer.value(), protocol);
}

base::Result<std::string, Failure> NatPmpClient::externalAddress() {
  auto answer = exchange(std::string{0, 0}, 12, 128);
  if (answer.isError()) return answer.releaseError();
  return parseNatPmpAddressResponse(answer.value());
}

}  // namespace varnel::net
