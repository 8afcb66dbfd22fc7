#pragma once
// NetworkAdapters: this PC's IPv4 addresses on Ethernet-type adapters, as wake-on-LAN needs
// them (the adapter's name, its driver, its hardware address, the address and prefix, whether
// it is up, wired and virtual).
//
// Read from getifaddrs (addresses, prefixes, hardware addresses) and the kernel's sysfs view
// of the adapters (type, operational state, wireless or not, the device behind it), whose
// root tests point at a fixture folder:
//
//   for (const auto& adapter : readNetworkAdapters()) ...        // /sys/class/net
//   readNetworkAdapters("/tmp/fixture/sys/class/net")            // a fixture sysfs
//
// Thread safety: stateless; every call does blocking (fast) system reads.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::platform {

// One IPv4 address of one adapter.
struct NetworkAdapter {
  std::string name;                // the interface name ("enp3s0"), the one that holds `ip`
  std::string detail;              // its driver's name ("e1000e"); see readNetworkAdapters
  std::vector<std::uint8_t> mac;   // the hardware address, at most 8 bytes, empty when none
  std::string member;              // on a bridge or bond: the physical adapter under it whose
                                   // hardware address `mac` is; "" otherwise
  std::string ip;                  // dotted decimal
  int prefix = 0;                  // the on-link prefix length of `ip`
  bool up = false;                 // operational state "up"
  bool loopback = false;           // always false as read (loopback adapters are skipped)
  bool virtualAdapter = false;     // a virtual or tunnel adapter (see isVirtualAdapter)
  bool wired = false;              // Ethernet; false for Wi-Fi

  bool operator==(const NetworkAdapter&) const = default;
};

// The lower-case words that mark a virtual or tunnel adapter by its name or driver.
inline constexpr std::array<std::string_view, 17> kVirtualAdapterWords = {
    "vethernet", "hyper-v", "virtual", "vmware",    "virtualbox", "tailscale",
    "wsl",       "docker",  "loopback", "bluetooth", "tap-",       "wireguard",
    "zerotier",  "npcap",   "wintun",  "openvpn",   "vpn"};

// True when the lower-cased `name + " " + detail` contains one of kVirtualAdapterWords.
bool isVirtualAdapter(std::string_view name, std::string_view detail);

// Every IPv4 address of every adapter whose sysfs `type` is Ethernet (1: Ethernet and
// Wi-Fi both), in the system's order; loopback adapters are skipped. An adapter is virtual
// when isVirtualAdapter names it by its name and detail. A physical adapter (a `device` link
// in sysfs) has its driver as detail. A bridge or a bond is as physical as what it joins: an
// address on one is listed once for each physical adapter under it (bridge ports, bond
// slaves, through bridges and bonds inside it), with that adapter's hardware address (the
// one a magic packet must name to wake the PC), its name as `member`, its driver as detail,
// and wired unless it is Wi-Fi. Any other adapter without a device (veth pairs, tunnels,
// dummies, a bridge of those alone) has the detail "virtual" and its kind. Errors give an
// empty list.
std::vector<NetworkAdapter> readNetworkAdapters(
    const std::filesystem::path& sysfsNet = "/sys/class/net");

}  // namespace varnel::platform
