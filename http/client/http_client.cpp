/*
 * Sends one HTTP/1.1 request over a new socket and reads the answer, either gathered into a string
 * or handed on in parts. `send` and `stream` both begin with `ask`, which connects, writes head
 * and body together and reads up to the answer's head. The `Exchange` it returns carries the
 * socket, the parsed head and the body bytes that arrived with it; those must be consumed before
 * the socket is read again, or the body loses its start. Both ways end in `readBodyInto`, which
 * picks the framing from method, status and headers. Once connected, the socket is closed by a
 * destructor whichever way the call ends.
 */
#include "http/client/http_client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/text/case_mapping.h"
#include "base/text/utf8.h"
#include "http/parse/chunked_decoder.h"
#include "http/parse/http_request_parser.h"

namespace varnel::http {

namespace {

// Returns a view into the same characters, so it lives only as long as they do; a text of nothing
// but whitespace becomes empty.
std::string_view trimWhitespace(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Waits for and reads the next bytes: Timeout when nothing comes, nothing at end of stream.
HTTPClient::Outcome<std::optional<std::string>> readMore(Socket& socket, double timeout) {
  // Each call starts a new wait, so an answer that comes in many reads may take longer than
  // `timeout` in total.
  if (!socket.waitReadable(timeout)) return HTTPClientFailure::timeout(timeout);
  auto bytes = socket.read(65536);
  if (bytes.isError()) return HTTPClientFailure::socketError(bytes.releaseError());
  return bytes.releaseValue();
}

}  // namespace

std::string HTTPClientFailure::description() const {
  switch (kind) {
    case Kind::Connect: return target + "에 연결하지 못했어요";
    // Truncated to whole seconds: 5.9 reads as 5 and 0.2 as 0.
    case Kind::Timeout: return std::to_string(static_cast<long long>(std::trunc(seconds))) + "초 동안 답이 없어요";
    case Kind::Closed: return "답 도중 연결이 끊겼어요";
    case Kind::Malformed: return "답을 읽지 못했어요";
    case Kind::Socket: return socket.description();
  }
  // Reached only when `kind` holds a value outside the enum.
  return {};
}

std::string HTTPClient::Response::text() const { return base::text::decodeUtf8Lossy(body); }

std::string HTTPClient::requestHead(const std::string& method, const std::string& target,
                                    const std::string& host,
                                    const std::map<std::string, std::string>& headers,
                                    std::string_view body) {
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  bool hasConnection = false;
  for (const auto& [name, value] : headers) {  // std::map: sorted by name
    std::string clean;
    // A line break in a value would end the header line early and start another, so "one\r\ntwo"
    // goes out as "onetwo".
    for (char c : value) {
      if (c != '\r' && c != '\n') clean.push_back(c);
    }
    head += name + ": " + clean + "\r\n";
    // Compared in lower case because the map keeps names as the caller spelled them; "connection"
    // counts as well as "Connection".
    if (base::text::asciiLowercased(name) == "connection") hasConnection = true;
  }
  // An empty POST still gets "Content-Length: 0", which tells the peer that no body follows. A GET
  // with a body gets its length too.
  if (!(body.empty() && (method == "GET" || method == "HEAD"))) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // The peer's close is what ends a body that has neither a length nor chunks, so it is asked for
  // here.
  if (!hasConnection) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

HTTPClient::Outcome<std::optional<std::pair<HTTPClient::Head, std::string>>> HTTPClient::parseHead(
    std::string_view bytes) {
  const std::size_t at = bytes.find("\r\n\r\n");
  // The end counts the four bytes of the blank line: in "HTTP/1.1 204\r\n\r\n" the terminator is
  // found at 12 and 16 is passed on. npos goes through unchanged, since adding 4 to it would wrap
  // round to a small number.
  return parseHeadEndingAt(bytes, at == std::string_view::npos ? at : at + 4);
}

HTTPClient::Outcome<std::optional<std::pair<HTTPClient::Head, std::string>>> HTTPClient::parseHead(
    HeadBuffer& bytes) {
  const std::size_t headBytes = bytes.headEnd();
  return parseHeadEndingAt(bytes.bytes(), headBytes);
}

// Shared by both `parseHead` overloads. `headBytes` is npos or includes the four terminator bytes,
// so it is at least 4. The lines are cut from a UTF-8 decoded copy, but the bytes after the head
// are taken from the raw input, because decoding could change a binary body.
HTTPClient::Outcome<std::optional<std::pair<HTTPClient::Head, std::string>>> HTTPClient::parseHeadEndingAt(
    std::string_view bytes, std::size_t headBytes) {
  using Out = std::optional<std::pair<Head, std::string>>;
  if (headBytes == std::string_view::npos) return Out();
  const std::size_t end = headBytes - 4;
  const std::string text = base::text::decodeUtf8Lossy(bytes.substr(0, end));
  Head head;
  std::size_t lineStart = 0;
  bool first = true;
  // `<=` lets the loop run once even for an empty head, where the missing status line is then
  // reported as malformed instead of giving a head with status 0.
  while (lineStart <= text.size()) {
    std::size_t lineEnd = text.find("\r\n", lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    const std::string_view line = std::string_view(text).substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (first) {
      first = false;
      std::vector<std::string_view> pieces;
      std::size_t at = 0;
      // Runs of spaces separate the first two pieces and the third takes the rest of the line:
      // "HTTP/1.0 404 Not Found Here" gives "HTTP/1.0", "404" and "Not Found Here".
      while (at < line.size() && pieces.size() < 3) {
        if (line[at] == ' ') {
          ++at;
          continue;
        }
        const std::size_t stop = pieces.size() == 2 ? line.size() : std::min(line.find(' ', at), line.size());
        pieces.push_back(line.substr(at, stop - at));
        at = stop;
      }
      // Two pieces are enough, as the reason phrase may be absent.
      if (pieces.size() < 2 || !pieces[0].starts_with("HTTP/")) return HTTPClientFailure::malformed();
      const auto [ptr, error] = std::from_chars(pieces[1].data(), pieces[1].data() + pieces[1].size(), head.status);
      // The whole piece must be a number: "abc" fails at once, and "20x" fails because parsing
      // stops before its end.
      if (error != std::errc() || ptr != pieces[1].data() + pieces[1].size()) return HTTPClientFailure::malformed();
      continue;
    }
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped and does not spoil the rest of the head.
    if (colon == std::string_view::npos) continue;
    // A repeated name overwrites the earlier value: "X-A: 1" followed by "x-a:  2 " leaves "2"
    // under "x-a". The value is copied because the view points into `text`, which goes when this
    // function returns.
    head.headers[base::text::asciiLowercased(line.substr(0, colon))] = std::string(trimWhitespace(line.substr(colon + 1)));
  }
  return Out(std::pair(std::move(head), std::string(bytes.substr(end + 4))));
}

HTTPClient::Outcome<std::pair<HTTPClient::Head, std::string>> HTTPClient::readHead(Socket& socket,
                                                                                  double timeout) {
  HeadBuffer buffer;
  while (true) {
    auto parsed = parseHead(buffer);
    if (parsed.isError()) return parsed.releaseError();
    // Only the head counts against the limit, so the bytes after it are subtracted: 66000 bytes
    // buffered with 65000 left over mean a head of 1000.
    if (parsed.value()) {
      // The head's end may come in the same read as the bytes past the limit.
      if (buffer.size() - parsed.value()->second.size() > kMaxHeadBytes) return HTTPClientFailure::malformed();
      return std::move(*parsed.value());
    }
    // With no end found yet, everything buffered belongs to the head, so reading on could not
    // bring it back under the limit.
    if (buffer.size() > kMaxHeadBytes) return HTTPClientFailure::malformed();
    auto more = readMore(socket, timeout);
    if (more.isError()) return more.releaseError();
    if (!more.value()) return HTTPClientFailure::closed();
    buffer.append(*more.value());
  }
}

// The order of the cases matters: answers without a body come first, then chunked, which wins over
// a Content-Length given beside it, then the length, and last reading until close. A view passed
// to `onBody` is valid only during that call.
HTTPClient::Outcome<bool> HTTPClient::readBodyInto(Socket& socket, const Head& head, std::string_view leftover,
                                                   const std::string& method, double timeout, const BodyPart& onBody,
                                                   std::size_t maxBodyBytes) {
  // These answers may still declare a length. A 204 with "Content-Length: 5" must return here, or
  // it would wait for five bytes that do not come.
  if (method == "HEAD" || (head.status >= 100 && head.status <= 199) || head.status == 204 ||
      head.status == 304) {
    return true;
  }
  // Searched as a substring, so a list such as "gzip, chunked" matches too.
  if (const auto coding = head.headers.find("transfer-encoding");
      coding != head.headers.end() && base::text::asciiLowercased(coding->second).find("chunked") != std::string::npos) {
    ChunkedDecoder decoder(maxBodyBytes);
    std::size_t handed = 0;
    // The decoded bytes leave the decoder after every feed; the limit counts all of them.
    const auto handOn = [&]() -> Outcome<bool> {
      std::string part = decoder.takeBody();
      handed += part.size();
      if (handed > maxBodyBytes) return HTTPClientFailure::malformed();
      // A feed may decode to nothing, for instance when it ends inside a chunk's size line;
      // reading then goes on without calling `onBody`.
      return part.empty() || onBody(part);
    };
    // The leftover may already hold the complete body, so it is decoded before any wait on the
    // socket.
    if (decoder.feed(leftover).isError()) return HTTPClientFailure::malformed();
    for (;;) {
      // Handing on comes before the `done` check, otherwise the bytes decoded by the last feed
      // would be lost.
      auto going = handOn();
      if (going.isError() || !going.value()) return going;
      if (decoder.done()) return true;
      auto more = readMore(socket, timeout);
      if (more.isError()) return more.releaseError();
      if (!more.value()) return HTTPClientFailure::closed();
      if (decoder.feed(*more.value()).isError()) return HTTPClientFailure::malformed();
    }
  }
  if (const auto length = head.headers.find("content-length"); length != head.headers.end()) {
    std::string_view digits = length->second;
    long long value = 0;
    // `std::from_chars` does not accept a leading plus sign, so "+5" is read as 5 only with it
    // removed.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A value that is not a plain number, such as "1x", or that overflows falls through to reading
    // until close, where the cap still applies.
    if (!digits.empty() && error == std::errc() && ptr == digits.data() + digits.size()) {
      // Refused before any byte is handed on; a value equal to the cap is allowed.
      if (value < 0 || value > static_cast<long long>(maxBodyBytes)) return HTTPClientFailure::malformed();
      std::size_t left = static_cast<std::size_t>(value);
      // Bytes past the declared length are not the body's.
      const std::string_view first = leftover.substr(0, std::min(left, leftover.size()));
      if (!first.empty() && !onBody(first)) return false;
      left -= first.size();
      // Not entered when the length is 0 or the leftover covered it, so a complete body never
      // waits for the peer to close.
      while (left > 0) {
        auto more = readMore(socket, timeout);
        if (more.isError()) return more.releaseError();
        if (!more.value()) return HTTPClientFailure::closed();
        const std::string_view part = std::string_view(*more.value()).substr(0, std::min(left, more.value()->size()));
        left -= part.size();
        if (!part.empty() && !onBody(part)) return false;
      }
      return true;
    }
  }
  // Here the end of the stream is the normal end of the body, while in the two framings above it
  // means `Closed`. The total is checked before each hand-over, so `onBody` gets at most
  // `maxBodyBytes` in all.
  std::size_t handed = leftover.size();
  if (handed > maxBodyBytes) return HTTPClientFailure::malformed();
  if (!leftover.empty() && !onBody(leftover)) return false;
  while (true) {
    auto more = readMore(socket, timeout);
    if (more.isError()) return more.releaseError();
    if (!more.value()) return true;
    handed += more.value()->size();
    if (handed > maxBodyBytes) return HTTPClientFailure::malformed();
    if (!more.value()->empty() && !onBody(*more.value())) return false;
  }
}

HTTPClient::Outcome<std::string> HTTPClient::readBody(Socket& socket, const Head& head, std::string leftover,
                                                      const std::string& method, double timeout,
                                                      std::size_t maxBodyBytes) {
  std::string body;
  const auto bodyOnly = [&](std::string_view part) {
    body.append(part);
    return true;
  };
  // The receiver never stops the reading, so only an error needs handling; what was gathered
  // before it is dropped.
  auto read = readBodyInto(socket, head, leftover, method, timeout, bodyOnly, maxBodyBytes);
  if (read.isError()) return read.releaseError();
  return body;
}

namespace {

// One request on a connection of its own, up to the answer's head. The connection closes
// when the exchange goes, whatever was read of the body by then.
struct Exchange {
  std::shared_ptr<Socket> socket;
  HTTPClient::Head head;
  std::string leftover;  // the bytes read after the head
  Exchange(std::shared_ptr<Socket> s, HTTPClient::Head h, std::string l)
      : socket(std::move(s)), head(std::move(h)), leftover(std::move(l)) {}
  // Moving leaves the source's pointer null, so its destructor closes nothing. A copy would close
  // the socket while the other object still reads from it.
  Exchange(Exchange&&) = default;
  Exchange& operator=(Exchange&&) = delete;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (socket) socket->close();
  }
};

HTTPClient::Outcome<Exchange> ask(const std::string& host, std::uint16_t port, const std::string& method,
                                  const std::string& target, const std::map<std::string, std::string>& headers,
                                  std::string_view body, double timeout) {
  auto connected = Socket::connect(host, port);
  if (connected.isError()) return HTTPClientFailure::connect(host + ":" + std::to_string(port));
  const std::shared_ptr<Socket> socket = connected.releaseValue();
  // Closes the socket on the early returns below, before an `Exchange` exists to do it.
  struct Closer {
    std::shared_ptr<Socket> socket;
    ~Closer() {
      if (socket) socket->close();
    }
  } closer{socket};

  std::string request = HTTPClient::requestHead(method, target, host + ":" + std::to_string(port), headers, body);
  request.append(body);
  if (auto written = socket->write(request); written.isError()) {
    return HTTPClientFailure::socketError(written.releaseError());
  }
  auto answer = HTTPClient::readHead(*socket, timeout);
  if (answer.isError()) return answer.releaseError();
  auto& [head, leftover] = answer.value();
  // Must come before the return: `closer` is destroyed as the function ends and would otherwise
  // close the socket the caller is about to read the body from.
  closer.socket.reset();  // the exchange closes it from here on
  return Exchange(socket, std::move(head), std::move(leftover));
}

}  // namespace

HTTPClient::Outcome<HTTPClient::Response> HTTPClient::send(const std::string& host, std::uint16_t port,
                                                           const std::string& method, const std::string& target,
                                                           const std::map<std::string, std::string>& headers,
                                                           std::string_view body, double timeout,
                                                           std::size_t maxBodyBytes) {
  auto asked = ask(host, port, method, target, headers, body, timeout);
  if (asked.isError()) return asked.releaseError();
  Exchange& exchange = asked.value();
  auto bodyRead =
      readBody(*exchange.socket, exchange.head, std::move(exchange.leftover), method, timeout, maxBodyBytes);
  if (bodyRead.isError()) return bodyRead.releaseError();
  // The headers are moved out only now, because reading the body needed them to choose its
  // framing.
  return Response{exchange.head.status, std::move(exchange.head.headers), bodyRead.releaseValue()};
}

HTTPClient::Outcome<bool> HTTPClient::stream(const std::string& host, std::uint16_t port, const std::string& method,
                                             const std::string& target,
                                             const std::map<std::string, std::string>& headers, std::string_view body,
                                             double timeout, const std::function<bool(const Head&)>& onHead,
                                             const BodyPart& onBody, std::size_t maxBodyBytes) {
  auto asked = ask(host, port, method, target, headers, body, timeout);
  if (asked.isError()) return asked.releaseError();
  const Exchange& exchange = asked.value();
  // Returning here leaves the body unread; the `Exchange` inside `asked` closes the socket on the
  // way out.
  if (!onHead(exchange.head)) return false;
  return readBodyInto(*exchange.socket, exchange.head, exchange.leftover, method, timeout, onBody, maxBodyBytes);
}

}  // namespace varnel::http
