#pragma once
// UDPBroadcast: sends wake-on-LAN datagrams through broadcast-enabled UDP sockets, one
// socket per local source address, without privilege (a raw packet socket needs
// CAP_NET_RAW; UDP does not).
//
// Linux routes the limited broadcast 255.255.255.255 out of the default route's adapter
// whatever address the socket is bound to, so each datagram names its outgoing adapter
// (IP_PKTINFO: the adapter that holds the source address) as well as being bound to the
// source address.
//
//   auto failure = UDPBroadcast::send(datagrams);   // nothing: at least one went out whole
//
// Thread safety: stateless; send() blocks briefly (a few sendmsg calls).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varnel::platform {

// One UDP datagram of a wake: the magic packet for one MAC to one address and port.
struct WakeDatagram {
  std::vector<std::uint8_t> payload;
  std::string host;                   // destination IPv4, dotted
  std::uint16_t port = 0;
  std::optional<std::string> source;  // the local IPv4 address to send from

  bool operator==(const WakeDatagram&) const = default;
};

struct UDPBroadcast {
  // Groups the datagrams by source (in ascending order of the source text, a missing
  // source first), one socket a group; a failure of one datagram never stops the rest.
  // Returns nothing when at least one datagram went out whole, else the last failure as a
  // Korean text: "<step> 실패 (오류 <errno>)", the step being "socket", "SO_BROADCAST",
  // "주소(<host>)" (code 0) or "sendto(<host>:<port>)". An empty list gives
  // "보낼 곳이 없어요".
  static std::optional<std::string> send(std::span<const WakeDatagram> datagrams);
};

}  // namespace varnel::platform
