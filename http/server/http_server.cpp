#include "http/server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <future>
#include <unordered_map>
#include <utility>

#include "base/async/spawn.h"
#include "base/json/json_writer.h"
#include "base/text/hex.h"
#include "base/text/utf8.h"
#include "http/parse/chunked_decoder.h"
#include "http/server/http_connection.h"
#include "http/server/response_stream.h"
#include "http/server/server_core.h"
#include "http/server/server_websocket.h"

namespace varnel::http {

// ---------------------------------------------------------------------------------------
// Request and response values

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = base::text::hexDigitValue(text[i + 1]);
    const int low = base::text::hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (!base::text::isValidUtf8(out)) return std::nullopt;
  return out;
}

namespace {

// Characters a URI reference may hold as they are (RFC 3986), "%" checked separately.
bool isUriCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '#': case '[':
    case ']': case '@': case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

struct SplitTarget {
  std::string path;                  // still encoded
  std::optional<std::string> query;  // still encoded
};

// The path and query of a URI reference; nothing when the text is not one.
std::optional<SplitTarget> splitTarget(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (!isUriCharacter(target[i])) return std::nullopt;
    if (target[i] == '%') {
      if (i + 2 >= target.size() || base::text::hexDigitValue(target[i + 1]) < 0 ||
          base::text::hexDigitValue(target[i + 2]) < 0) {
        return std::nullopt;
      }
    }
  }
  std::string_view rest = target;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // An absolute form ("http://host/path") drops scheme and authority.
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos &&
                                            rest.find_first_of("/?") > scheme) {
    rest = rest.substr(scheme + 3);
    const auto pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  SplitTarget split;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    split.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  split.path = std::string(rest);
  return split;
}

}  // namespace

std::map<std::string, std::string> HTTPServer::Request::formQuery(const std::optional<std::string>& text) {
  std::map<std::string, std::string> query;
  if (!text || text->empty()) return query;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    auto decode = [](std::string_view part) {
      std::string spaced(part);
      for (char& c : spaced) {
        if (c == '+') c = ' ';
      }
      auto decoded = percentDecode(spaced);
      return decoded ? *decoded : spaced;
    };
    const std::string name = decode(piece.substr(0, eq));
    query[name] = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
  }
  return query;
}

HTTPServer::Request HTTPServer::Request::from(HTTPRequest request) {
  Request out;
  out.method = std::move(request.method);
  out.target = request.path;
  auto split = splitTarget(request.path);
  std::optional<std::string> path;
  if (split) path = percentDecode(split->path);
  if (split && path) {
    out.path = std::move(*path);
    out.query = formQuery(split->query);
  } else {
    out.path = std::move(request.path);
  }
  out.headers = std::move(request.headers);
  out.body = std::move(request.body);
  return out;
}

HTTPServer::Response HTTPServer::Response::text(std::string_view text, int status) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text)};
}

HTTPServer::Response HTTPServer::Response::json(const base::WireJSON& value, int status) {
  auto written = base::writeJson(value, {.keyOrder = base::KeyOrder::AsWritten,
                                         .slashes = base::SlashStyle::Escaped});
  return Response{status, {{"Content-Type", "application/json"}},
                  written.isOk() ? written.releaseValue() : std::string()};
}

std::string HTTPServer::Response::reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    default: return status >= 500 ? "Server Error" : "Error";
  }
}

std::string HTTPServer::Response::head() const { return head(body.size()); }

std::string HTTPServer::Response::head(std::uint64_t contentLength) const {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "content-length" || lower == "connection") continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(contentLength) + "\r\nConnection: close\r\n\r\n";
  return out;
}

// ---------------------------------------------------------------------------------------
// The reactor side

namespace detail {
namespace {

using TimePoint = IoReactor::TimePoint;
using std::chrono::duration_cast;

TimePoint::duration seconds(double value) {
  return duration_cast<TimePoint::duration>(std::chrono::duration<double>(value));
}

constexpr TimePoint kNever = TimePoint::max();
constexpr std::size_t kReadChunk = 65536;
// Reads one connection takes in a row before the other connections get their turn.
constexpr int kReadsPerTurn = 4;
// Bytes kept from a parked connection beyond its request (a relay's first bytes); more
// stay in the kernel until the connection is answered or taken.
constexpr std::size_t kParkedInputCap = 1 << 20;
// What a body of announced length gets reserved at once: an upload's 8 MiB piece and more.
constexpr std::size_t kReservedBody = (8 << 20) + (64 << 10);

const char kBadRequest[] = "잘못된 요청";
const char kLengthRequired[] = "본문 길이를 알 수 없는 요청";

struct Mark {
  std::uint64_t end;       // cumulative output offset where the entry ends
  std::size_t count;       // payload bytes counted against the WebSocket limit
  bool closeAfter;
  bool pong = false;
  bool message = false;  // a message the WebSocket counts among those waiting
};

// How long a close frame the server sends may take to leave before the connection is cut.
constexpr double kCloseGrace = 2;

// What every connection is watched for; EPOLLOUT joins once a write is refused.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// One piece of a connection's output: bytes of its own, or a frame shared with other
// connections (terminal output sent to many clients is encoded once).
struct OutChunk {
  std::string owned;
  std::shared_ptr<const std::string> shared;
  bool pong = false;
  std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(owned); }
};

struct Conn {
  enum class State { Head, Body, Handling, Answering, Lingering, WebSocket };

  std::uint64_t id = 0;
  int fd = -1;
  std::uint64_t token = 0;
  std::optional<std::string> remote;
  State state = State::Head;
  bool closed = false;
  bool watchingWrites = false;  // EPOLLOUT in the epoll set (after a refused write)
  bool drained = false;         // the last read ended with the kernel's queue empty
  bool readContinues = false;   // a job will read on (the last read stopped at its turn's share)
  std::uint32_t continuedEvents = 0;  // the hang-up events that job acts on

  std::string in;
  HTTPRequestParser::Head head;
  std::optional<ChunkedDecoder> chunked;
  TimePoint headDeadline = kNever;
  TimePoint idleDeadline = kNever;
  TimePoint windowEnd = kNever;
  std::size_t windowBytes = 0;
  std::size_t windowNeed = 0;
  bool inputCapped = false;

  std::deque<OutChunk> out;
  std::size_t outFront = 0;  // bytes of out.front() already written
  std::uint64_t queuedTotal = 0;
  std::uint64_t writtenTotal = 0;
  TimePoint writeSince = kNever;  // last progress while output is waiting
  TimePoint lingerDeadline = kNever;
  TimePoint graceDeadline = kNever;

  std::weak_ptr<HTTPConnection> connection;
  std::shared_ptr<ServerWebSocket> socket;
  WebSocketReader reader;
  std::deque<Mark> marks;
  bool closeWhenWritten = false;
  bool readPaused = false;  // WebSocket: inbound bytes stay in the kernel
  bool writeIdleApplies = true;  // the write deadline cuts it (a WebSocket's owner may opt out)
  // Probation (not logged in yet): the message cap, the login deadline, and the bytes of
  // half-received messages counted in the server's total.
  std::size_t probationCap = 0;  // 0: not on probation
  TimePoint loginDeadline = kNever;
  std::size_t heldCounted = 0;

  // A streamed answer: the body after the head comes in pieces.
  std::shared_ptr<ResponseStream> stream;
  std::uint64_t bodyFrom = 0;   // queuedTotal where the body begins
  std::uint64_t bodyLeft = 0;   // body bytes still to come

  std::uint64_t timer = 0;
  TimePoint timerDue = kNever;

  bool hasOutput() const { return !out.empty(); }
};

class ServerCoreImpl final : public ServerCore {
 public:
  ServerCoreImpl(HTTPServer::Options options, HTTPServer::Handler handler)
      : options_(std::move(options)), handler_(std::move(handler)) {}

  SocketResult<std::uint16_t> start() {
    auto reactor = IoReactor::create(options_.clock);
    if (reactor.isError()) return reactor.releaseError();
    // The longest queue the system allows: a burst of connections (thousands at once) waits
    // there to be accepted, and closed when past the cap. One the queue cannot take is
    // dropped by the kernel in a way its client may never see (a final handshake ACK thrown
    // away, or a cookie of one never remembered), and it stayed open on that side for ever.
    auto listener = Socket::listen(options_.host, options_.port, SOMAXCONN);
    if (listener.isError()) return listener.releaseError();
    const std::uint16_t port = listener.value()->localPort();
    listenFd_ = listener.value()->releaseDescriptor();
    setNonBlocking(listenFd_, true);
    // Set once here rather than on every accepted connection: Linux hands the listener's
    // TCP_NODELAY and SO_SNDBUF down to the connections it accepts (a test reads them back
    // on an accepted socket), and two system calls per connection were a fifth of a short
    // request's.
    const int one = 1;
    ::setsockopt(listenFd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options_.limits.sendBuffer > 0) {
      ::setsockopt(listenFd_, SOL_SOCKET, SO_SNDBUF, &options_.limits.sendBuffer, sizeof options_.limits.sendBuffer);
    }
    reactor_ = reactor.releaseValue();
    std::promise<bool> watched;
    reactor_->post([this, &watched] {
      listenToken_ = reactor_->watch(listenFd_, EPOLLIN, [this](std::uint32_t) { acceptAll(); });
      watched.set_value(listenToken_ != 0);
    });
    if (!watched.get_future().get()) {
      const int code = errno;
      shutdown();
      return SocketError{"epoll_ctl", code};
    }
    return port;
  }

  void stopAccepting() {
    if (!reactor_) return;
    std::promise<void> done;
    if (!reactor_->post([this, &done] {
          closeListener();
          done.set_value();
        })) {
      return;
    }
    done.get_future().get();
  }

  void shutdown() {
    if (!reactor_) return;
    reactor_->post([this] {
      closeListener();
      std::vector<std::uint64_t> ids;
      for (const auto& [id, conn] : conns_) ids.push_back(id);
      for (auto id : ids) {
        if (auto* c = find(id)) closeConn(*c);
      }
      dead_.clear();
    });
    reactor_->stop();
  }

  void checkDeadlines() {
    if (!reactor_) return;
    std::promise<void> done;
    // Two hops: the second job runs in a turn that began after the call, and every turn
    // runs the timers due by its start before its jobs.
    IoReactor* reactor = reactor_.get();
    if (!reactor_->post([reactor, &done] {
          if (!reactor->post([&done] { done.set_value(); })) done.set_value();
        })) {
      return;
    }
    done.get_future().get();
  }

  std::size_t openConnections() {
    if (!reactor_) return 0;
    std::promise<std::size_t> count;
    if (!reactor_->post([this, &count] { count.set_value(conns_.size()); })) return 0;
    return count.get_future().get();
  }

  IoReactor* reactor() override { return reactor_.get(); }

  void answer(std::uint64_t id, std::string bytes) override {
    post([id, bytes = std::move(bytes)](ServerCoreImpl& core) mutable { core.writeAnswer(id, std::move(bytes)); });
  }

  void answerNow(std::uint64_t id, std::string bytes) override {
    if (!reactor_ || !reactor_->isReactorThread()) return answer(id, std::move(bytes));
    // Also from inside the handler's own call (dispatch): the connection stays in the table
    // (a close only buries it) and nothing up the stack reads its state after the handler.
    writeAnswer(id, std::move(bytes));
  }

  void writeAnswer(std::uint64_t id, std::string bytes) {
    Conn* c = find(id);
    if (!c || c->state != Conn::State::Handling) return;
    c->state = Conn::State::Answering;
    queue(*c, std::move(bytes), 0, false);
    flush(*c);
    if (!c->closed) rearm(*c);
  }

  void streamStart(std::uint64_t id, std::string head, std::uint64_t bodyLength,
                   std::shared_ptr<ResponseStream> stream) override {
    post([id, head = std::move(head), bodyLength, stream = std::move(stream)](ServerCoreImpl& core) mutable {
      Conn* c = core.find(id);
      if (!c || c->state != Conn::State::Handling) {
        stream->markClosed();
        return;
      }
      c->state = Conn::State::Answering;
      c->stream = std::move(stream);
      core.queue(*c, std::move(head), 0, false);
      c->bodyFrom = c->queuedTotal;
      c->bodyLeft = bodyLength;
      core.flush(*c);
      if (!c->closed) core.rearm(*c);
    });
  }

  void streamWrite(std::uint64_t id, std::string piece) override {
    post([id, piece = std::move(piece)](ServerCoreImpl& core) mutable {
      Conn* c = core.find(id);
      if (!c || !c->stream || c->bodyLeft == 0) return;
      if (piece.size() > c->bodyLeft) piece.resize(static_cast<std::size_t>(c->bodyLeft));
      c->bodyLeft -= piece.size();
      core.queue(*c, std::move(piece), 0, false);
      core.flush(*c);
      if (!c->closed) core.rearm(*c);
    });
  }

  void streamEnd(std::uint64_t id) override {
    post([id](ServerCoreImpl& core) {
      Conn* c = core.find(id);
      // Short of its Content-Length: the client must see a cut body, not a complete one.
      if (c && c->stream && c->bodyLeft > 0) core.closeConn(*c);
    });
  }

  std::optional<Taken> take(std::uint64_t id) override {
    if (!reactor_) return std::nullopt;
    if (reactor_->isReactorThread()) return doTake(id);
    std::promise<std::optional<Taken>> taken;
    if (!post([id, &taken](ServerCoreImpl& core) { taken.set_value(core.doTake(id)); })) {
      return std::nullopt;
    }
    return taken.get_future().get();
  }

  void upgrade(std::uint64_t id, std::string answer, std::shared_ptr<ServerWebSocket> socket) override {
    post([id, answer = std::move(answer), socket = std::move(socket)](ServerCoreImpl& core) mutable {
      Conn* c = core.find(id);
      if (!c || c->state != Conn::State::Handling) {
        socket->markClosed();
        socket->notifyClosed();
        return;
      }
      c->state = Conn::State::WebSocket;
      c->socket = std::move(socket);
      const ServerWebSocket::Probation probation = c->socket->probation();
      c->reader = WebSocketReader(WebSocketReader::Options{
          .server = true,
          .maxMessage = probation.maxMessage > 0 ? probation.maxMessage : WebSocketCodec::maxPayload});
      c->probationCap = probation.maxMessage;
      if (probation.deadline > 0) c->loginDeadline = core.reactor_->now() + seconds(probation.deadline);
      core.queue(*c, std::move(answer), 0, false);
      c->reader.append(c->in);
      c->in.clear();
      c->in.shrink_to_fit();
      core.takeFrames(*c);
      core.deliver(*c);
      if (c->closed) return;
      core.countHeld(*c);
      if (c->closed) return;
      // Bytes left in the kernel while the request was parked.
      if (c->inputCapped) core.readable(*c);
      if (c->closed) return;
      core.flush(*c);
      if (!c->closed) core.rearm(*c);
    });
  }

  void flushWebSocket(std::uint64_t id) override {
    post([id](ServerCoreImpl& core) {
      Conn* c = core.find(id);
      if (!c || c->state != Conn::State::WebSocket) return;
      core.takeFrames(*c);
      core.flush(*c);
      if (!c->closed) core.rearm(*c);
    });
  }

  void closeWebSocket(std::uint64_t id, std::uint16_t code, std::string reason) override {
    post([id, code, reason = std::move(reason)](ServerCoreImpl& core) {
      if (Conn* c = core.find(id)) core.closeWith(*c, code, reason);
    });
  }

  void admitWebSocket(std::uint64_t id) override {
    post([id](ServerCoreImpl& core) {
      Conn* c = core.find(id);
      if (!c || c->closed || c->state != Conn::State::WebSocket) return;
      core.releaseHeld(*c);
      c->probationCap = 0;
      c->loginDeadline = kNever;
      c->reader.setMaxMessage(WebSocketCodec::maxPayload);
      // The timer may be set for the login deadline: set it for what is left.
      if (c->timer) core.reactor_->cancelTimer(c->timer);
      c->timer = 0;
      core.rearm(*c);
    });
  }

  void setWebSocketReading(std::uint64_t id, bool reading) override {
    post([id, reading](ServerCoreImpl& core) {
      Conn* c = core.find(id);
      if (!c || c->state != Conn::State::WebSocket || c->readPaused == !reading) return;
      c->readPaused = !reading;
      // Edge-triggered: what arrived while paused is read now, not at the next edge.
      if (reading) core.readable(*c);
    });
  }

  void exemptFromWriteIdle(std::uint64_t id) override {
    post([id](ServerCoreImpl& core) {
      Conn* c = core.find(id);
      if (!c || c->state != Conn::State::WebSocket) return;
      c->writeIdleApplies = false;
      // The timer may be set for the write deadline: set it for what is left.
      if (c->timer) core.reactor_->cancelTimer(c->timer);
      c->timer = 0;
      core.rearm(*c);
    });
  }

  void closeWebSocketAfter(std::uint64_t id, double grace) override {
    post([id, grace](ServerCoreImpl& core) {
      Conn* c = core.find(id);
      if (!c) return;
      c->graceDeadline = core.reactor_->now() + seconds(grace);
      core.rearm(*c);
    });
  }

 private:
  template <class F>
  bool post(F job) {
    if (!reactor_) return false;
    std::weak_ptr<ServerCore> weak = weak_from_this();
    return reactor_->post([weak, job = std::move(job)]() mutable {
      if (auto core = weak.lock()) job(static_cast<ServerCoreImpl&>(*core));
    });
  }

  Conn* find(std::uint64_t id) {
    const auto found = conns_.find(id);
    return found == conns_.end() ? nullptr : found->second.get();
  }

  void closeListener() {
    if (listenFd_ < 0) return;
    reactor_->unwatch(listenToken_);
    ::close(listenFd_);
    listenFd_ = -1;
    if (acceptRetry_) reactor_->cancelTimer(acceptRetry_);
    acceptRetry_ = 0;
  }

  void acceptAll() {
    while (listenFd_ >= 0) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop listening for a moment instead of spinning.
          reactor_->modify(listenToken_, 0);
          acceptRetry_ = reactor_->addTimer(reactor_->now() + std::chrono::milliseconds(100), [this] {
            acceptRetry_ = 0;
            if (listenFd_ >= 0) reactor_->modify(listenToken_, EPOLLIN);
          });
        }
        return;
      }
      if (conns_.size() >= options_.limits.maxConnections) {
        ::close(fd);
        continue;
      }
      auto conn = std::make_unique<Conn>();
      Conn& c = *conn;
      c.id = nextId_++;
      c.fd = fd;
      char text[64] = {};
      if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) != nullptr) c.remote = std::string(text);
      c.headDeadline = reactor_->now() + seconds(options_.timeouts.head);
      const std::uint64_t id = c.id;
      // Writability is watched only once a write is refused (see flush): a socket is
      // writable from the start, and watching it here woke the loop once more for every
      // connection, usually after its answer was already out.
      c.token = reactor_->watch(fd, kReadEvents, [this, id](std::uint32_t events) { onEvents(id, events); });
      if (c.token == 0) {
        ::close(fd);
        continue;
      }
      conns_.emplace(id, std::move(conn));
      rearm(c);
      // The request has usually arrived by the time its connection is accepted: read it now
      // instead of after another round through epoll. Edge triggering loses nothing, as the
      // read goes on until the kernel has no more, and what comes later is a new edge.
      readable(c);
    }
  }

  void onEvents(std::uint64_t id, std::uint32_t events) {
    Conn* c = find(id);
    if (!c) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable(*c, events);
    if (c->closed) return;
    if (events & EPOLLOUT) flush(*c);
    if (c->closed) return;
    if ((events & EPOLLERR) && c->state != Conn::State::Handling) closeConn(*c);
  }

  // Reads what has arrived. `events` are the epoll events that woke us (0 when called
  // without one): with edge triggering a hang-up is reported once, so a read that stops
  // early (a parked request at its input cap) must still act on it.
  void readable(Conn& c, std::uint32_t events = 0) {
    char buffer[kReadChunk];
    c.drained = false;
    int reads = 0;
    while (!c.closed) {
      if (c.readPaused) return;
      if (++reads > kReadsPerTurn) {
        // A peer that sends faster than we take its bytes never lets a read loop end: the
        // rest waits for a job of its own, after the other connections' events.
        continueReading(c, events);
        return;
      }
      if (c.state == Conn::State::Handling && c.in.size() >= kParkedInputCap) {
        // The rest stays in the kernel, and so does the end of stream behind it: the
        // hang-up is only seen through this wake-up's events.
        c.inputCapped = true;
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerGone(c);
        return;
      }
      std::size_t want = sizeof buffer;
      // Up to the cap exactly: what stays in the kernel must fit its buffers, so that a
      // hang-up behind it still arrives.
      if (c.state == Conn::State::Handling) want = std::min(want, kParkedInputCap - c.in.size());
      // On probation a read takes about one capped frame, so the reader's buffer stays small.
      if (c.probationCap > 0) want = std::min(want, c.probationCap + 14);
      const ssize_t n = ::recv(c.fd, buffer, want, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          c.drained = true;
          return;
        }
        peerGone(c);
        return;
      }
      if (n == 0) {
        peerGone(c);
        return;
      }
      received(c, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }

  // Reads on in a later turn (edge triggering reports nothing for bytes already waiting, nor
  // again a hang-up it reported with them, which the later read must still act on).
  void continueReading(Conn& c, std::uint32_t events) {
    c.continuedEvents |= events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    if (c.readContinues) return;
    c.readContinues = true;
    post([id = c.id](ServerCoreImpl& core) {
      Conn* conn = core.find(id);
      if (!conn) return;
      conn->readContinues = false;
      core.readable(*conn, std::exchange(conn->continuedEvents, 0));
    });
  }

  // The peer closed its side or reset.
  void peerGone(Conn& c) {
    switch (c.state) {
      case Conn::State::Handling:
        c.inputCapped = false;
        if (auto connection = c.connection.lock()) connection->markHungUp();
        // Keep the connection until it is answered, taken or dropped: the answer may still
        // reach a peer that only shut its sending side.
        return;
      case Conn::State::Answering:
        // Still writing the answer; a reset will show up as a write error.
        return;
      default:
        closeConn(c);
    }
  }

  void received(Conn& c, std::string_view bytes) {
    switch (c.state) {
      case Conn::State::Head:
        c.in.append(bytes);
        parseHead(c);
        return;
      case Conn::State::Body:
        bodyBytes(c, bytes);
        return;
      case Conn::State::Handling:
        c.in.append(bytes);
        return;
      case Conn::State::Answering:
      case Conn::State::Lingering:
        return;  // unread request bytes: dropped
      case Conn::State::WebSocket:
        if (c.closeWhenWritten) return;  // the close echo is on its way
        c.reader.append(bytes);
        deliver(c);
        countHeld(c);
        return;
    }
  }

  void parseHead(Conn& c) {
    auto result = HTTPRequestParser::parseHead(c.in);
    switch (result.status) {
      case HTTPRequestParser::Status::Incomplete:
        return;
      case HTTPRequestParser::Status::Invalid:
        refuse(c, HTTPServer::Response::text(kBadRequest, 400));
        return;
      case HTTPRequestParser::Status::LengthRequired:
        refuse(c, HTTPServer::Response::text(kLengthRequired, 411));
        return;
      case HTTPRequestParser::Status::Complete:
        break;
    }
    c.head = std::move(result.head);
    std::size_t bodyLimit = HTTPRequestParser::maxBodyBytes;
    if (options_.bodyCap) {
      const std::string_view target = c.head.request.path;
      if (const HTTPServer::BodyCap* cap = options_.bodyCap(c.head.request.method, target.substr(0, target.find('?')))) {
        if (c.head.framing == HTTPRequestParser::BodyFraming::Length && c.head.contentLength > cap->limit) {
          refuse(c, cap->tooLarge);
          return;
        }
        bodyLimit = std::min(bodyLimit, cap->limit);
      }
    }
    c.state = Conn::State::Body;
    const TimePoint now = reactor_->now();
    c.idleDeadline = now + seconds(options_.timeouts.bodyIdle);
    c.windowEnd = now + seconds(rateWindow());
    c.windowBytes = 0;
    std::string rest = c.in.substr(c.head.headBytes);
    c.in.erase(c.head.headBytes);
    if (c.head.framing == HTTPRequestParser::BodyFraming::Chunked) {
      c.chunked.emplace(bodyLimit);
    } else {
      // A body that grows the buffer piece by piece moved its bytes again at each doubling,
      // into pages touched for the first time. Reserved up to an upload's piece only: an
      // announced length alone must not make a stranger's connection take 32 MiB.
      c.in.reserve(c.head.headBytes + std::min(c.head.contentLength, kReservedBody));
    }
    c.windowNeed = neededPerWindow(c);
    const auto expect = c.head.request.headers.find("expect");
    if (!bodyComplete(c) && expect != c.head.request.headers.end() && lower(expect->second) == "100-continue" &&
        rest.empty()) {
      queue(c, "HTTP/1.1 100 Continue\r\n\r\n", 0, false);
      flush(c);
      if (c.closed) return;
    }
    rearm(c);
    bodyBytes(c, rest);
  }

  static std::string lower(std::string text) {
    for (char& ch : text) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return text;
  }

  // The rate of a body is measured over windows no shorter than the idle limit: a client may
  // pause for up to `bodyIdle` anywhere in its body, and a shorter window would cut such a
  // pause as a slow body.
  double rateWindow() const {
    return std::max(options_.limits.bodyRateWindow, options_.timeouts.bodyIdle);
  }

  // The bytes a window must bring: the configured rate over the (maybe longer) window, or
  // the rest of the body when that is less. A chunked body's rest is unknown: the full rate.
  std::size_t neededPerWindow(const Conn& c) const {
    const HTTPServer::Limits& limits = options_.limits;
    std::size_t need = limits.minBodyBytesPerWindow;
    if (limits.bodyRateWindow > 0 && rateWindow() > limits.bodyRateWindow) {
      need = static_cast<std::size_t>(
          std::ceil(static_cast<double>(need) * rateWindow() / limits.bodyRateWindow));
    }
    if (c.chunked) return need;
    const std::size_t have = c.in.size() - c.head.headBytes;
    return std::min(need, c.head.contentLength > have ? c.head.contentLength - have : 0);
  }

  bool bodyComplete(const Conn& c) const {
    if (c.chunked) return c.chunked->done();
    return c.in.size() - c.head.headBytes >= c.head.contentLength;
  }

  void bodyBytes(Conn& c, std::string_view bytes) {
    if (!bytes.empty()) {
      c.idleDeadline = reactor_->now() + seconds(options_.timeouts.bodyIdle);
      c.windowBytes += bytes.size();
    }
    std::string leftover;
    if (c.chunked) {
      if (c.chunked->feed(bytes).isError()) {
        refuse(c, HTTPServer::Response::text(kBadRequest, 400));
        return;
      }
      if (!c.chunked->done()) return;
      c.head.request.body = c.chunked->takeBody();
      leftover = std::string(c.chunked->leftover());
      c.chunked.reset();
    } else {
      c.in.append(bytes);
      if (!bodyComplete(c)) return;
      if (c.in.size() == c.head.headBytes + c.head.contentLength) {
        // Nothing of a next request behind it: the body keeps the buffer instead of a copy.
        c.in.erase(0, c.head.headBytes);
        c.head.request.body = std::move(c.in);
      } else {
        c.head.request.body = c.in.substr(c.head.headBytes, c.head.contentLength);
        leftover = c.in.substr(c.head.headBytes + c.head.contentLength);
      }
    }
    c.in = std::move(leftover);
    dispatch(c);
  }

  void dispatch(Conn& c) {
    c.state = Conn::State::Handling;
    c.headDeadline = c.idleDeadline = c.windowEnd = kNever;
    rearm(c);
    auto connection = std::make_shared<HTTPConnection>(weak_from_this(), c.id, c.remote);
    c.connection = connection;
    HTTPServer::Request request = HTTPServer::Request::from(std::move(c.head.request));
    c.head = {};
    // The handler may answer, park or drop the connection; anything it does to the
    // connection goes through posted jobs or (answerNow) writes and at most buries it, so `c`
    // stays valid here. One that throws has not
    // answered: the connection, once dropped, is answered 500 "응답 없음".
    const std::string name = request.method + " " + request.path;
    try {
      handler_(std::move(connection), std::move(request));
    } catch (const std::exception& error) {
      reportHandlerFailure(name, error.what());
    } catch (...) {
      reportHandlerFailure(name, "(not a std::exception)");
    }
  }

  void reportHandlerFailure(const std::string& name, std::string_view what) {
    const std::string line = "HTTP handler \"" + name + "\" ended by an exception: " + std::string(what);
    if (options_.failureLog) {
      options_.failureLog(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

  void refuse(Conn& c, const HTTPServer::Response& response) {
    c.state = Conn::State::Answering;
    c.in.clear();
    c.chunked.reset();
    queue(c, response.head() + response.body, 0, false);
    flush(c);
    if (!c.closed) rearm(c);
  }

  void queue(Conn& c, std::string bytes, std::size_t count, bool closeAfter) {
    queueChunk(c, OutChunk{std::move(bytes), nullptr}, count, closeAfter);
  }

  void queueChunk(Conn& c, OutChunk chunk, std::size_t count, bool closeAfter,
                  bool message = false) {
    if (c.out.empty()) c.writeSince = reactor_->now();
    const std::size_t size = chunk.bytes().size();
    c.queuedTotal += size;
    if (size > 0) c.out.push_back(std::move(chunk));
    if (c.socket && (count > 0 || closeAfter || message))
      c.marks.push_back(Mark{c.queuedTotal, count, closeAfter, false, message});
  }

  // Moves the WebSocket's queued frames into the connection's output.
  void takeFrames(Conn& c) {
    if (!c.socket) return;
    for (auto& entry : c.socket->takePending()) {
      const bool message = !entry.closeAfter;  // finish()'s mark is no message
      queueChunk(c, OutChunk{std::move(entry.frame), std::move(entry.shared)}, entry.count,
                 entry.closeAfter, message);
    }
  }

  // Decodes what the WebSocket has received and hands out the events.
  void deliver(Conn& c) {
    while (!c.closed && !c.closeWhenWritten) {
      auto event = c.reader.next();
      if (!event) return;
      switch (event->kind) {
        case WebSocketReader::Event::Kind::Message:
          if (c.socket->callbacks().onMessage && !c.socket->isClosed()) {
            c.socket->callbacks().onMessage(std::move(event->message));
          }
          break;
        case WebSocketReader::Event::Kind::SendPong:
          if (!queuePong(c, event->payload)) {
            closeWith(c, WebSocketClose::policy, "too slow");
            return;
          }
          flush(c);
          if (!c.closed) rearm(c);
          break;
        case WebSocketReader::Event::Kind::Closed:
          c.socket->markClosed();
          queue(c, WebSocketCodec::encode(WebSocketCodec::Opcode::Close, event->payload, true, std::nullopt), 0,
                false);
          c.closeWhenWritten = true;
          flush(c);
          return;
        case WebSocketReader::Event::Kind::Failed:
          closeWith(c, event->code, event->payload);
          return;
      }
    }
  }

  // Queues the answer to a ping: a pong not yet begun takes the newer payload; a new one is
  // counted against the socket's limit. False when that passes the limit.
  bool queuePong(Conn& c, std::string_view payload) {
    std::string frame = WebSocketCodec::encode(WebSocketCodec::Opcode::Pong, payload, true, std::nullopt);
    const bool begun = c.out.size() == 1 && c.outFront > 0;
    if (!c.out.empty() && c.out.back().pong && !begun && !c.marks.empty() && c.marks.back().pong &&
        c.marks.back().end == c.queuedTotal) {
      c.queuedTotal = c.queuedTotal - c.out.back().owned.size() + frame.size();
      c.out.back().owned = std::move(frame);
      c.marks.back().end = c.queuedTotal;
      return true;
    }
    if (!c.socket->reserve(ServerWebSocket::kControlCost)) return false;
    queueChunk(c, OutChunk{std::move(frame), nullptr, true}, ServerWebSocket::kControlCost, false);
    c.marks.back().pong = true;
    return true;
  }

  // Sends a close frame with the code and reason after what is being written, drops the
  // rest, and closes once it is out (at most kCloseGrace from now).
  void closeWith(Conn& c, std::uint16_t code, std::string_view reason) {
    if (c.closed) return;
    if (!c.socket || c.state != Conn::State::WebSocket) return closeConn(c);
    if (c.closeWhenWritten) return;  // a close frame is already on its way
    c.socket->markClosed();
    releaseHeld(c);
    // Keep only a frame already begun, so the close frame starts on a frame boundary.
    const bool begun = !c.out.empty() && c.outFront > 0;
    while (c.out.size() > (begun ? 1u : 0u)) c.out.pop_back();
    c.marks.clear();
    c.queuedTotal = c.writtenTotal + (begun ? c.out.front().bytes().size() - c.outFront : 0);
    queue(c, WebSocketCodec::encode(WebSocketCodec::Opcode::Close, WebSocketClose::payload(code, reason), true,
                                    std::nullopt),
          0, false);
    c.closeWhenWritten = true;
    c.loginDeadline = kNever;
    c.graceDeadline = std::min(c.graceDeadline, reactor_->now() + seconds(kCloseGrace));
    flush(c);
    if (!c.closed) rearm(c);
  }

  // Counts what a connection on probation holds of half-received messages in the server's
  // total; the connection that takes the total over its cap is closed.
  void countHeld(Conn& c) {
    if (c.closed || c.probationCap == 0 || c.closeWhenWritten) return;
    const std::size_t held = c.reader.heldBytes();
    probationHeld_ = probationHeld_ - c.heldCounted + held;
    c.heldCounted = held;
    if (probationHeld_ > options_.limits.probationHeld) closeWith(c, WebSocketClose::tryAgainLater, "busy");
  }

  void releaseHeld(Conn& c) {
    probationHeld_ -= c.heldCounted;
    c.heldCounted = 0;
  }

  void flush(Conn& c) {
    while (!c.closed && !c.out.empty()) {
      iovec vectors[16];
      int count = 0;
      std::size_t offset = c.outFront;
      for (auto it = c.out.begin(); it != c.out.end() && count < 16; ++it) {
        const std::string_view bytes = it->bytes();
        vectors[count].iov_base = const_cast<char*>(bytes.data()) + offset;
        vectors[count].iov_len = bytes.size() - offset;
        offset = 0;
        ++count;
      }
      msghdr message{};
      message.msg_iov = vectors;
      message.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // From now on the connection is woken when it can take more. Changing the set
          // looks at the socket again, so room made since the refused write still wakes it.
          if (!c.watchingWrites && !reactor_->modify(c.token, kReadEvents | EPOLLOUT)) {
            closeConn(c);
            return;
          }
          c.watchingWrites = true;
          break;
        }
        closeConn(c);
        return;
      }
      std::size_t left = static_cast<std::size_t>(n);
      c.writtenTotal += left;
      c.writeSince = reactor_->now();
      while (left > 0) {
        const std::size_t frontLeft = c.out.front().bytes().size() - c.outFront;
        if (left >= frontLeft) {
          left -= frontLeft;
          if (c.stream && !c.out.front().shared) c.stream->recycle(std::move(c.out.front().owned));
          c.out.pop_front();
          c.outFront = 0;
        } else {
          c.outFront += left;
          left = 0;
        }
      }
      if (!settleMarks(c)) return;
      if (c.stream && c.writtenTotal > c.bodyFrom) c.stream->progressed(c.writtenTotal - c.bodyFrom);
    }
    // A mark with nothing left to write is due now: a close queued by finish() while the
    // frames before it were being written (their count not yet settled) adds no bytes, and
    // would otherwise wait for a later write that never comes, or for the close's grace.
    if (!c.closed && c.out.empty() && !settleMarks(c)) return;
    if (c.closed || !c.out.empty()) return;
    if (c.state == Conn::State::Answering && c.stream && c.bodyLeft > 0) return;  // more to come
    if (c.state == Conn::State::Answering) {
      // Answer written: stop sending and let the client close first.
      ::shutdown(c.fd, SHUT_WR);
      c.state = Conn::State::Lingering;
      c.lingerDeadline = reactor_->now() + seconds(options_.limits.linger);
      rearm(c);
      lingerRead(c);
      return;
    }
    if (c.state == Conn::State::WebSocket && c.closeWhenWritten) {
      // The close frame is out: stop sending and let the client close first, so unread
      // bytes of its own do not turn our close into a reset that eats the close frame.
      ::shutdown(c.fd, SHUT_WR);
      c.state = Conn::State::Lingering;
      c.graceDeadline = kNever;
      c.lingerDeadline = reactor_->now() + seconds(options_.limits.linger);
      if (c.socket) c.socket->notifyClosed();
      rearm(c);
      lingerRead(c);
    }
  }

  // On to the client's close. A read that last ended with the kernel empty needs no new
  // look: anything that came since, the client's close too, is an edge epoll reports.
  // Otherwise (input left in the kernel at a cap or a pause, or an end of stream already
  // read) the read goes on from here.
  void lingerRead(Conn& c) {
    if (!c.drained) readable(c);
  }

  // Counts finished WebSocket entries off the limit; false when the connection closed.
  bool settleMarks(Conn& c) {
    std::size_t done = 0, messages = 0;
    bool close = false;
    while (!c.marks.empty() && c.marks.front().end <= c.writtenTotal) {
      done += c.marks.front().count;
      messages += c.marks.front().message ? 1 : 0;
      close = close || c.marks.front().closeAfter;
      c.marks.pop_front();
    }
    if ((done > 0 || messages > 0) && c.socket) c.socket->written(done, messages);
    if (close) {
      auto [code, reason] = c.socket ? c.socket->finishingClose()
                                     : std::pair<std::uint16_t, std::string>(WebSocketClose::normal, {});
      closeWith(c, code, reason);
      return false;
    }
    return true;
  }

  std::optional<Taken> doTake(std::uint64_t id) {
    Conn* c = find(id);
    if (!c || c->state != Conn::State::Handling) return std::nullopt;
    reactor_->unwatch(c->token);
    if (c->timer) reactor_->cancelTimer(c->timer);
    setNonBlocking(c->fd, false);
    Taken taken{c->fd, std::move(c->in)};
    c->fd = -1;
    c->closed = true;
    bury(*c);
    return taken;
  }

  void closeConn(Conn& c) {
    if (c.closed) return;
    c.closed = true;
    releaseHeld(c);
    // The server holds no other copy of the descriptor: the close below takes it out of
    // the epoll set.
    reactor_->forgetClosing(c.token);
    if (c.timer) reactor_->cancelTimer(c.timer);
    c.timer = 0;
    ::close(c.fd);
    c.fd = -1;
    if (auto connection = c.connection.lock()) connection->markHungUp();
    if (c.stream) c.stream->markClosed();
    if (c.socket) {
      c.socket->markClosed();
      c.socket->notifyClosed();
    }
    bury(c);
  }

  // Removes the connection from the table; its memory goes at the end of the turn, since
  // callers up the stack may still hold a reference.
  void bury(Conn& c) {
    const auto found = conns_.find(c.id);
    if (found == conns_.end()) return;
    dead_.push_back(std::move(found->second));
    conns_.erase(found);
    if (!buryPosted_) {
      buryPosted_ = true;
      reactor_->post([weak = weak_from_this()] {
        if (auto core = weak.lock()) {
          auto& impl = static_cast<ServerCoreImpl&>(*core);
          impl.dead_.clear();
          impl.buryPosted_ = false;
        }
      });
    }
  }

  TimePoint nextDeadline(const Conn& c) const {
    TimePoint due = kNever;
    switch (c.state) {
      case Conn::State::Head: due = c.headDeadline; break;
      case Conn::State::Body: due = std::min(c.idleDeadline, c.windowEnd); break;
      case Conn::State::Lingering: due = c.lingerDeadline; break;
      case Conn::State::WebSocket: due = c.loginDeadline; break;
      default: break;
    }
    if (c.hasOutput() && c.writeSince != kNever && c.writeIdleApplies) {
      due = std::min(due, c.writeSince + seconds(options_.limits.writeIdle));
    }
    return std::min(due, c.graceDeadline);
  }

  // Sets the connection's one timer to its earliest deadline. Deadlines only move later
  // between rearms (a read pushes the idle deadline), so a timer that fires early simply
  // rearms.
  void rearm(Conn& c) {
    const TimePoint due = nextDeadline(c);
    if (c.timer && c.timerDue <= due) return;
    if (c.timer) reactor_->cancelTimer(c.timer);
    c.timer = 0;
    c.timerDue = due;
    if (due == kNever) return;
    const std::uint64_t id = c.id;
    c.timer = reactor_->addTimer(due, [this, id] {
      if (Conn* conn = find(id)) {
        conn->timer = 0;
        onTimer(*conn);
      }
    });
  }

  void onTimer(Conn& c) {
    const TimePoint now = reactor_->now();
    if (now >= c.graceDeadline) return closeConn(c);
    if (c.hasOutput() && c.writeSince != kNever && c.writeIdleApplies &&
        now >= c.writeSince + seconds(options_.limits.writeIdle)) {
      if (c.closeWhenWritten) return closeConn(c);
      return closeWith(c, WebSocketClose::policy, "too slow");
    }
    switch (c.state) {
      case Conn::State::Head:
        if (now >= c.headDeadline) return closeConn(c);
        break;
      case Conn::State::Body:
        if (now >= c.idleDeadline) return closeConn(c);
        if (now >= c.windowEnd) {
          if (c.windowBytes < c.windowNeed) return closeConn(c);
          c.windowEnd = now + seconds(rateWindow());
          c.windowBytes = 0;
          c.windowNeed = neededPerWindow(c);
        }
        break;
      case Conn::State::Lingering:
        if (now >= c.lingerDeadline) return closeConn(c);
        break;
      case Conn::State::WebSocket:
        if (now >= c.loginDeadline) return closeWith(c, WebSocketClose::policy, "login timeout");
        break;
      default:
        break;
    }
    c.timerDue = kNever;
    rearm(c);
  }

  const HTTPServer::Options options_;
  const HTTPServer::Handler handler_;
  std::unique_ptr<IoReactor> reactor_;
  // Reactor thread only.
  int listenFd_ = -1;
  std::uint64_t listenToken_ = 0;
  std::uint64_t acceptRetry_ = 0;
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Conn>> dead_;
  bool buryPosted_ = false;
  std::size_t probationHeld_ = 0;  // bytes held by connections on probation, together
};

}  // namespace
}  // namespace detail

namespace {

base::Task<void> runHandler(HTTPServer::TaskHandler handler, std::shared_ptr<HTTPConnection> connection,
                            HTTPServer::Request request) {
  const std::string name = request.method + " " + request.path;
  std::string failure;
  try {
    base::Task<void> task = handler(connection, std::move(request));
    co_await task;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "(not a std::exception)";
  }
  // A handler that failed has not answered: finish() answers 500 "응답 없음".
  if (!failure.empty()) {
    if (auto* executor = base::Executor::current())
      executor->reportFailure("HTTP handler \"" + name + "\" ended by an exception: " + failure);
  }
  connection->finish();
}

}  // namespace

HTTPServer::Handler HTTPServer::onExecutor(base::Executor& executor, TaskHandler handler) {
  return [&executor, handler = std::move(handler)](std::shared_ptr<HTTPConnection> connection, Request request) {
    base::spawn(executor, runHandler, handler, std::move(connection), std::move(request));
  };
}

HTTPServer::HTTPServer(Options options, Handler handler)
    : core_(std::make_shared<detail::ServerCoreImpl>(std::move(options), std::move(handler))) {}

HTTPServer::~HTTPServer() { static_cast<detail::ServerCoreImpl&>(*core_).shutdown(); }

SocketResult<std::uint16_t> HTTPServer::start() { return static_cast<detail::ServerCoreImpl&>(*core_).start(); }

void HTTPServer::stop() { static_cast<detail::ServerCoreImpl&>(*core_).stopAccepting(); }

void HTTPServer::checkDeadlines() { static_cast<detail::ServerCoreImpl&>(*core_).checkDeadlines(); }

IoReactor* HTTPServer::reactor() { return core_->reactor(); }

std::size_t HTTPServer::openConnections() {
  return static_cast<detail::ServerCoreImpl&>(*core_).openConnections();
}

}  // namespace varnel::http
