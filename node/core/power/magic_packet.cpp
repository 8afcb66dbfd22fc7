#include "node/core/power/magic_packet.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

namespace varnel::core {

using wire::WireLAN;
namespace WireIPv4 = wire::WireIPv4;

std::vector<WireLAN> LANSelection::select(std::span<const platform::NetworkAdapter> adapters) {
  std::vector<const platform::NetworkAdapter*> kept;
  for (const auto& adapter : adapters) {
    if (!adapter.up || adapter.loopback || adapter.virtualAdapter) continue;
    if (!WireIPv4::isPrivate(adapter.ip)) continue;
    kept.push_back(&adapter);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
    if (a->wired != b->wired) return a->wired;
    return a->name < b->name;
  });
  std::vector<WireLAN> selected;
  std::set<std::pair<std::string, std::string>> taken;
  for (const auto* adapter : kept) {
    if (adapter->mac.size() != 6) continue;
    if (std::all_of(adapter->mac.begin(), adapter->mac.end(), [](auto b) { return b == 0; }))
      continue;
    if (adapter->prefix < 0 || adapter->prefix > 32) continue;
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", adapter->mac[0],
                  adapter->mac[1], adapter->mac[2], adapter->mac[3], adapter->mac[4],
                  adapter->mac[5]);
    if (!taken.insert({text, adapter->ip}).second) continue;
    selected.push_back({.mac = text, .ip = adapter->ip, .prefix = adapter->prefix,
                        .wired = adapter->wired});
  }
  return selected;
}

std::optional<Mac> MagicPacket::parseMAC(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':' || text[i] == '-') {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() != 6) return std::nullopt;
  Mac mac{};
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 6; ++i) {
    if (pieces[i].size() != 2) return std::nullopt;
    int high = hex(pieces[i][0]), low = hex(pieces[i][1]);
    if (high < 0 || low < 0) return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  if (std::all_of(mac.begin(), mac.end(), [](auto b) { return b == 0; })) return std::nullopt;
  return mac;
}

std::optional<MagicPacket::Plan> MagicPacket::plan(std::span<const WireLAN> target,
                                                   std::span<const WireLAN> local) {
  Plan plan;
  for (const auto& record : target) {
    auto mac = parseMAC(record.mac);
    if (mac && std::find(plan.macs.begin(), plan.macs.end(), *mac) == plan.macs.end())
      plan.macs.push_back(*mac);
  }
  for (const auto& mine : local) {
    auto localAddress = WireIPv4::parse(mine.ip);
    if (!localAddress) continue;
    for (const auto& theirs : target) {
      auto targetAddress = WireIPv4::parse(theirs.ip);
      if (!targetAddress) continue;
      auto mask = WireIPv4::mask(std::min(mine.prefix, theirs.prefix));
      if ((*localAddress & mask) != (*targetAddress & mask)) continue;
      if (mine.prefix <= 32) {
        Route route{.source = mine.ip,
                    .broadcast = WireIPv4::format(*localAddress | ~WireIPv4::mask(mine.prefix))};
        if (std::find(plan.routes.begin(), plan.routes.end(), route) == plan.routes.end())
          plan.routes.push_back(route);
      }
      break;
    }
  }
  if (plan.macs.empty() || plan.routes.empty()) return std::nullopt;
  return plan;
}

std::vector<std::uint8_t> MagicPacket::payload(const Mac& mac) {
  std::vector<std::uint8_t> bytes(6, 0xFF);
  bytes.reserve(102);
  for (int i = 0; i < 16; ++i) bytes.insert(bytes.end(), mac.begin(), mac.end());
  return bytes;
}

std::vector<platform::WakeDatagram> MagicPacket::datagrams(const Plan& plan) {
  std::vector<platform::WakeDatagram> out;
  for (const auto& mac : plan.macs) {
    auto bytes = payload(mac);
    for (const auto& route : plan.routes) {
      for (const std::string& host : {std::string("255.255.255.255"), route.broadcast}) {
        for (std::uint16_t port : ports)
          out.push_back({.payload = bytes, .host = host, .port = port, .source = route.source});
      }
    }
  }
  return out;
}

}  // namespace varnel::core
