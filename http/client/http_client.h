#pragma once
// HTTPClient: a small blocking HTTP/1.1 client over our own sockets. One request on a fresh
// connection, one response, then the connection is closed: no keep-alive, TLS, redirects,
// proxy or compression. For loopback and mesh-internal peers (IPv4 dotted addresses).
//
//   auto response = HTTPClient::send("127.0.0.1", port, "POST", "/api/x?y=1",
//                                    {{"Content-Type", "application/json"}}, "{}", 5.0);
//   if (response.isOk()) use(response.value().status, response.value().body);
//
// The time-out bounds each wait for data, not the whole exchange. Bodies over 64 MiB are
// refused (`Malformed`) whether declared, chunked or read until close.
//
// `stream` is `send` for a large answer: its head goes to the caller before any byte of the
// body, and the body in the parts it is read in (one socket read, at most 64 KiB, each), so
// nothing of it is held here beyond one read.
//
//   HTTPClient::stream(host, port, "GET", "/big", {}, "", 5.0,
//                      [&](const HTTPClient::Head& head) { return head.status == 200; },
//                      [&](std::string_view part) { return write(part); });
//
// Thread safety: stateless; calls block their thread and may run on many threads at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "http/io/socket.h"

namespace varnel::http {

class HeadBuffer;

struct HTTPClientFailure {
  enum class Kind { Connect, Timeout, Closed, Malformed, Socket };
  Kind kind = Kind::Malformed;
  std::string target;   // Connect: host, ":" and the port
  double seconds = 0;   // Timeout
  SocketError socket;   // Socket: the socket's own write or read failure
  // "127.0.0.1:9에 연결하지 못했어요", "5초 동안 답이 없어요", "답 도중 연결이 끊겼어요",
  // "답을 읽지 못했어요", or the socket error's description.
  std::string description() const;
  bool operator==(const HTTPClientFailure&) const = default;

  static HTTPClientFailure connect(std::string target) { return {Kind::Connect, std::move(target), 0, {}}; }
  static HTTPClientFailure timeout(double seconds) { return {Kind::Timeout, {}, seconds, {}}; }
  static HTTPClientFailure closed() { return {Kind::Closed, {}, 0, {}}; }
  static HTTPClientFailure malformed() { return {Kind::Malformed, {}, 0, {}}; }
  static HTTPClientFailure socketError(SocketError error) { return {Kind::Socket, {}, 0, std::move(error)}; }
};

class HTTPClient {
 public:
  static constexpr std::size_t kMaxBodyBytes = 67108864;
  static constexpr std::size_t kMaxHeadBytes = 65536;

  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // The body as UTF-8, invalid sequences replaced by U+FFFD.
    std::string text() const;
    bool operator==(const Response&) const = default;
  };

  struct Head {
    int status = 0;
    std::map<std::string, std::string> headers;
  };

  template <class T>
  using Outcome = base::Result<T, HTTPClientFailure>;
  // The receiver of a body's bytes as they are read; false stops the reading there.
  using BodyPart = std::function<bool(std::string_view)>;

  // Connects, writes the request, reads the response, closes. Blocks. A body longer than
  // `maxBodyBytes` (declared, chunked or read until close) is `Malformed`, read no further.
  static Outcome<Response> send(const std::string& host, std::uint16_t port, const std::string& method,
                                const std::string& target,
                                const std::map<std::string, std::string>& headers,
                                std::string_view body, double timeout,
                                std::size_t maxBodyBytes = kMaxBodyBytes);
  // Like `send`, but the head goes to `onHead` before the body is read and the body to
  // `onBody` as it is read. True when the body was read to its end; false when `onHead` or
  // `onBody` returned false (the rest is not read, the connection is closed).
  static Outcome<bool> stream(const std::string& host, std::uint16_t port, const std::string& method,
                              const std::string& target, const std::map<std::string, std::string>& headers,
                              std::string_view body, double timeout, const std::function<bool(const Head&)>& onHead,
                              const BodyPart& onBody, std::size_t maxBodyBytes = kMaxBodyBytes);
  // The request head: request line, Host, the headers sorted by name (line breaks removed
  // from values), Content-Length (left out for an empty GET or HEAD), "Connection: close"
  // unless the caller gave a Connection header, and the blank line.
  static std::string requestHead(const std::string& method, const std::string& target,
                                 const std::string& host,
                                 const std::map<std::string, std::string>& headers,
                                 std::string_view body);
  // Nothing while the head terminator has not arrived; else the head and the bytes after it.
  static Outcome<std::optional<std::pair<Head, std::string>>> parseHead(std::string_view bytes);
  // The same for bytes that grow between calls: the search for the head's end goes on from
  // where the last call left it. The buffer keeps its bytes.
  static Outcome<std::optional<std::pair<Head, std::string>>> parseHead(HeadBuffer& bytes);
  // Reads the answer's head from `socket`: the head and the bytes after it. A head longer
  // than kMaxHeadBytes is `Malformed`, the end of stream before it `Closed`; `timeout`
  // bounds each wait for data.
  static Outcome<std::pair<Head, std::string>> readHead(Socket& socket, double timeout);
  // Reads the body after `head`: none for HEAD, 1xx, 204 and 304; chunked; by length; or
  // until the peer closes.
  static Outcome<std::string> readBody(Socket& socket, const Head& head, std::string leftover,
                                       const std::string& method, double timeout,
                                       std::size_t maxBodyBytes = kMaxBodyBytes);
  // `readBody` handing the bytes to `onBody` as they are read (the leftover first) in place of
  // keeping them: true at the body's end, false when `onBody` stopped it.
  static Outcome<bool> readBodyInto(Socket& socket, const Head& head, std::string_view leftover,
                                    const std::string& method, double timeout, const BodyPart& onBody,
                                    std::size_t maxBodyBytes = kMaxBodyBytes);

 private:
  // The head in `bytes`, whose end was found `headBytes` bytes in (npos: not yet).
  static Outcome<std::optional<std::pair<Head, std::string>>> parseHeadEndingAt(std::string_view bytes,
                                                                               std::size_t headBytes);
};

}  // namespace varnel::http
