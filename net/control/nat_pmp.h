#pragma once
// NAT-PMP (RFC 6886): asks the router (the default gateway, UDP port 5351) to forward an
// outside port to this PC, and for its outside address. Also the lease arithmetic of every
// router mapping, which clamps so that no back-off or lease can overflow.
//
//   NatPmpClient router("192.168.1.1");
//   auto granted = router.map(Protocol::TCP, 8443, 8443, leaseSeconds(std::chrono::hours(1)));
//   router.map(Protocol::TCP, 8443, 0, 0);   // removes it
//
// Thread safety: pure functions; a client's calls block their thread (one at a time).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/failure.h"

namespace varnel::net {

enum class MappingProtocol { UDP = 1, TCP = 2 };

// A lease in whole seconds for a router: at least 1, at most what a 32-bit field holds.
std::uint32_t leaseSeconds(std::chrono::milliseconds lease);
// When to try again after `failures` failed renewals in a row: 5 s doubling, never later
// than the regular renewal period nor than half the lease (so a lease never lapses between
// tries), whatever the count.
std::chrono::milliseconds renewalDelay(std::chrono::milliseconds renewEvery,
                                       std::chrono::milliseconds lease, int failures);

struct NatPmpMapping {
  std::uint16_t internalPort = 0;
  std::uint16_t externalPort = 0;  // what the router granted (may differ from the ask)
  std::uint32_t lifetime = 0;
  bool operator==(const NatPmpMapping&) const = default;
};

std::string natPmpMapRequest(MappingProtocol protocol, std::uint16_t internalPort,
                             std::uint16_t externalPort, std::uint32_t lifetime);
base::Result<NatPmpMapping, Failure> parseNatPmpMapResponse(std::string_view bytes, MappingProtocol protocol);
base::Result<std::string, Failure> parseNatPmpAddressResponse(std::string_view bytes);

class NatPmpClient {
 public:
  explicit NatPmpClient(std::string gateway, std::uint16_t port = 5351,
                        std::chrono::milliseconds timeout = std::chrono::seconds(2));
  base::Result<NatPmpMapping, Failure> map(MappingProtocol protocol, std::uint16_t internalPort,
                                           std::uint16_t externalPort, std::uint32_t lifetime);
  base::Result<std::string, Failure> externalAddress();

 private:
  base::Result<std::string, Failure> exchange(const std::string& request, std::size_t answerSize,
                                              std::uint8_t opcode);
  std::string gateway_;
  std::uint16_t port_;
  std::chrono::milliseconds timeout_;
};

}  // namespace varnel::net
