/*
 * Joins two views of the PC's network: getifaddrs gives addresses, netmasks and hardware
 * addresses, while sysfs gives type, state, driver and structure. The getifaddrs list is walked
 * twice, first to collect hardware addresses by name, then to turn IPv4 entries into results. An
 * adapter without a device has its bridge ports or bond slaves followed down to physical adapters,
 * and its address is listed once for each one found. Missing sysfs entries read as empty or false
 * instead of failing, so an adapter without a readable type drops out.
 */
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

// A missing, unreadable or empty file gives "". Trailing blanks and line ends go, so that callers
// can compare the whole text, as with "1" or "up".
std::string firstLineOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// What sysfs tells of one adapter. `kind` and `members` are filled only when there is no device,
// `driver` only when there is one.
struct AdapterFacts {
  bool ethernetType = false;
  bool up = false;
  bool wireless = false;
  bool hasDevice = false;
  std::string driver;
  std::string kind;                  // "bridge", "bond", else "" (from sysfs' own folders)
  std::vector<std::string> members;  // a bridge's ports, a bond's slaves
};

// A physical adapter under a bridge or bond.
struct Member {
  std::string name;
  std::string driver;
  bool wireless = false;
};

AdapterFacts factsOf(const std::filesystem::path& sysfsNet, const std::string& name,
                     unsigned flags) {
  AdapterFacts facts;
  std::error_code error;
  auto folder = sysfsNet / name;
  facts.ethernetType = firstLineOf(folder / "type") == "1";
  // A definite state such as "down" is final: the flags cannot turn it into up.
  auto state = firstLineOf(folder / "operstate");
  // Some drivers never report a state ("unknown"); for them the link flags decide.
  facts.up = state == "up" ||
             ((state.empty() || state == "unknown") && (flags & IFF_UP) && (flags & IFF_RUNNING));
  facts.wireless = std::filesystem::exists(folder / "wireless", error) ||
                   std::filesystem::exists(folder / "phy80211", error);
  facts.hasDevice = std::filesystem::exists(folder / "device", error);
  if (facts.hasDevice) {
    // The last part of the link's target is the driver's name: ".../drivers/e1000e" gives
    // "e1000e". Without a readable link it stays empty.
    auto driver = std::filesystem::read_symlink(folder / "device" / "driver", error);
    if (!error) facts.driver = driver.filename().string();
  } else if (std::filesystem::is_directory(folder / "bridge", error)) {
    facts.kind = "bridge";
    for (const auto& port : std::filesystem::directory_iterator(folder / "brif", error))
      facts.members.push_back(port.path().filename().string());
    // Directory order is unspecified; sorting keeps the results in a stable order. Bond slaves
    // keep the order of their file.
    std::sort(facts.members.begin(), facts.members.end());
  } else if (std::filesystem::is_directory(folder / "bonding", error)) {
    facts.kind = "bond";
    std::ifstream slaves(folder / "bonding" / "slaves");
    for (std::string slave; slaves >> slave;) facts.members.push_back(slave);
  }
  return facts;
}

// The physical adapters under `name`, through bridges and bonds inside bridges and bonds
// (at most four deep, each adapter once).
void collectMembers(const std::filesystem::path& sysfsNet, const AdapterFacts& facts, int depth,
                    std::vector<Member>& out) {
  // Direct members are depth 0. The limit also ends the walk if entries name each other in a
  // circle.
  if (depth > 4) return;
  for (const auto& name : facts.members) {
    // The name is used as one path component below sysfsNet, so an empty one or one with a slash
    // is passed over.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    // The flags only influence `up`, which is not used for members, so 0 will do.
    auto member = factsOf(sysfsNet, name, 0);
    if (member.hasDevice) {
      if (std::none_of(out.begin(), out.end(), [&](const Member& m) { return m.name == name; }))
        out.push_back({name, member.driver, member.wireless});
    } else {
      // A member with neither device nor members, such as a veth, adds nothing here.
      collectMembers(sysfsNet, member, depth + 1, out);
    }
  }
}

// The hardware address sysfs writes ("aa:bb:cc:dd:ee:ff"), at most 8 bytes; empty when none.
std::vector<std::uint8_t> sysfsAddress(const std::filesystem::path& file) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  const std::string text = firstLineOf(file);
  std::vector<std::uint8_t> bytes;
  // Each byte takes three characters, two digits and a colon, except the last: "aa:bb" is read at
  // 0 and 3. A bad digit, another separator or a ninth byte rejects the whole address instead of
  // giving part of it.
  for (std::size_t at = 0; at < text.size(); at += 3) {
    if (bytes.size() == 8 || at + 2 > text.size() || hex(text[at]) < 0 || hex(text[at + 1]) < 0 ||
        (at + 2 < text.size() && text[at + 2] != ':'))
      return {};
    bytes.push_back(static_cast<std::uint8_t>(hex(text[at]) * 16 + hex(text[at + 1])));
  }
  return bytes;
}

}  // namespace

bool isVirtualAdapter(std::string_view name, std::string_view detail) {
  // The space keeps a word from matching across the end of the name and the start of the detail.
  std::string text = lowered(std::string(name) + " " + std::string(detail));
  return std::any_of(kVirtualAdapterWords.begin(), kVirtualAdapterWords.end(),
                     [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

std::vector<NetworkAdapter> readNetworkAdapters(const std::filesystem::path& sysfsNet) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  // Hardware addresses come in AF_PACKET entries of their own, apart from the IPv4 ones, so they
  // are gathered before any result is built.
  std::map<std::string, std::vector<std::uint8_t>> hardware;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // The reported length can exceed the 8 bytes that sll_addr holds, so the copy is capped.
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
    auto macOf = [&](const std::string& adapter) {
      auto found = hardware.find(adapter);
      if (found != hardware.end()) return found->second;
      return sysfsAddress(sysfsNet / adapter / "address");
    };
    NetworkAdapter adapter{.name = name,
                           .detail = facts.driver,
                           .mac = macOf(name),
                           .ip = text,
                           .prefix = prefix,
                           .up = facts.up,
                           .loopback = false,
                           .wired = !facts.wireless};
    std::vector<Member> members;
    if (!facts.hasDevice) collectMembers(sysfsNet, facts, 0, members);
    // The word "virtual" put here is what makes isVirtualAdapter answer true below, even for a
    // plain name such as "br0".
    if (!facts.hasDevice && members.empty())
      adapter.detail = facts.kind.empty() ? "virtual" : "virtual " + facts.kind;
    if (members.empty()) {
      adapter.virtualAdapter = isVirtualAdapter(adapter.name, adapter.detail);
      adapters.push_back(std::move(adapter));
      continue;
    }
    // Magic packets reach the PC through the physical adapters, by their own addresses.
    for (const auto& member : members) {
      // Name, address, prefix and up state stay those of the bridge or bond; only the fields set
      // below are the member's.
      NetworkAdapter through = adapter;
      through.member = member.name;
      through.detail = member.driver;
      through.mac = macOf(member.name);
      through.wired = !member.wireless;
      // Judged by the upper adapter's name with the member's driver, so a name such as "docker0"
      // stays virtual even over a physical port.
      through.virtualAdapter = isVirtualAdapter(through.name, through.detail);
      adapters.push_back(std::move(through));
    }
  }
  return adapters;
}

}  // namespace varnel::platform
