#pragma once
// Addresses of the control PC: its same-network address for `--url auto`, its IPv4 list,
// and the small address tests the control side shares.
//
//   resolveURL("auto", ":8443")   // "http://192.168.1.20:8443" on a home network
//
// Thread safety: pure functions, except those that read the interfaces (blocking, cheap).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/failure.h"

namespace varnel::net {

struct LocalAddress {
  std::string interface;
  std::string address;  // dotted IPv4 (IPv6 addresses are not listed: the mesh is IPv4 only)
  bool up = false;
  bool loopback = false;
};

// "host:port" split; nothing when there is no colon. An empty host stays empty.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address);
// The port of "host:port" when it is a decimal number 1-65535.
std::optional<std::uint16_t> portOf(std::string_view address);
// A URL's host and port (80 for http, 443 for https when none is written).
std::optional<std::pair<std::string, std::uint16_t>> urlHostPort(std::string_view url);

bool isPrivateIPv4(std::string_view address);
bool isSharedIPv4(std::string_view address);  // 100.64.0.0/10
bool looksVirtual(std::string_view interfaceName);
// The same-network address among `addresses` (rules: the routed one first, else the first
// private one of an ordinary interface, else of a virtual one).
std::optional<std::string> pickIPv4(const std::vector<LocalAddress>& addresses,
                                    const std::optional<std::string>& routed);

std::vector<LocalAddress> interfaceAddresses();
std::optional<std::string> routedIPv4();
std::vector<std::string> localIPv4s();

// `url` unchanged unless it is "auto"; then "http://" + this PC's same-network address +
// ":" + the listen address's port.
base::Result<std::string, Failure> resolveURL(std::string_view url, std::string_view listen);

}  // namespace varnel::net
