#pragma once
// Answers passed through varnel-net's window: the status and framing of an answer's head,
// and `passAnswer`, which carries one answer from a peer to a client. The dial, head reading
// and splice it works beside are http/io/splice.h's, named here as varnel-net's own.
//
// Thread safety: thread-safe; `passAnswer` blocks its caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "http/io/socket.h"
#include "http/io/splice.h"

namespace varnel::net {

using http::dialTCP;
using http::ReadHead;
using http::readHead;
using http::splice;
using http::SpliceOptions;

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
