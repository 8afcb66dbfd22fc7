#pragma once
// MagicPacket and LANSelection: which of this PC's adapters can carry a wake-on-LAN packet,
// and which packets wake a machine from here.
//
//   auto local = LANSelection::select(platform::readNetworkAdapters());
//   if (auto plan = MagicPacket::plan(entry.lan, local))
//     platform::UDPBroadcast::send(MagicPacket::datagrams(*plan));
//
// A magic packet is 102 bytes: six 0xFF, then the 6-byte MAC sixteen times. Each is sent to
// 255.255.255.255 and to the subnet's directed broadcast, on UDP ports 9 and 7.
//
// Thread safety: pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node/wire/net/wire_lan.h"
#include "platform/power/network_adapters.h"
#include "platform/power/udp_broadcast.h"

namespace varnel::core {

using Mac = std::array<std::uint8_t, 6>;

struct LANSelection {
  // Keeps adapters that are up, not loopback, not virtual, with a private IPv4 address
  // (WireIPv4::isPrivate); wired before wireless, then by name; each needs a
  // 6-byte MAC that is not all zero and a prefix in 0...32; each (MAC, address) once.
  static std::vector<wire::WireLAN> select(std::span<const platform::NetworkAdapter> adapters);
};

struct MagicPacket {
  struct Route {
    std::string source;     // the local address to send from
    std::string broadcast;  // its subnet's directed broadcast
    bool operator==(const Route&) const = default;
  };
  struct Plan {
    std::vector<Mac> macs;  // in target order, no repeats
    std::vector<Route> routes;
    bool operator==(const Plan&) const = default;
  };

  static constexpr std::array<std::uint16_t, 2> ports = {9, 7};

  // Six two-digit hexadecimal pieces split at ":" and "-" (empty pieces dropped), not all
  // zero; nothing otherwise.
  static std::optional<Mac> parseMAC(std::string_view text);
  // The target's MACs and, for each local record, a route when a target record shares its
  // subnet (judged under the shorter prefix). Nothing when either list is empty.
  static std::optional<Plan> plan(std::span<const wire::WireLAN> target,
                                  std::span<const wire::WireLAN> local);
  // For each MAC, route, host (255.255.255.255, then the broadcast) and port: 4 × m × r.
  static std::vector<platform::WakeDatagram> datagrams(const Plan& plan);
  static std::vector<std::uint8_t> payload(const Mac& mac);
};

}  // namespace varnel::core
