#include "net/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace varnel::net {

namespace {

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

bool inPrefix(std::uint32_t address, std::uint32_t prefix, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == (prefix & mask);
}

constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

std::string dotted(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, std::string(address.substr(colon + 1)));
}

std::optional<std::uint16_t> portOf(std::string_view address) {
  auto split = splitHostPort(address);
  if (!split || split->second.empty() || split->second.size() > 5) return std::nullopt;
  if (!std::all_of(split->second.begin(), split->second.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int port = std::stoi(split->second);
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::pair<std::string, std::uint16_t>> urlHostPort(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view name = url.substr(0, scheme);
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return std::nullopt;
  std::uint16_t defaultPort = name == "https" ? 443 : 80;
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || rest.back() == ']') {
    return std::make_pair(std::string(rest), defaultPort);
  }
  auto port = portOf(rest);
  std::string host(rest.substr(0, colon));
  if (!port || host.empty()) return std::nullopt;
  return std::make_pair(host, *port);
}

bool isPrivateIPv4(std::string_view text) {
  auto address = parseIPv4(text);
  return address && (inPrefix(*address, ip(10, 0, 0, 0), 8) || inPrefix(*address, ip(172, 16, 0, 0), 12) ||
                     inPrefix(*address, ip(192, 168, 0, 0), 16));
}

bool isSharedIPv4(std::string_view text) {
  auto address = parseIPv4(text);
  return address && inPrefix(*address, ip(100, 64, 0, 0), 10);
}

bool looksVirtual(std::string_view interfaceName) {
  std::string name(interfaceName);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view prefix : {"bridge", "docker", "br-", "veth", "virbr", "vmnet", "vboxnet",
                                  "utun", "tun", "tap", "zt"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  for (std::string_view word : {"vethernet", "virtual", "vmware", "hyper-v", "wsl", "vpn"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> pickIPv4(const std::vector<LocalAddress>& addresses,
                                    const std::optional<std::string>& routed) {
  std::optional<std::string> ordinary;
  std::optional<std::string> virtualOne;
  for (const LocalAddress& local : addresses) {
    if (!local.up || local.loopback) continue;
    auto address = parseIPv4(local.address);
    if (!address) continue;
    // Global unicast only: not link-local, loopback, multicast, broadcast, unspecified.
    if (*address == 0 || inPrefix(*address, ip(169, 254, 0, 0), 16) || inPrefix(*address, ip(127, 0, 0, 0), 8) ||
        inPrefix(*address, ip(224, 0, 0, 0), 4) || *address == ip(255, 255, 255, 255) ||
        isSharedIPv4(local.address)) {
      continue;
    }
    if (routed && *routed == local.address) return local.address;
    if (!isPrivateIPv4(local.address)) continue;
    auto& slot = looksVirtual(local.interface) ? virtualOne : ordinary;
    if (!slot) slot = local.address;
  }
  return ordinary ? ordinary : virtualOne;
}

std::vector<LocalAddress> interfaceAddresses() {
  std::vector<LocalAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_netmask == nullptr) continue;
    out.push_back({entry->ifa_name, dotted(*reinterpret_cast<sockaddr_in*>(entry->ifa_addr)),
                   (entry->ifa_flags & IFF_UP) != 0, (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> routedIPv4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  target.sin_addr.s_addr = htonl(ip(192, 0, 2, 1));
  std::optional<std::string> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) out = dotted(local);
  }
  ::close(fd);
  return out;
}

std::vector<std::string> localIPv4s() {
  std::vector<std::string> out;
  for (const LocalAddress& local : interfaceAddresses()) {
    if (!local.up || local.loopback) continue;
    auto address = parseIPv4(local.address);
    if (address && !inPrefix(*address, ip(169, 254, 0, 0), 16)) out.push_back(local.address);
  }
  return out;
}

base::Result<std::string, Failure> resolveURL(std::string_view url, std::string_view listen) {
  if (url != "auto") return std::string(url);
  auto split = splitHostPort(listen);
  if (!split || split->second.empty()) return Failure{"듣는 주소가 이상해요: " + std::string(listen)};
  const std::string& host = split->first;
  if (!host.empty() && host != "0.0.0.0" && host != "::") {
    bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + split->second;
  }
  auto picked = pickIPv4(interfaceAddresses(), routedIPv4());
  if (!picked) {
    return Failure{"이 기기의 같은 네트워크 주소(사설 IPv4)를 찾지 못했어요. 주소를 직접 적어 주세요 "
                   "(예: http://192.168.1.11:8443)"};
  }
  return "http://" + *picked + ":" + split->second;
}

}  // namespace varnel::net
