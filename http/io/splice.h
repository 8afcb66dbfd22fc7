#pragma once
// Byte pipes that both programs use: dialling an address literal with a deadline, reading
// one HTTP head with a deadline and a size bound, and `splice`, which copies two connections
// into each other (varnel-net's window and tunnel port, the node's forwarded ports).
//
//   auto peer = dialTCP("100.64.0.3", 7781, 30);        // IPv4 or IPv6 literal
//   auto head = readHead(*peer.value(), 30, 4096);     // head and the bytes right behind it
//   splice(client, peer.value(), {.firstToB = head.value().rest});
//
// `splice` copies at most one chunk (64 KiB) per direction at a time and writes it whole
// before reading more, so a side that stops reading holds at most that much of our memory;
// a write that makes no progress for `writeStall` seconds ends the splice. The first
// direction to end closes both connections (never half-closed).
//
// Thread safety: thread-safe; `splice` blocks its caller and copies both directions on that
// thread alone (one thread per tunnel), taking the two descriptors over from their sockets.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/io/socket.h"

namespace varnel::http {

// Connects to an IPv4 or IPv6 address literal, giving up after `seconds` ("connect" with
// ETIMEDOUT).
SocketResult<std::shared_ptr<Socket>> dialTCP(const std::string& host, std::uint16_t port,
                                              double seconds);

struct ReadHead {
  std::string head;  // up to and including the blank line
  std::string rest;  // bytes read past it
};
// Reads until "\r\n\r\n" within `seconds`; fails with a Korean reason when the time runs
// out, the peer closes first or the head outgrows `maxBytes`.
base::Result<ReadHead, std::string> readHead(Socket& socket, double seconds, std::size_t maxBytes);

struct SpliceOptions {
  std::string firstToB;  // bytes already read from a, written to b first
  std::string firstToA;  // bytes already read from b, written to a first
  std::size_t chunk = 65536;
  double writeStall = 30;
  // A descriptor the owner makes readable to end the splice (an eventfd shared by every
  // splice of one listener, so stopping it ends them all); -1: none. Never read here.
  int stop = -1;
};
// Copies a → b and b → a until either direction ends, then closes both; returns once both
// copies have stopped.
void splice(std::shared_ptr<Socket> a, std::shared_ptr<Socket> b, SpliceOptions options = {});

}  // namespace varnel::http
