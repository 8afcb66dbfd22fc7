/*
 * Carries one file request to another PC through a local window and brings the answer back.
 * relay() first settles the mark, the token, the action and the machine, so a refused request
 * opens no socket. It then connects, sends the rebuilt request and reads the answer's head with
 * blocking jobs on the pool, awaiting each before the next. The head decides the rest: a whole
 * body read first, no body, or a stream of pieces. Every path that opened a socket closes it and
 * answers the client at most once.
 */
#include "node/kit/net/file_relay.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/text/case_mapping.h"
#include "http/client/http_client.h"
#include "http/server/response_stream.h"
#include "http/io/socket.h"
#include "node/kit/net/gateway.h"

namespace varnel::kit {

namespace {

using Request = http::HTTPServer::Request;
using Answer = http::HTTPServer::Response;
using http::HTTPClient;
using http::HTTPClientFailure;

// The answer headers that come back, by their lower-case name and as written.
constexpr std::pair<const char*, const char*> kPassedBack[] = {
    {"content-type", "Content-Type"},
    {"content-disposition", "Content-Disposition"},
    {"cache-control", "Cache-Control"},
    {"content-range", "Content-Range"},
    {"accept-ranges", "Accept-Ranges"},
};

// A Bearer header wins outright: if its token is wrong, the query's is not tried. Another scheme,
// such as Basic, falls through to the query. "Bearer good" gives "good", as the prefix is 7
// characters long.
std::optional<std::string> tokenOf(const Request& request) {
  if (auto header = request.headers.find("authorization");
      header != request.headers.end() && header->second.starts_with("Bearer ")) {
    return header->second.substr(7);
  }
  if (auto query = request.query.find("token"); query != request.query.end()) return query->second;
  return std::nullopt;
}

// The raw action after "/api/files/" in the target as sent; nothing when the target does not
// spell that prefix itself (an escape inside it).
std::optional<std::string_view> rawAction(std::string_view target) {
  // Works on the undecoded target, so escapes reach the action check as they were sent.
  // "/api/files/content?path=x" gives "content"; without a "?" the whole target is the path. The
  // result is a view into the target and must not outlive it.
  constexpr std::string_view prefix = "/api/files/";
  const std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

std::string forwardedHead(const Request& request, const NetWindow& window, const std::string& target,
                          const std::string& secret) {
  // Built from nothing, not copied from the request, so cookies and the client's Authorization
  // stay behind. A header that should travel has to be added here by name.
  std::map<std::string, std::string> headers = {{"X-Varnel-Mesh", secret}};
  if (auto type = request.headers.find("content-type"); type != request.headers.end())
    headers["Content-Type"] = type->second;
  if (auto range = request.headers.find("range"); range != request.headers.end()) headers["Range"] = range->second;
  return HTTPClient::requestHead(request.method, target, window.host + ":" + std::to_string(window.port), headers,
                                 request.body);
}

// The answer's head with the bytes that were read past it. Those bytes are the start of the body
// and must be used before the socket is read again.
struct Head {
  HTTPClient::Head head;
  std::string leftover;
};

// Writes the request and reads the answer's head. Blocks (the pool).
base::Result<Head, HTTPClientFailure> exchange(http::Socket& socket, const std::string& head,
                                               const std::string& body) {
  if (auto wrote = socket.write(head, Gateway::kWait); wrote.isError())
    return HTTPClientFailure::socketError(wrote.releaseError());
  // In pieces, so the limit is on each wait, not on the whole body over a slow link.
  for (std::size_t at = 0; at < body.size(); at += FileRelay::kPiece) {
    // A body of 2.5 MiB goes out as 1, 1 and 0.5 MiB, each with its own wait; an empty body writes
    // nothing.
    if (auto wrote = socket.write(std::string_view(body).substr(at, FileRelay::kPiece), Gateway::kWait);
        wrote.isError())
      return HTTPClientFailure::socketError(wrote.releaseError());
  }
  auto answer = HTTPClient::readHead(socket, Gateway::kWait);
  if (answer.isError()) return answer.releaseError();
  return Head{std::move(answer.value().first), std::move(answer.value().second)};
}

// The body's length when the head states it plainly. A transfer coding frames the body in its own
// way, so a length beside it is ignored.
std::optional<std::uint64_t> declaredLength(const HTTPClient::Head& head) {
  if (auto coding = head.headers.find("transfer-encoding"); coding != head.headers.end()) return std::nullopt;
  auto length = head.headers.find("content-length");
  if (length == head.headers.end()) return std::nullopt;
  std::uint64_t value = 0;
  const std::string& digits = length->second;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole value must be digits that fit 64 bits: "9" gives 9, while "", "9x", "-1" and an
  // overflowing number give nothing, and the body is then read to its end.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Copies just the listed headers, so a Set-Cookie from the other PC does not reach the client.
// Lookups use the lower-case name, as the head's map is keyed that way.
Answer passedBack(const HTTPClient::Head& head, std::string body = {}) {
  Answer response{.status = head.status, .headers = {}, .body = std::move(body)};
  for (const auto& [lower, written] : kPassedBack)
    if (auto value = head.headers.find(lower); value != head.headers.end()) response.headers[written] = value->second;
  return response;
}

}  // namespace

bool FileRelay::isFileRoute(const Request& request) {
  // "/api/files/" alone is not a route: at least one character must follow the prefix.
  return request.path.starts_with("/api/files/") && request.path.size() > std::string_view("/api/files/").size();
}

// The arguments are taken by value so that they live in the coroutine's frame through all the
// waits, where the pool jobs below refer to them.
base::Task<void> FileRelay::relay(Services services, std::shared_ptr<http::HTTPConnection> connection,
                                  Request request, std::string machine) {
  if (services.mark.peer(request.headers)) {
    connection->respond(Answer::text(Gateway::kNoChaining, 400));
    co_return;
  }
  const auto token = tokenOf(request);
  if (!token || !services.authenticate(*token)) {
    connection->respond(Answer::text(kNotPaired, 401));
    co_return;
  }
  const auto raw = rawAction(request.target);
  // The forwarded path uses this checked form of the action, not the raw text.
  const auto action = raw ? Gateway::fileAction(*raw) : std::nullopt;
  if (!action) {
    connection->respond(Answer::text(kBadAction, 400));
    co_return;
  }
  // The network and the window are read here, once; the rest of the request uses this peer even if
  // they change later.
  auto resolved = Gateway::resolve(services.network(), services.window(), machine);
  if (auto* refusal = std::get_if<Gateway::Refusal>(&resolved)) {
    connection->respond(Answer::text(refusal->text, refusal->status));
    co_return;
  }
  const Gateway::Peer peer = std::get<Gateway::Peer>(std::move(resolved));
  std::map<std::string, std::string> query = request.query;
  // These three are meant for this node. The rest is sent in key order, so "path, offset, length"
  // leaves as length, offset, path.
  for (const char* dropped : {"machine", "token", "scope"}) query.erase(dropped);
  const std::string target = Gateway::peerPath(peer.id, "/api/files/" + *action) + Gateway::queryString(query);
  const std::string head = forwardedHead(request, peer.window, target, services.mark.secret());

  auto connecting = base::offThread(services.pool, services.lane, [window = peer.window] {
    return http::Socket::connect(window.host, window.port);
  });
  auto connected = co_await connecting;
  if (connected.isError()) {
    connection->respond(Answer::text(
        Gateway::unreachable(peer.name, HTTPClientFailure::connect(peer.window.host + ":" +
                                                                   std::to_string(peer.window.port))
                                            .description()),
        502));
    co_return;
  }
  const std::shared_ptr<http::Socket> socket = connected.releaseValue();
  // A client that leaves while the other PC thinks ends the wait at once.
  connection->onHangUp([weak = std::weak_ptr<http::Socket>(socket)] {
    if (auto held = weak.lock()) held->close();
  });
  // The job refers to head and request in this frame; that holds because relay() awaits it before
  // it goes on or returns.
  auto exchanging = base::offThread(services.pool, services.lane, [socket, &head, &request] {
    return exchange(*socket, head, request.body);
  });
  auto answered = co_await exchanging;
  if (answered.isError()) {
    socket->close();
    connection->respond(Answer::text(Gateway::unreachable(peer.name, answered.error().description()), 502));
    co_return;
  }
  Head answer = answered.releaseValue();
  const int status = answer.head.status;
  const auto type = answer.head.headers.find("content-type");
  const bool plainText = type != answer.head.headers.end() &&
                         base::text::asciiLowercased(type->second).starts_with("text/plain");
  const auto length = declaredLength(answer.head);
  // HEAD answers and the statuses 1xx, 204 and 304 carry no body even without a length, so they
  // must not be read to an end.
  const bool bodyless = request.method == "HEAD" || (status >= 100 && status <= 199) || status == 204 || status == 304;
  // A plain 404 is read whole because its text is reworded, and a chunked 200 because it has no
  // length to announce. A JSON 404 with a length is streamed as it is.
  if (((status == 404 || status == 502) && plainText) || (!length && !bodyless)) {
    // A whole body: a short sentence to reword, or one whose length only its end tells.
    auto reading = base::offThread(services.pool, services.lane, [socket, &answer, &request] {
      return HTTPClient::readBody(*socket, answer.head, std::move(answer.leftover), request.method, Gateway::kWait);
    });
    auto body = co_await reading;
    socket->close();
    if (body.isError()) {
      connection->respond(Answer::text(Gateway::unreachable(peer.name, body.error().description()), 502));
      co_return;
    }
    if ((status == 404 || status == 502) && plainText) {
      HTTPClient::Response whole{status, {}, body.releaseValue()};
      connection->respond(Answer::text(Gateway::reason(status, whole.text(), peer.name), status));
    } else {
      connection->respond(passedBack(answer.head, body.releaseValue()));
    }
    co_return;
  }
  if (bodyless) {
    socket->close();
    // The length of what a GET would bring is announced, with no bytes after it.
    if (request.method == "HEAD" && length) {
      connection->respondStream(passedBack(answer.head), *length, http::HTTPConnection::BodyFollows::No);
    } else {
      connection->respond(passedBack(answer.head));
    }
    co_return;
  }
  // The length is known here: an answer without one was either read whole or had no body, and both
  // have returned.
  auto stream = connection->respondStream(passedBack(answer.head), *length, http::HTTPConnection::BodyFollows::Yes);
  if (!stream) {
    socket->close();
    co_return;
  }
  std::uint64_t left = *length;
  std::string piece = std::move(answer.leftover);
  // Bytes past the declared length are cut. With a length of 2 and "okxx" already read, "ok" is
  // sent; uncut, the subtraction below would wrap around and the loop would go on.
  if (piece.size() > left) piece.resize(left);
  while (left > 0) {
    // The first turn sends what came with the head, if anything, and the socket is read only when
    // that is used up.
    if (piece.empty()) {
      // Into a buffer the connection has sent already, once one is back.
      auto reading = base::offThread(services.pool, services.lane, [socket, most = std::min<std::uint64_t>(left, kPiece),
                                                     buffer = stream->takeSpare()]() mutable
                                                    -> std::optional<std::string> {
        if (!socket->waitReadable(Gateway::kWait)) return std::nullopt;
        auto read = socket->readInto(buffer, most);
        // An error or an end before the declared length gives nothing, which breaks the loop with
        // bytes still owed.
        if (read.isError() || !read.value()) return std::nullopt;
        return std::move(buffer);
      });
      auto more = co_await reading;
      // A window that stops short or goes silent: end() below cuts the client's answer,
      // never a wrong one.
      if (!more) break;
      piece = std::move(*more);
    }
    // Counted before the move, after which the size of piece is no longer certain.
    left -= piece.size();
    // Awaited before the next read, so a slow client slows the reading; false ends the relay.
    if (!co_await stream->write(std::move(piece))) break;
    // A moved-from string has no certain content, and the next turn relies on it being empty.
    piece.clear();
  }
  socket->close();
  stream->end();
}

}  // namespace varnel::kit
