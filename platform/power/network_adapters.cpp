#include "platform/power/network_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

namespace varnel::platform {
namespace {

std::string firstLineOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

struct AdapterFacts {
  bool ethernetType = false;
  bool up = false;
  bool wireless = false;
  bool hasDevice = false;
  std::string driver;
};

AdapterFacts factsOf(const std::filesystem::path& sysfsNet, const std::string& name,
                     unsigned flags) {
  AdapterFacts facts;
  std::error_code error;
  auto folder = sysfsNet / name;
  facts.ethernetType = firstLineOf(folder / "type") == "1";
  auto state = firstLineOf(folder / "operstate");
  // Some drivers never report a state ("unknown"); for them the link flags decide.
  facts.up = state == "up" ||
             ((state.empty() || state == "unknown") && (flags & IFF_UP) && (flags & IFF_RUNNING));
  facts.wireless = std::filesystem::exists(folder / "wireless", error) ||
                   std::filesystem::exists(folder / "phy80211", error);
  facts.hasDevice = std::filesystem::exists(folder / "device", error);
  if (facts.hasDevice) {
    auto driver = std::filesystem::read_symlink(folder / "device" / "driver", error);
    if (!error) facts.driver = driver.filename().string();
  }
  return facts;
}

}  // namespace

bool isVirtualAdapter(std::string_view name, std::string_view detail) {
  std::string text = lowered(std::string(name) + " " + std::string(detail));
  return std::any_of(kVirtualAdapterWords.begin(), kVirtualAdapterWords.end(),
                     [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

std::vector<NetworkAdapter> readNetworkAdapters(const std::filesystem::path& sysfsNet) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  std::map<std::string, std::vector<std::uint8_t>> hardware;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    std::size_t length = std::min<std::size_t>(link->sll_halen, 8);
    hardware[entry->ifa_name].assign(link->sll_addr, link->sll_addr + length);
  }

  std::vector<NetworkAdapter> adapters;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (entry->ifa_flags & IFF_LOOPBACK) continue;
    std::string name = entry->ifa_name;
    auto facts = factsOf(sysfsNet, name, entry->ifa_flags);
    if (!facts.ethernetType) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    int prefix = 0;
    if (entry->ifa_netmask != nullptr) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
      prefix = std::popcount(ntohl(mask->sin_addr.s_addr));
    }
    auto found = hardware.find(name);
    adapters.push_back({
        .name = name,
        .detail = facts.driver,
        .mac = found == hardware.end() ? std::vector<std::uint8_t>{} : found->second,
        .ip = text,
        .prefix = prefix,
        .up = facts.up,
        .loopback = false,
        .virtualAdapter = !facts.hasDevice || isVirtualAdapter(name, facts.driver),
        .wired = !facts.wireless,
    });
  }
  return adapters;
}

}  // namespace varnel::platform
