#pragma once
// Byte pipes of varnel-net: dialling with a deadline, reading one HTTP head with a deadline
// and a size bound, and `splice`, which copies two connections into each other.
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
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "http/io/socket.h"

namespace varnel::net {

// Connects to an IPv4 or IPv6 address literal, giving up after `seconds` ("connect" with
// ETIMEDOUT).
http::SocketResult<std::shared_ptr<http::Socket>> dialTCP(const std::string& host,
                                                          std::uint16_t port, double seconds);

struct ReadHead {
  std::string head;  // up to and including the blank line
  std::string rest;  // bytes read past it
};
// Reads until "\r\n\r\n" within `seconds`; fails with a Korean reason when the time runs
// out, the peer closes first or the head outgrows `maxBytes`.
base::Result<ReadHead, std::string> readHead(http::Socket& socket, double seconds,
                                             std::size_t maxBytes);

struct SpliceOptions {
  std::string firstToB;  // bytes already read from a, written to b first
  std::string firstToA;  // bytes already read from b, written to a first
  std::size_t chunk = 65536;
  double writeStall = 30;
};
// Copies a → b and b → a until either direction ends, then closes both; returns once both
// copies have stopped.
void splice(std::shared_ptr<http::Socket> a, std::shared_ptr<http::Socket> b,
            SpliceOptions options = {});

// "HTTP/1.1 502 Bad Gateway\r\n..." → 502; nothing when the status line is malformed.
std::optional<int> responseStatus(const std::string& head);

// How an answer's body ends, read from its head and the method of the request it answers.
struct AnswerFraming {
  enum class Body { None, Length, Chunked, UntilClose };
  int status = 0;
  Body body = Body::UntilClose;
  std::uint64_t length = 0;  // Length only
  // The answerer keeps the connection open for another request: HTTP/1.1 without
  // "Connection: close", or HTTP/1.0 with "Connection: keep-alive".
  bool keepAlive = false;
  bool operator==(const AnswerFraming&) const = default;
};
// Nothing when the status line is malformed or the length cannot be read.
std::optional<AnswerFraming> answerFraming(const std::string& head, const std::string& method);

// `head` with its Connection and Keep-Alive headers dropped and `connection` (a value such as
// "close"; none when empty) put in their place.
std::string withConnection(const std::string& head, const std::string& connection);

struct PassOptions {
  std::string method;  // of the request answered (HEAD answers carry no body)
  // Gives the head sent on to the client; the head as read when empty.
  std::function<std::string(const std::string& head, const AnswerFraming& framing)> rewriteHead;
  // Told once the answer's last byte was read from `from` (`clean` as in PassedAnswer), before
  // its last bytes are written to `to`: `from` is no longer read, and may carry the next
  // request by the time the receiver has the whole answer.
  std::function<void(bool clean, const AnswerFraming& framing)> readWhole;
  std::size_t chunk = 65536;
  std::size_t maxHead = 16384;
  double writeStall = 30;
};

struct PassedAnswer {
  enum class End { Whole, Upgraded, Failed };
  End end = End::Failed;
  AnswerFraming framing;   // of the final answer, once its head was read
  bool readAny = false;    // a byte came from `from`
  bool wroteAny = false;   // a byte went to `to`
  // Whole, and nothing came past the answer's end: `from` may carry another request
  // when `framing.keepAlive`.
  bool clean = false;
  std::string leftover;    // Upgraded: bytes read past the 101 head
  std::string error;       // Failed: why, in Korean
  bool receiverGone = false;  // Failed on `to`'s side (it hung up or stopped reading)
};
// Reads one answer from `from` and writes it to `to`: interim 1xx heads pass and the final
// head follows; the body passes one chunk at a time, each written whole before more is
// read, and ends where its framing says. Gives up when `to` hangs up, when a write makes no
// progress for `writeStall` seconds, or when `from` breaks off; waits for `from` as long as
// it is silent (held requests, event streams). After a 101 it stops behind the head: the
// caller joins the two. Both descriptors stay open.
PassedAnswer passAnswer(int from, int to, const PassOptions& options);

}  // namespace varnel::net
