#pragma once
// LAN interfaces and the pure rules of wake-on-LAN: which PCs share a LAN with a
// sleeping PC and can therefore send its magic packet.
//
//   WireLAN        one LAN interface of a PC (MAC, IPv4 address, prefix, wired)
//   WireIPv4       parsing, masks, formatting and the private ranges of IPv4 addresses
//   WireNetWake    the wake information of one machine of the device-network view (the
//                  machine's `wake`); WireNet names it WireNet::Wake
//   wakeVia        the machines that can send a target's wake packet
//   lanInUse       the machine that now uses one of a target's recorded MAC addresses
//
//   WireLAN a{.mac = "aa:bb:cc:dd:ee:01", .ip = "192.168.1.10", .prefix = 24, .wired = true};
//   a.broadcast()                                    // "192.168.1.255"
//   wakeVia({a}, {{"pc-2", {{.ip = "192.168.1.20", .prefix = 24}}}})   // {"pc-2"}
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"

namespace varnel::wire {

// IPv4 addresses as 32-bit numbers whose most significant byte is the first number of
// the dotted text.
namespace WireIPv4 {

// Exactly four dot-separated pieces of 1 to 3 decimal digits, each at most 255 (leading
// zeros read as decimal: "010" is 10). Nothing for any other text.
std::optional<std::uint32_t> parse(std::string_view text);
// The top `prefix` bits set: 0 or less gives 0, 32 or more all bits.
std::uint32_t mask(std::int64_t prefix);
// Dotted decimal without leading zeros.
std::string format(std::uint32_t address);
// True for well-formed addresses in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 only
// (loopback, link-local, shared and public addresses are not private).
bool isPrivate(std::string_view text);

}  // namespace WireIPv4

// One LAN interface of a PC, as the power side lists it and the device network records
// it for waking.
struct WireLAN {
  std::string mac{};        // six lower-case two-digit hex bytes joined by ":"
  std::string ip{};         // IPv4 address, dotted decimal
  std::int64_t prefix = 0;  // network prefix length in bits (0 to 32 when well formed)
  bool wired = false;       // a wired (Ethernet) adapter

  // True when both addresses parse and agree on every bit of the mask of the smaller
  // prefix (so a prefix of 0 or less on either side matches any valid address).
  bool sharesSubnet(const WireLAN& other) const;
  // The directed broadcast address; nothing when `ip` does not parse or `prefix` lies
  // outside 0 ... 32.
  std::optional<std::string> broadcast() const;

  bool operator==(const WireLAN&) const = default;
};
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireLAN& out);
base::WireJSON wireEncode(const WireLAN& value, const base::CodingOptions& options);

// The wake information of one machine of the device-network view.
struct WireNetWake {
  std::vector<WireLAN> lan{};  // the machine's LAN interfaces as last recorded
  // When they were recorded: ISO 8601 in UTC to the second, "2026-01-02T03:04:05Z".
  std::string seen{};

  bool operator==(const WireNetWake&) const = default;
};
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireNetWake& out);
base::WireJSON wireEncode(const WireNetWake& value, const base::CodingOptions& options);

// A machine that could send a wake packet: its id and its LAN interfaces.
struct WireWakeSender {
  std::string id{};
  std::vector<WireLAN> lan{};

  bool operator==(const WireWakeSender&) const = default;
};

// The ids of the machines in `online` that have an interface sharing a subnet with one
// of `target`'s interfaces, in the order of `online`, each id once (at its first
// place). MAC addresses and `wired` play no part; the caller leaves the target itself
// out of `online`.
std::vector<std::string> wakeVia(std::span<const WireLAN> target,
                                 std::span<const WireWakeSender> online);

// The id of the first machine in `online` (in order, each machine's interfaces in
// order) with an interface whose MAC, lower-cased, is one of `target`'s lower-cased
// MACs; empty MACs and "00:00:00:00:00:00" are ignored. Nothing when there is none or
// the target has no usable MAC. Only letter case is ignored: "AA-BB-..." does not
// match "aa:bb:...".
std::optional<std::string> lanInUse(std::span<const WireLAN> target,
                                    std::span<const WireWakeSender> online);

}  // namespace varnel::wire

template <>
struct std::hash<varnel::wire::WireLAN> {
  std::size_t operator()(const varnel::wire::WireLAN& lan) const noexcept;
};
