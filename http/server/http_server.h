#pragma once
// HTTPServer: the listening side. One IoReactor thread accepts, reads each request head and
// body, enforces the deadlines and caps, writes answers and drains WebSocket queues; a
// handler gets each complete request with an `HTTPConnection` to answer it on.
//
//   HTTPServer server({.host = "127.0.0.1", .port = 0}, [](auto connection, auto request) {
//     connection->respond(HTTPServer::Response::text("ok", 200));   // from any thread
//   });
//   auto port = server.start();          // Result<uint16_t, SocketError>
//
// One request per connection; every answer carries its real Content-Length and
// "Connection: close". Limits (Timeouts, Limits): the head must arrive within `head` seconds
// of the accept and its end within 16384 bytes; the body (at most 32 MiB, chunked bodies
// decoded) must be whole within `body` seconds of its head, may pause at most `bodyIdle` seconds and must keep a rate of at least
// `minBodyBytesPerWindow` per `bodyRateWindow`, measured over windows no shorter than
// `bodyIdle` (so a pause the idle limit allows is never cut as slowness; a window needs at
// most the rest of the body); an answer or a
// WebSocket queue whose writing makes no progress for `writeIdle` seconds is cut; at most
// `maxConnections` are open (more are closed at accept). Slow, stalled or vanished clients
// see their connection closed without a status. A head that can never be valid gets 400
// "잘못된 요청"; a body in a transfer coding other than chunked gets 411.
//
// The handler runs on the reactor thread and must not block: it answers at once, or keeps
// the connection and answers later from any thread (a held request is parked without a
// thread, and its hang-up is seen at once through EPOLLRDHUP). A connection dropped by every
// holder without an answer is answered 500 "응답 없음"; so is one whose handler threw (the
// exception is reported, never ends the process).
//
// Thread safety: start, stop and the destructor from the owner's thread (never from the
// reactor thread); the handler runs on the reactor thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/executor.h"
#include "base/async/task.h"
#include "base/json/wire_json.h"
#include "http/parse/http_request_parser.h"
#include "http/io/io_reactor.h"
#include "http/io/socket.h"

namespace varnel::http {

class HTTPConnection;

// Percent-decoding to valid UTF-8; nothing for a malformed escape or invalid UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

namespace detail {
class ServerCore;
}

class HTTPServer {
 public:
  struct Timeouts {
    double head = 10;
    double bodyIdle = 30;
    // The whole body from the head's end: a body that keeps its rate (1-byte chunks
    // included) still cannot hold its connection for ever.
    double body = 600;
  };

  struct Limits {
    std::size_t maxConnections = 16384;
    std::size_t minBodyBytesPerWindow = 1024;
    double bodyRateWindow = 10;
    double writeIdle = 30;
    // After an answer the server stops writing and waits this long for the client's close,
    // so unread request bytes never turn the close into a reset that eats the answer.
    double linger = 2;
    // SO_SNDBUF of each accepted connection in bytes; 0 keeps the system's (which grows up
    // to megabytes). A small one keeps what a slow client holds in our own queue, where the
    // WebSocket watermarks see it, instead of in the kernel.
    int sendBuffer = 0;
    // SO_SNDBUF a connection gets once its answer sends a file's bytes (0: it keeps the one
    // above). A file's bytes wait in the page cache, not in our queue, and a small buffer cut
    // each sendfile short: a fast client's read spent its time waking the reactor.
    int fileSendBuffer = 0;
    // What WebSocket connections on probation (not logged in) may hold of half-received
    // messages, all together.
    std::size_t probationHeld = 8 << 20;
  };

  // The request as handlers see it: the target split into a percent-decoded path and a query.
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // The request target exactly as sent (escapes and query kept), for proxies that pass
    // a path on unchanged.
    std::string target;
    bool operator==(const Request&) const = default;

    static Request from(HTTPRequest request);
    // "a=1&b=x+y&flag" → {a: "1", b: "x y", flag: ""}; a later name replaces an earlier one.
    static std::map<std::string, std::string> formQuery(const std::optional<std::string>& text);
  };

  struct Response {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
    bool operator==(const Response&) const = default;

    // UTF-8 text with "Content-Type: text/plain; charset=utf-8".
    static Response text(std::string_view text, int status = 200);
    // JSON (members in the order written) with "Content-Type: application/json"; a value
    // that cannot be written gives an empty body with the same status.
    static Response json(const base::WireJSON& value, int status = 200);
    // Status line, headers sorted by name (any Content-Length left out), the real
    // Content-Length, "Connection: close" and the blank line.
    std::string head() const;
    // The same with the Content-Length of a body that is sent apart (a streamed file, or
    // the answer to HEAD).
    std::string head(std::uint64_t contentLength) const;
    static std::string reason(int status);
  };

  // The most body a request may carry and the answer past it.
  struct BodyCap {
    std::size_t limit = 0;
    Response tooLarge;
  };

  using Handler = std::function<void(std::shared_ptr<HTTPConnection>, Request)>;
  // A handler written as a coroutine, run on an executor of the caller's choice (the node's
  // actor, for example). It may co_await anything (a held request simply awaits its
  // decision); once it returns, a connection it left unanswered and not taken is answered
  // 500 "응답 없음".
  using TaskHandler = std::function<base::Task<void>(std::shared_ptr<HTTPConnection>, Request)>;
  // Wraps a coroutine handler: each request spawns it on `executor` (which must outlive the
  // server's requests).
  static Handler onExecutor(base::Executor& executor, TaskHandler handler);

  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    Timeouts timeouts;
    Limits limits;
    const base::Clock* clock = nullptr;  // the system clock when null; must outlive the server
    // Where a handler that threw is reported (one line naming the request); standard error
    // when empty. Handlers run by onExecutor report on their executor's failure log.
    std::function<void(std::string_view line)> failureLog{};
    // A route's own cap on bodies, by the request's method and path (as sent, its query cut
    // off; read for every request, so nothing is built for it): a declared length past it
    // gets the cap's answer before any of the body is read, and a chunked body growing past
    // it is refused as malformed (400). Null: the parser's 32 MiB. The cap it points to
    // outlives the server (a constant of the route's).
    std::function<const BodyCap*(std::string_view method, std::string_view path)> bodyCap{};
  };

  HTTPServer(Options options, Handler handler);
  // Closes the listener and every connection, then stops the reactor thread.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds (with the longest backlog the system allows, SOMAXCONN), starts the reactor and
  // returns the bound port. Fails with the
  // socket error ("bind" with EADDRINUSE for a taken port); nothing keeps running then.
  SocketResult<std::uint16_t> start();
  // Stops accepting and returns once the listener is closed; connections being served
  // carry on until answered. A stopped server is not restarted.
  void stop();
  // With a manual clock: makes the reactor apply every deadline now passed, and returns
  // once it has.
  void checkDeadlines();
  // How many connections are open (read on the reactor thread; for tests and benchmarks).
  std::size_t openConnections();
  // The server's reactor, for other descriptors that should share its thread (the node's
  // terminals run on a reactor of their own: a thread that reads a pty and writes every
  // client stalls the reads while it sends). Null before start(); valid until the server
  // is destroyed.
  IoReactor* reactor();

 private:
  std::shared_ptr<detail::ServerCore> core_;
};

namespace detail {
// The reactor side of a server (server_engine.cpp).
std::shared_ptr<ServerCore> makeServerCore(HTTPServer::Options options, HTTPServer::Handler handler);
}  // namespace detail

}  // namespace varnel::http
