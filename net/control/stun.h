#pragma once
// STUN (RFC 5389) binding requests: the outside address and port a server sees for one of
// this PC's UDP sockets. The control PC asks it to learn its public address.
//
//   auto seen = querySTUN(socketFd, "198.51.100.1:3478", std::chrono::seconds(3));
//   seen.value().address;   // "203.0.113.7"
//
// Thread safety: pure functions, except querySTUN and publicIPv4, which block on the socket.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/failure.h"

namespace varnel::net {

struct MappedAddress {
  std::string address;  // dotted IPv4
  std::uint16_t port = 0;
  bool operator==(const MappedAddress&) const = default;
};

using TransactionID = std::array<std::uint8_t, 12>;

// A binding request: 20 bytes.
std::string stunRequest(const TransactionID& id);
// The address a binding success response for `id` carries: XOR-MAPPED-ADDRESS wherever it
// stands, else MAPPED-ADDRESS. Failures: "STUN 응답이 아니에요", "주소 속성이 없어요".
base::Result<MappedAddress, Failure> parseStunResponse(std::string_view bytes, const TransactionID& id);

// Sends up to three requests on `socket` (an IPv4 UDP socket), waiting a third of the
// time-out for each answer, ignoring datagrams that are no answer to it.
base::Result<MappedAddress, Failure> querySTUN(int socket, const std::string& server,
                                               std::chrono::milliseconds timeout);
// The first answer of the servers, asked in order on one fresh socket.
base::Result<MappedAddress, Failure> publicIPv4(const std::vector<std::string>& servers,
                                                std::chrono::milliseconds timeout);

}  // namespace varnel::net
