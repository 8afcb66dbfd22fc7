#include "net/window/local_window.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "http/parse/chunked_decoder.h"
#include "http/server/http_connection.h"
#include "http/parse/http_request_parser.h"
#include "net/window/exchange_threads.h"
#include "net/window/peer_pool.h"
#include "net/window/splice.h"
#include "net/window/tunnel.h"
#include "net/window/window_proof.h"

namespace varnel::net {

namespace {

using http::HTTPConnection;
using http::HTTPServer;
using WindowResponse = HTTPServer::Response;

constexpr double kDialSeconds = 30;
constexpr double kWriteSeconds = 30;
constexpr const char kNoPathText[] =
    " 기기로 가는 길이 없어요 (제어 서버와 끊겨 있고, 이어진 터널도 없어요)";

WindowResponse textAnswer(const std::string& message, int status) {
  return WindowResponse::text(message + "\n", status);
}

// Runs `body` on a thread of its own; a request that gets no thread is answered 503.
void runDetached(const std::shared_ptr<HTTPConnection>& connection, std::function<void()> body) {
  auto started = startExchange([body = std::move(body)] { body(); });
  if (started.isError()) connection->respond(textAnswer("지금은 처리할 수 없어요", 503));
}

// The answer the server would have sent, on a connection taken from it.
void answerOn(http::Socket& client, const WindowResponse& answer, double seconds = kWriteSeconds) {
  (void)client.write(answer.head() + answer.body, seconds);
  client.close();
}

// Takes the client's connection while still on the server's reactor, where that is
// immediate (from another thread it waits for the reactor and is woken back, two thread
// hand-offs on every hop), and runs `body` with it on a thread of its own.
void runWithClient(const std::shared_ptr<HTTPConnection>& connection,
                   std::function<void(std::shared_ptr<http::Socket>)> body) {
  auto client = connection->takeSocket();
  if (!client) return;
  auto started = startExchange([client, body = std::move(body)] { body(client); });
  // Said at once: a fresh connection's buffer takes a short answer without waiting.
  if (started.isError()) answerOn(*client, textAnswer("지금은 처리할 수 없어요", 503), 1);
}

// The escaped path and the raw query of the request as sent.
std::pair<std::string, std::string> rawPathAndQuery(const HTTPServer::Request& request) {
  const std::string& target = request.target.empty() ? request.path : request.target;
  const std::size_t question = target.find('?');
  if (question == std::string::npos) return {target, ""};
  return {target.substr(0, question), target.substr(question + 1)};
}

struct FoundPeer {
  int status = 200;
  std::string message;
  WindowPeer peer;
};

struct Lookup {
  std::optional<WindowPeer> peer;
};

base::Result<Lookup, std::string> lookupPeer(const LocalWindow& window, const std::string& id,
                                             bool fresh) {
  std::vector<WindowPeer> list;
  if (window.peers) {
    auto got = window.peers(fresh);
    if (got.isError()) return got.error();
    list = got.releaseValue();
  } else {
    if (!window.status) return std::string("기기 네트워크 상태를 모르겠어요");
    auto got = window.status();
    if (got.isError()) return got.error();
    list = std::move(got.value().peers);
  }
  for (WindowPeer& peer : list) {
    if (peer.id == id) return Lookup{std::move(peer)};
  }
  return Lookup{};
}

FoundPeer findPeer(const LocalWindow& window, const std::string& id) {
  auto result = lookupPeer(window, id, false);
  const auto usable = [](const Lookup& lookup) {
    return lookup.peer && lookup.peer->online && !lookup.peer->noPath && !lookup.peer->ipv4().empty();
  };
  if (result.isOk() && window.peers && !usable(result.value()))
    result = lookupPeer(window, id, true);
  if (result.isError()) return {502, result.error(), {}};
  const auto& peer = result.value().peer;
  if (!peer) return {404, "기기 네트워크에 그런 기기가 없어요", {}};
  if (!peer->online) return {502, peer->hostname + " 기기가 꺼져 있어요", *peer};
  if (peer->ipv4().empty()) return {502, peer->hostname + " 기기의 주소를 모르겠어요", *peer};
  // Said at once: a dial toward a PC that no tunnel reaches waits out its whole limit.
  if (peer->noPath) return {502, peer->hostname + kNoPathText, *peer};
  return {200, "", *peer};
}

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fillText("[{}]:{}", host, port);
  return fillText("{}:{}", host, port);
}

bool isUpgradeRequest(const HeaderMap& headers) {
  const auto upgrade = headers.find("upgrade");
  const auto connection = headers.find("connection");
  if (upgrade == headers.end() || upgrade->second.empty() || connection == headers.end())
    return false;
  std::string said = connection->second;
  for (char& c : said) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return said.find("upgrade") != std::string::npos;
}

// Methods whose request may be sent again when a kept-open connection broke before any
// answer came: sending them twice changes nothing.
bool isReplayable(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

void closeDescriptor(int descriptor) {
  if (descriptor < 0) return;
  ::shutdown(descriptor, SHUT_RDWR);
  ::close(descriptor);
}

// The peer's answer goes to the client, whose connection ends with it.
std::string closingHead(const std::string& head, const AnswerFraming& framing) {
  return framing.status == 101 ? head : withConnection(head, "close");
}

// A new connection to a peer's inbound listener or tunnel port whose challenge has been
// answered: `proof` goes on the first request sent on it.
struct Proven {
  std::shared_ptr<http::Socket> socket;
  std::string proof;
};
struct DialFailure {
  std::string text;
  bool refused = false;  // nothing listens at the port
  int status = 0;        // the peer's own refusal of the challenge (its text in `text`), or 0
};

// The text of a refusal the peer answered: its body (at most 4096 bytes, up to its
// Content-Length or its close), trimmed; empty when it said nothing.
std::string refusalText(http::Socket& socket, const ReadHead& answer) {
  std::string body = answer.rest;
  const std::string length = headValue(answer.head, "content-length");
  const std::size_t expected =
      length.empty() ? 4096 : std::min<std::size_t>(4096, std::strtoul(length.c_str(), nullptr, 10));
  while (body.size() < expected && socket.waitReadable(5)) {
    auto piece = socket.read(expected - body.size());
    if (piece.isError() || !piece.value()) break;
    body += *piece.value();
  }
  if (body.size() > 4096) body.resize(4096);
  const auto first = body.find_first_not_of(" \t\r\n");
  const auto last = body.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? "" : body.substr(first, last - first + 1);
}

// Dials the peer at `port` and takes its challenge. The peer's key comes from the node list
// the control server signed; a peer without one (an older Varnel) is not dialled at all.
base::Result<Proven, DialFailure> dialProven(const LocalWindow& window, const WindowPeer& peer,
                                             std::uint16_t port, std::string_view service) {
  if (!window.windowKey) return DialFailure{"이 기기의 창구 키가 없어요"};
  const std::optional<Key32> peerKey = windowPublicKey(peer.windowKey);
  if (!peerKey) {
    return DialFailure{"그 기기가 창구 키를 알리지 않았어요 (그 PC의 Varnel가 예전 버전이에요)"};
  }
  const std::string ip = peer.ipv4();
  auto dialled = window.dial(ip, port, kDialSeconds);
  if (dialled.isError()) {
    return DialFailure{dialled.error().description(), isRefused(dialled.error())};
  }
  std::shared_ptr<http::Socket> socket = dialled.releaseValue();
  const auto fail = [&](const std::string& text) {
    socket->close();
    return DialFailure{text};
  };
  if (auto sent = socket->write(windowChallengeRequest(hostPort(ip, port)), kWriteSeconds);
      sent.isError()) {
    return fail(sent.error().description());
  }
  auto answer = readHead(*socket, kDialSeconds, 4096);
  if (answer.isError()) return fail(answer.error());
  const std::optional<int> status = responseStatus(answer.value().head);
  if (status && *status != 200) {
    // The peer refused this PC (it does not know it, or knows no key of it): its words.
    std::string text = refusalText(*socket, answer.value());
    socket->close();
    if (text.empty()) text = fillText("{} 기기가 거절했어요 (HTTP {})", peer.hostname, *status);
    return DialFailure{std::move(text), false, *status == 403 ? 403 : 502};
  }
  const std::optional<std::string> nonce = challengeNonce(answer.value().head);
  if (!nonce || !answer.value().rest.empty()) return fail("창구 확인의 답이 이상해요");
  std::string proof = windowProof(*window.windowKey, *peerKey, service, window.selfId, peer.id, *nonce);
  if (proof.empty()) return fail("그 기기의 창구 키가 이상해요");
  return Proven{std::move(socket), std::move(proof)};
}

// A request already (partly) sent on a kept-open connection to the peer.
struct EarlySend {
  std::shared_ptr<http::Socket> upstream;  // null: nothing sent
  std::size_t sent = 0;
};

// Requests up to this size are sent from the server's reactor.
constexpr std::size_t kEarlySendBytes = 65536;

// On the reactor: puts the request on an idle kept-open connection without waiting, so it
// crosses the mesh while the exchange's thread is woken (a wake-up of a sleeping thread
// costs tens of microseconds on a loaded PC, once per request). Nothing is sent when no
// connection waits or the peer has closed it; the exchange's thread writes what the
// socket did not take.
EarlySend sendEarly(PeerPool& pool, const std::string& address, const std::string& bytes) {
  std::shared_ptr<http::Socket> upstream = pool.take(address);
  if (!upstream) return {};
  const int descriptor = upstream->releaseDescriptor();
  if (descriptor < 0) return {};
  ssize_t n;
  do {
    n = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    closeDescriptor(descriptor);
    return {};
  }
  return {http::Socket::adopt(descriptor, address), n < 0 ? 0 : static_cast<std::size_t>(n)};
}

// The 502 for a far side that could not be reached, logged too.
void refuseOn(http::Socket& client, const std::string& label, const LogFunction& log,
              const std::string& cause) {
  const std::string message = fillText("{}에 닿지 못했어요: {}", label, cause);
  if (log) log(message);
  answerOn(client, textAnswer(message, 502));
}

// How one request passed over a connection to the far side ended.
struct Exchanged {
  enum class End {
    Answered,  // the client has the whole answer; `client` is its connection again
    Over,      // joined after a 101, or a side gone: nothing more to do
    Again,     // a kept-open connection broke before any answer: send the request anew
    Refused,   // nothing reached the client: it is answered with `cause`
  };
  End end = End::Over;
  std::string cause;
  AnswerFraming framing;  // Answered
  bool kept = false;      // Answered: the far side's connection went back to the pool
};

// Sends `bytes` on `upstream` (`reused`: a kept-open connection from `pool`) and passes
// the answer back to `client`, joining the two after a 101. The connection goes back to
// the pool under `address` as soon as its answer was read whole, said nothing of closing
// and nothing came past it (before the client has its last bytes: a client that asks
// again at once finds it there). A failure before any answer came on a kept-open
// connection asks for the request to be sent again where the method allows it.
Exchanged exchangeOnce(std::shared_ptr<http::Socket>& client, std::shared_ptr<http::Socket> upstream,
                       bool reused, std::string_view bytes, PeerPool& pool,
                       const std::string& address, const std::string& method,
                       decltype(PassOptions::rewriteHead) rewriteHead) {
  using End = Exchanged::End;
  auto sent = upstream->write(bytes, kWriteSeconds);
  if (sent.isError()) {
    upstream->close();
    if (reused) return {.end = End::Again};
    return {.end = End::Refused, .cause = sent.error().description()};
  }
  const std::optional<std::string> remote = client->remoteAddress();
  const std::string pending = client->takePending();
  const int to = client->releaseDescriptor();
  const int from = upstream->releaseDescriptor();
  if (to < 0 || from < 0) {
    closeDescriptor(to);
    closeDescriptor(from);
    return {.end = End::Over};
  }
  // Owned here until the pool takes it back; whatever still owns it at the end closes it.
  std::shared_ptr<http::Socket> far = http::Socket::adopt(from, address);
  bool kept = false;
  PassedAnswer passed = passAnswer(
      from, to,
      {.method = method,
       .rewriteHead = std::move(rewriteHead),
       .readWhole = [&](bool clean, const AnswerFraming& framing) {
         if (!clean || !framing.keepAlive || framing.status == 101) return;
         pool.give(address, std::move(far));
         kept = true;
       }});
  if (passed.end == PassedAnswer::End::Upgraded) {
    splice(http::Socket::adopt(to, remote, pending), std::move(far),
           {.firstToA = std::move(passed.leftover)});
    return {.end = End::Over};
  }
  far.reset();
  client = http::Socket::adopt(to, remote, pending);
  if (passed.end == PassedAnswer::End::Whole)
    return {.end = End::Answered, .framing = passed.framing, .kept = kept};
  if (passed.receiverGone || passed.wroteAny) {
    client->close();
    return {.end = End::Over};
  }
  if (reused && !passed.readAny && isReplayable(method)) return {.end = End::Again};
  return {.end = End::Refused, .cause = passed.error};
}

// Sends the request to the peer's inbound listener on an idle kept-open connection (a new
// one when none waits) and passes the answer back, joining the two after a 101. The
// connection goes back to the pool only when its answer was read whole, said nothing of
// closing and nothing came past it. A kept-open connection that breaks before any answer
// came (the peer closed it while it was idle) is replaced by a new one for a request that
// may be sent twice; the client never sees that.
void proxyToPeer(PeerPool& pool, std::shared_ptr<http::Socket> client,
                 const HTTPServer::Request& request, const std::string& address,
                 const std::string& bytes, const std::string& label,
                 const std::function<base::Result<Proven, DialFailure>()>& dial,
                 const LogFunction& log, EarlySend early) {
  for (;;) {
    std::size_t already = 0;
    std::shared_ptr<http::Socket> upstream;
    if (early.upstream) {
      upstream = std::move(early.upstream);
      already = early.sent;
    } else {
      upstream = pool.take(address);
    }
    const bool reused = upstream != nullptr;
    std::string proven;  // a new connection's first request carries its proof
    if (!upstream) {
      auto dialled = dial();
      if (dialled.isError() && dialled.error().status != 0) {
        return answerOn(*client, textAnswer(dialled.error().text, dialled.error().status));
      }
      if (dialled.isError()) return refuseOn(*client, label, log, dialled.error().text);
      upstream = std::move(dialled.value().socket);
      proven = withProof(bytes, dialled.value().proof);
    }
    const Exchanged exchanged = exchangeOnce(
        client, std::move(upstream), reused,
        proven.empty() ? std::string_view(bytes).substr(already) : std::string_view(proven), pool,
        address, request.method, closingHead);
    switch (exchanged.end) {
      case Exchanged::End::Answered: return client->close();
      case Exchanged::End::Over: return;
      case Exchanged::End::Again: continue;
      case Exchanged::End::Refused: return refuseOn(*client, label, log, exchanged.cause);
    }
  }
}

// Answers this short (head and body together) are read and passed on from the reactor.
constexpr std::size_t kReactorAnswerBytes = 65536;

// A request sent whole from the reactor on a kept connection, whose answer the reactor
// waits for: a short answer of known length (no 1xx, no upgrade, nothing past its end) is
// read there and answered with, and the connection goes back to the pool. Anything else (a
// long or chunked body, an upgrade, a connection that broke, bytes nobody asked for) goes
// to an exchange thread as it is, nothing of it read yet: the reactor only peeks until it
// takes a whole answer.
struct ReactorWait {
  ~ReactorWait() { closeDescriptor(fd); }
  std::shared_ptr<HTTPConnection> connection;
  http::IoReactor* reactor = nullptr;
  std::shared_ptr<PeerPool> pool;
  std::string address;
  std::string method;
  int fd = -1;  // the kept connection, ours until handed on
  std::size_t sent = 0;
  std::uint64_t token = 0;
  bool done = false;
  std::function<void(EarlySend)> onThread;

  void stop() {
    done = true;
    if (token != 0) reactor->unwatch(token);
    token = 0;
  }
  void toThread() {
    stop();
    EarlySend early{http::Socket::adopt(fd, address), sent};
    fd = -1;
    auto run = std::move(onThread);
    run(std::move(early));
  }
  void readable(std::uint32_t events) {
    if (done) return;
    std::string peeked(kReactorAnswerBytes + 1, '\0');
    ssize_t n;
    do {
      n = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return toThread();
    peeked.resize(static_cast<std::size_t>(n));
    const bool ended = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    const std::size_t headEnd = peeked.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      if (ended || peeked.size() > 16384) toThread();
      return;
    }
    const std::string head = peeked.substr(0, headEnd + 4);
    const std::optional<AnswerFraming> framing = answerFraming(head, method);
    if (!framing || framing->status < 200 ||
        (framing->body != AnswerFraming::Body::None && framing->body != AnswerFraming::Body::Length)) {
      return toThread();
    }
    const std::uint64_t length = framing->body == AnswerFraming::Body::Length ? framing->length : 0;
    if (length > kReactorAnswerBytes - head.size()) return toThread();
    const std::size_t whole = head.size() + static_cast<std::size_t>(length);
    if (peeked.size() < whole) {
      if (ended) toThread();
      return;
    }
    if (peeked.size() > whole) return toThread();
    // What was peeked is there to take.
    if (::recv(fd, peeked.data(), whole, MSG_DONTWAIT) != static_cast<ssize_t>(whole)) {
      stop();
      return connection->respond(textAnswer("지금은 처리할 수 없어요", 502));
    }
    stop();
    if (framing->keepAlive) {
      pool->give(address, http::Socket::adopt(fd, address));
      fd = -1;
    }
    connection->respondRaw(closingHead(head, *framing) + peeked.substr(head.size()));
  }
};

// On the reactor, with the request sent whole on a kept connection (`early`).
void answerOnReactor(const std::shared_ptr<HTTPConnection>& connection, std::shared_ptr<PeerPool> pool,
                     std::string address, const std::string& method, EarlySend early,
                     std::function<void(EarlySend)> onThread) {
  http::IoReactor* reactor = connection->reactor();
  if (!reactor || !reactor->isReactorThread()) return onThread(std::move(early));
  auto wait = std::make_shared<ReactorWait>();
  wait->connection = connection;
  wait->reactor = reactor;
  wait->pool = std::move(pool);
  wait->address = std::move(address);
  wait->method = method;
  wait->sent = early.sent;
  wait->fd = early.upstream->releaseDescriptor();
  wait->onThread = std::move(onThread);
  if (wait->fd < 0) return;
  // Edge-triggered: a peek takes nothing, so only new bytes wake the watch again.
  wait->token = reactor->watch(wait->fd, EPOLLIN | EPOLLRDHUP | EPOLLET,
                               [wait](std::uint32_t events) { wait->readable(events); });
  if (wait->token == 0) return wait->toThread();
  // A client that hangs up first leaves the connection unusable: its answer is still due.
  connection->onHangUp([weak = std::weak_ptr<ReactorWait>(wait)] {
    auto held = weak.lock();
    if (!held || held->done) return;
    held->stop();
  });
}

// On the reactor: the lookup only reads the peer list; the dial runs on the exchange's thread.
void servePeer(const std::shared_ptr<const LocalWindow>& window,
               const std::shared_ptr<PeerPool>& pool,
               const std::shared_ptr<HTTPConnection>& connection, HTTPServer::Request request) {
  const auto [path, query] = rawPathAndQuery(request);
  auto split = splitPeerPath(path);
  if (split.isError()) return connection->respond(textAnswer(split.error(), 404));
  const auto& [id, rest] = split.value();
  if (window->shares) {
    const PeerDecision decision =
        window->shares->checkPeer(id, rest, !query.empty(), request.method, request.headers);
    if (decision.kind == PeerDecision::Kind::Answer) {
      return connection->respond(textAnswer(decision.text, decision.status));
    }
    if (decision.kind == PeerDecision::Kind::Pipe) {
      auto key = request.headers.find("sec-websocket-key");
      return runWithClient(connection, [shares = window->shares, node = id,
                                        key = key == request.headers.end() ? std::string() : key->second](
                                           std::shared_ptr<http::Socket> client) {
        shares->pipePeer(std::move(client), key, node);
      });
    }
  }
  FoundPeer found = findPeer(*window, id);
  if (found.status != 200) return connection->respond(textAnswer(found.message, found.status));
  const std::string target = query.empty() ? rest : rest + "?" + query;
  const std::string method = request.method;
  const std::string ip = found.peer.ipv4();
  std::string address = hostPort(ip, window->peerPort);
  HeaderMap headers = request.headers;
  stripVarnelHeaders(headers);
  std::string bytes = proxyRequestHead(request.method, target, address, headers,
                                       request.body.size(), RequestHop::KeepOpen);
  EarlySend early;
  // A large body is copied and sent on the exchange's thread, not on the reactor.
  if (request.body.size() <= kEarlySendBytes) {
    bytes += request.body;
    early = sendEarly(*pool, address, bytes);
  }
  const bool sentWhole = early.upstream && early.sent == bytes.size();
  const bool upgrade = isUpgradeRequest(request.headers);
  // Dropped unrun (the client gone, no thread), the exchange closes what was sent early.
  auto onThread = [window, pool, connection, found = std::move(found), address,
                   bytes = std::move(bytes), request = std::move(request)](EarlySend early) mutable {
    runWithClient(connection, [window, pool, found = std::move(found), address = std::move(address),
                               bytes = std::move(bytes), early = std::move(early),
                               request = std::move(request)](std::shared_ptr<http::Socket> client) mutable {
      if (request.body.size() > kEarlySendBytes) bytes += request.body;
      proxyToPeer(
          *pool, std::move(client), request, address, bytes, found.peer.hostname + " 기기",
          [&] {
            return dialProven(*window, found.peer, static_cast<std::uint16_t>(window->peerPort),
                              kInboundService);
          },
          window->log, std::move(early));
    });
  };
  if (sentWhole && !upgrade) {
    return answerOnReactor(connection, pool, std::move(address), method, std::move(early), std::move(onThread));
  }
  onThread(std::move(early));
}

// On the reactor: the lookup only reads the peer list; the dial runs on the exchange's thread.
void connectPeer(const std::shared_ptr<const LocalWindow>& window,
                 const std::shared_ptr<HTTPConnection>& connection,
                 const HTTPServer::Request& request) {
  auto target = machineTarget(request.target.empty() ? request.path : request.target);
  if (target.isError()) return connection->respond(textAnswer(target.error(), 400));
  const std::uint16_t port = target.value().second;
  FoundPeer found = findPeer(*window, target.value().first);
  if (found.status != 200) return connection->respond(textAnswer(found.message, found.status));
  runWithClient(connection, [window, found = std::move(found),
                             port](std::shared_ptr<http::Socket> client) {
    const std::string& name = found.peer.hostname;
    const int tunnelPort = window->tunnelPort > 0 ? window->tunnelPort : kDefaultTunnelPort;
    auto dialled =
        dialProven(*window, found.peer, static_cast<std::uint16_t>(tunnelPort), kTunnelService);
    if (dialled.isError() && dialled.error().status != 0) {
      return answerOn(*client, textAnswer(dialled.error().text, dialled.error().status));
    }
    if (dialled.isError()) {
      if (dialled.error().refused) {
        return answerOn(*client, textAnswer(
            name + " 기기가 포트 연결을 받지 않아요 (그 PC에서 꺼 두었거나 Varnel가 예전 버전이에요)",
            403));
      }
      if (window->log)
        window->log(fillText("{} 기기 터널에 닿지 못했어요: {}", name, dialled.error().text));
      return answerOn(*client, textAnswer(
          fillText("{} 기기에 닿지 못했어요: {}", name, dialled.error().text), 502));
    }
    auto peer = std::move(dialled.value().socket);
    const std::string local = fillText("127.0.0.1:{}", port);
    auto sent = peer->write(
        withProof(fillText("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", local, local),
                  dialled.value().proof),
        kWriteSeconds);
    if (sent.isError()) {
      peer->close();
      return answerOn(*client, 
          textAnswer(fillText("{} 기기에 닿지 못했어요: {}", name, sent.error().description()), 502));
    }
    auto answer = readHead(*peer, kDialSeconds, 4096);
    std::optional<int> status = answer.isOk() ? responseStatus(answer.value().head) : std::nullopt;
    if (!status) {
      peer->close();
      const std::string reason = answer.isError() ? answer.error() : std::string("답이 이상해요");
      return answerOn(*client, 
          textAnswer(fillText("{} 기기의 터널이 답하지 않아요: {}", name, reason), 502));
    }
    if (*status != 200) {
      std::string body = answer.value().rest;
      while (body.size() < 4096 && peer->waitReadable(5)) {
        auto piece = peer->read(4096 - body.size());
        if (piece.isError() || !piece.value()) break;
        body += *piece.value();
      }
      peer->close();
      if (body.size() > 4096) body.resize(4096);
      const auto first = body.find_first_not_of(" \t\r\n");
      const auto last = body.find_last_not_of(" \t\r\n");
      std::string message = first == std::string::npos ? "" : body.substr(first, last - first + 1);
      if (message.empty()) message = fillText("{} 기기가 거절했어요 (HTTP {})", name, *status);
      return answerOn(*client, textAnswer(message, *status == 403 ? 403 : 502));
    }
    if (client->write(tunnelStatusText(200, ""), kWriteSeconds).isError()) {
      client->close();
      peer->close();
      return;
    }
    splice(std::move(client), std::move(peer), {.firstToA = answer.value().rest});
  });
}

void serveStatus(const LocalWindow& window, const std::shared_ptr<HTTPConnection>& connection) {
  if (!window.status)
    return connection->respond(textAnswer("기기 네트워크 상태를 모르겠어요", 502));
  auto status = window.status();
  if (status.isError()) return connection->respond(textAnswer(status.error(), 502));
  WindowResponse answer = WindowResponse::json(statusJSON(status.value()), 200);
  answer.body += "\n";
  connection->respond(answer);
}

void serveLogout(const LocalWindow& window, const std::shared_ptr<HTTPConnection>& connection) {
  base::Result<void, std::string> result =
      window.logout
          ? window.logout()
          : base::Result<void, std::string>(std::string("이 창구는 로그아웃을 하지 않아요"));
  if (result.isOk()) {
    if (window.log) window.log("기기 네트워크에서 로그아웃했어요");
    base::WireJSON ok = base::WireJSON::object();
    ok.set("ok", base::WireJSON::boolean(true));
    return connection->respond(WindowResponse::json(ok, 200));
  }
  if (window.log) window.log("기기 네트워크에서 로그아웃하지 못했어요: " + result.error());
  base::WireJSON error = base::WireJSON::object();
  error.set("error",
            base::WireJSON::string("기기 네트워크에서 로그아웃하지 못했어요: " + result.error()));
  connection->respond(WindowResponse::json(error, 502));
}

base::WireJSON textList(const std::vector<std::string>& texts) {
  base::WireJSON list = base::WireJSON::array();
  for (const auto& text : texts) list.push(base::WireJSON::string(text));
  return list;
}

// Kept-open inbound connections wait this long for their next request: longer than the
// window keeps its idle ones, so that the window, which knows, lets go first.
constexpr double kKeptIdleSeconds = 120;
// The next request's head and body, once its first byte came.
constexpr double kNextRequestSeconds = 30;
// Kept-open inbound connections waiting for a request, each on its thread, at most; past
// that an answer closes its connection.
constexpr int kMaxKeptWaiting = 64;
// How long the inbound listener waits for the proven first request after its challenge.
constexpr double kProofSeconds = 10;

std::atomic<int>& keptWaiting() {
  static std::atomic<int> count{0};
  return count;
}

bool asksClose(const HeaderMap& headers) {
  const auto connection = headers.find("connection");
  if (connection == headers.end()) return false;
  std::string said = connection->second;
  for (char& c : said) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return said.find("close") != std::string::npos;
}

struct NextRequest {
  HTTPServer::Request request;
  std::string rest;  // bytes read past it
};

// The next request on a kept-open connection; nothing when none comes in time, the caller
// closes, or it is malformed (the connection is then closed without an answer, as the
// server closes an idle one).
std::optional<NextRequest> readNextRequest(http::Socket& socket, double idleSeconds = kKeptIdleSeconds) {
  if (!socket.waitReadable(idleSeconds)) return std::nullopt;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(kNextRequestSeconds);
  http::HeadBuffer headIn;  // until the head has ended; `bytes` then
  std::string bytes;
  std::optional<http::HTTPRequestParser::Head> head;
  std::optional<http::ChunkedDecoder> chunks;
  std::string body;
  std::string rest;
  bool first = true;
  for (;;) {
    if (!head) {
      auto parsed = http::HTTPRequestParser::parseHead(headIn);
      if (parsed.status == http::HTTPRequestParser::Status::Complete) {
        head = std::move(parsed.head);
        bytes = headIn.release();
        bytes.erase(0, head->headBytes);
        if (head->framing == http::HTTPRequestParser::BodyFraming::Chunked)
          chunks.emplace(http::HTTPRequestParser::maxBodyBytes);
      } else if (parsed.status != http::HTTPRequestParser::Status::Incomplete) {
        return std::nullopt;
      }
    }
    if (head && chunks) {
      if (!bytes.empty() && chunks->feed(bytes).isError()) return std::nullopt;
      bytes.clear();
      if (chunks->done()) {
        body = chunks->takeBody();
        rest = std::string(chunks->leftover());
        break;
      }
    } else if (head && bytes.size() >= head->contentLength) {
      body = bytes.substr(0, head->contentLength);
      rest = bytes.substr(head->contentLength);
      break;
    }
    const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
    // The first read follows the wait for the first byte.
    if (!first && (left.count() <= 0 || !socket.waitReadable(left.count()))) return std::nullopt;
    first = false;
    auto piece = socket.read(65536);
    if (piece.isError() || !piece.value()) return std::nullopt;
    if (head) {
      bytes += *piece.value();
    } else {
      headIn.append(*piece.value());
    }
  }
  http::HTTPRequest request = std::move(head->request);
  request.body = std::move(body);
  return NextRequest{HTTPServer::Request::from(std::move(request)), std::move(rest)};
}

// The inbound listener's options and the connections to this PC's node it keeps between
// requests: those the node left open after an answer and, since a node that ends every
// answer by closing leaves none, one dialled ahead after such an answer, which the node has
// already accepted when the next request comes. They are let go after 5 s, well inside the
// node's 10 s wait for a request head, so that none is handed out as the node gives it up.
struct Inbound {
  InboundOptions options;
  std::shared_ptr<PeerPool> nodes;
};
constexpr PeerPool::Limits kNodeConnections{.idlePerPeer = 4, .idleTime = std::chrono::seconds(5)};

// Serves the requests of one connection from another PC, each on a connection to this PC's
// node (a kept one when one waits), marked with the caller's identity. The caller's
// connection stays open for the next request unless the caller asked to close it, the
// answer's end can only be told by a close, something failed or too many kept-open
// connections wait already; an upgrade joins it with the node's for good. A kept node
// connection that breaks before any answer came is replaced by a new one for a request that
// may be sent twice.
void serveInbound(const Inbound& inbound, const PeerIdentity& identity,
                  std::shared_ptr<http::Socket> client, HTTPServer::Request request) {
  const InboundOptions& options = inbound.options;
  PeerPool& nodes = *inbound.nodes;
  const std::string& nodeAddress = options.nodeAddress;
  const std::string label = "이 기기의 노드(" + nodeAddress + ")";
  const std::size_t colon = nodeAddress.rfind(':');
  const std::string host = nodeAddress.substr(0, colon);
  const auto port = static_cast<std::uint16_t>(
      colon == std::string::npos ? 0 : std::atoi(nodeAddress.c_str() + colon + 1));
  const std::optional<std::string> remote = client->remoteAddress();
  for (;;) {
    const bool keep = !isUpgradeRequest(request.headers) && !asksClose(request.headers) &&
                      keptWaiting().load() < kMaxKeptWaiting;
    std::shared_ptr<http::Socket> upstream = nodes.take(nodeAddress);
    const bool reused = upstream != nullptr;
    if (!upstream) {
      auto dialled = options.dial(host, port, kDialSeconds);
      if (dialled.isError()) return refuseOn(*client, label, options.log, dialled.error().description());
      upstream = dialled.releaseValue();
    }
    HeaderMap headers = request.headers;
    markFromMesh(headers, options.secret, identity.id, identity.name);
    const std::string target = request.target.empty() ? request.path : request.target;
    const Exchanged exchanged = exchangeOnce(
        client, std::move(upstream), reused,
        proxyRequestHead(request.method, target, nodeAddress, headers, request.body.size(),
                         RequestHop::KeepOpen) +
            request.body,
        nodes, nodeAddress, request.method,
        [keep](const std::string& head, const AnswerFraming& framing) {
          if (framing.status == 101) return head;
          const bool delimited = framing.body != AnswerFraming::Body::UntilClose;
          return withConnection(head, keep && delimited ? "" : "close");
        });
    if (exchanged.end == Exchanged::End::Over) return;
    if (exchanged.end == Exchanged::End::Again) continue;
    if (exchanged.end == Exchanged::End::Refused)
      return refuseOn(*client, label, options.log, exchanged.cause);
    // The caller has its answer: the node's next connection is dialled now, off its path
    // (briefly: a node too busy to take it at once keeps the caller's next request waiting).
    if (!exchanged.kept && nodes.idle(nodeAddress) == 0) {
      auto spare = options.dial(host, port, 1);
      if (spare.isOk()) nodes.give(nodeAddress, spare.releaseValue());
    }
    if (!keep || exchanged.framing.body == AnswerFraming::Body::UntilClose) return client->close();
    ++keptWaiting();
    auto next = readNextRequest(*client);
    --keptWaiting();
    if (!next) return client->close();
    client = http::Socket::adopt(client->releaseDescriptor(), remote, std::move(next->rest));
    request = std::move(next->request);
  }
}

}  // namespace

std::string WindowPeer::ipv4() const {
  for (const auto& ip : ips) {
    in_addr address{};
    if (inet_pton(AF_INET, ip.c_str(), &address) == 1) return ip;
  }
  return "";
}

base::WireJSON statusJSON(const WindowStatus& status) {
  using base::WireJSON;
  WireJSON record = WireJSON::object();
  record.set("id", WireJSON::string(status.id));
  record.set("hostname", WireJSON::string(status.hostname));
  if (!status.user.empty()) record.set("user", WireJSON::string(status.user));
  record.set("ips", textList(status.ips));
  std::vector<WindowPeer> peers = status.peers;
  std::stable_sort(peers.begin(), peers.end(), [](const WindowPeer& a, const WindowPeer& b) {
    return std::tie(a.hostname, a.id) < std::tie(b.hostname, b.id);
  });
  WireJSON list = WireJSON::array();
  for (const WindowPeer& peer : peers) {
    WireJSON entry = WireJSON::object();
    entry.set("id", WireJSON::string(peer.id));
    entry.set("hostname", WireJSON::string(peer.hostname));
    entry.set("ips", textList(peer.ips));
    entry.set("online", WireJSON::boolean(peer.online));
    entry.set("os", WireJSON::string(peer.os));
    entry.set("direct", WireJSON::boolean(peer.direct));
    entry.set("relay", WireJSON::string(peer.relay));
    if (!peer.hardware.empty()) entry.set("hardware", WireJSON::string(peer.hardware));
    list.push(std::move(entry));
  }
  record.set("peers", std::move(list));
  if (status.control) record.set("control", *status.control);
  return record;
}

std::string proxyRequestHead(const std::string& method, const std::string& target,
                             const std::string& host, const HeaderMap& headers,
                             std::size_t bodyLength, RequestHop hop) {
  static const std::vector<std::string_view> kDropped = {"connection",
                                                         "keep-alive",
                                                         "proxy-connection",
                                                         "te",
                                                         "trailer",
                                                         "transfer-encoding",
                                                         "upgrade",
                                                         "proxy-authorization",
                                                         "proxy-authenticate",
                                                         "content-length",
                                                         "host",
                                                         "forwarded"};
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(kDropped.begin(), kDropped.end(), lower) != kDropped.end()) continue;
    if (lower.starts_with("x-forwarded-")) continue;
    head += canonicalHeaderName(name) + ": " + headerSafe(value) + "\r\n";
  }
  if (bodyLength > 0 || method == "POST" || method == "PUT" || method == "PATCH") {
    head += fillText("Content-Length: {}\r\n", bodyLength);
  }
  std::string connection;
  std::string upgrade;
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "connection") connection = value;
    if (lower == "upgrade") upgrade = value;
  }
  for (char& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!upgrade.empty() && connection.find("upgrade") != std::string::npos) {
    head += "Connection: Upgrade\r\nUpgrade: " + headerSafe(upgrade) + "\r\n";
  } else if (hop != RequestHop::KeepOpen) {
    head += "Connection: close\r\n";
  }
  return head + "\r\n";
}

base::WireJSON sharedNodesJSON(const std::vector<SharedNode>& shared) {
  using base::WireJSON;
  WireJSON list = WireJSON::array();
  for (const SharedNode& node : shared) {
    WireJSON entry = WireJSON::object();
    entry.set("node", WireJSON::string(node.node));
    entry.set("owner", WireJSON::string(node.owner));
    entry.set("online", WireJSON::boolean(node.online));
    entry.set("exp", WireJSON::integer(node.exp));
    list.push(std::move(entry));
  }
  return list;
}

namespace {

constexpr std::size_t kPassListLimit = 1048576;

// On the reactor: the share client answers from memory.
void serveShares(const LocalWindow& window, const std::shared_ptr<HTTPConnection>& connection) {
  base::WireJSON answer = base::WireJSON::object();
  answer.set("key", base::WireJSON::string(window.shares->publicKey()));
  answer.set("shares", sharedNodesJSON(window.shares->shares()));
  connection->respond(WindowResponse::json(answer, 200));
}

// The pass texts of a PUT /shares body; a missing or null list is empty.
base::Result<std::vector<std::string>, std::string> passTexts(const std::string& body) {
  if (body.size() > kPassListLimit) return std::string("본문이 너무 커요 (1048576바이트까지)");
  auto parsed = base::WireJSON::parse(body);
  if (parsed.isError()) return parsed.error().description();
  if (parsed.value().objectValue() == nullptr) return std::string("JSON 객체가 아니에요");
  std::vector<std::string> texts;
  const base::WireJSON* passes = parsed.value()["passes"];
  if (passes == nullptr || passes->isNull()) return texts;
  if (passes->arrayValue() == nullptr) return std::string("passes가 목록이 아니에요");
  for (const base::WireJSON& pass : *passes->arrayValue()) {
    if (pass.stringValue() == nullptr) return std::string("passes에 글이 아닌 항목이 있어요");
    texts.push_back(*pass.stringValue());
  }
  return texts;
}

// On a thread of its own: presenting new passes may wait for the relay connection's writer.
void setShares(const LocalWindow& window, const std::shared_ptr<HTTPConnection>& connection,
               const HTTPServer::Request& request) {
  base::WireJSON answer = base::WireJSON::object();
  auto texts = passTexts(request.body);
  if (texts.isError()) {
    answer.set("error", base::WireJSON::string("통행증 목록을 읽지 못했어요: " + texts.error()));
    return connection->respond(WindowResponse::json(answer, 400));
  }
  auto taken = window.shares->setPasses(texts.value());
  if (taken.isError()) {
    if (window.log) window.log("공유 통행증을 받지 않았어요: " + taken.error().text());
    answer.set("error", base::WireJSON::string(taken.error().text()));
    return connection->respond(WindowResponse::json(answer, 400));
  }
  answer.set("shares", sharedNodesJSON(taken.value()));
  connection->respond(WindowResponse::json(answer, 200));
}

}  // namespace

HTTPServer::Handler LocalWindow::handler() const {
  auto window = std::make_shared<const LocalWindow>(*this);
  static const base::SystemClock systemClock;
  auto pool = std::make_shared<PeerPool>(clock ? *clock : systemClock);
  return [window, pool](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
    const auto presented = request.headers.find("x-varnel-mesh");
    if (presented == request.headers.end() || !secretMatches(presented->second, window->secret)) {
      return connection->respond(textAnswer("권한이 없어요", 403));
    }
    if (request.method == "CONNECT") {
      return connectPeer(window, connection, request);
    }
    const std::string path = rawPathAndQuery(request).first;
    if (path.starts_with("/peer/")) {
      return servePeer(window, pool, connection, std::move(request));
    }
    if (request.path == "/status") {
      if (request.method != "GET")
        return connection->respond(textAnswer("허용되지 않는 메서드예요", 405));
      return runDetached(connection, [window, connection] { serveStatus(*window, connection); });
    }
    if (request.path == "/shares" && window->shares) {
      if (request.method == "GET") return serveShares(*window, connection);
      if (request.method == "PUT") {
        return runDetached(connection, [window, connection, request] { setShares(*window, connection, request); });
      }
      return connection->respond(textAnswer("허용되지 않는 메서드예요", 405));
    }
    if (request.path == "/logout") {
      if (request.method != "POST")
        return connection->respond(textAnswer("허용되지 않는 메서드예요", 405));
      return runDetached(connection, [window, connection] { serveLogout(*window, connection); });
    }
    connection->respond(textAnswer("찾을 수 없어요", 404));
  };
}

HTTPServer::Handler inboundHandler(InboundOptions options) {
  static const base::SystemClock systemClock;
  const base::Clock& clock = options.clock ? *options.clock : systemClock;
  auto inbound = std::make_shared<const Inbound>(
      Inbound{std::move(options), std::make_shared<PeerPool>(clock, kNodeConnections)});
  // The caller is looked up on the reactor (the node list in memory); the challenge, the
  // proof and the dial to the node run on the exchange's thread.
  return [inbound](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
    const std::string remote = connection->remoteAddress().value_or("");
    auto caller = inbound->options.whois
                      ? inbound->options.whois(remote)
                      : base::Result<PeerIdentity, std::string>(std::string("기기 정보가 없어요"));
    if (caller.isError() || caller.value().id.empty()) {
      if (inbound->options.log) {
        inbound->options.log(
            fillText("기기 네트워크에서 온 요청의 상대를 확인하지 못했어요 ({}): {}", remote,
                     caller.isError() ? caller.error() : std::string("기기 정보가 없어요")));
      }
      return connection->respond(textAnswer("상대 기기를 확인하지 못했어요", 403));
    }
    // Only the other PC's varnel-net holds its window key: a process or a web page there
    // that merely reaches this address is refused here, before any mark.
    const std::optional<Key32> callerKey = windowPublicKey(caller.value().windowKey);
    if (request.method != "GET" || request.path != kWindowChallengePath || !callerKey ||
        !inbound->options.windowKey) {
      if (inbound->options.log) {
        inbound->options.log(fillText("{} 기기에서 증명 없이 온 요청을 거절했어요 ({}): {} {}",
                              caller.value().name, remote, request.method, request.path));
      }
      return connection->respond(textAnswer("상대 기기의 창구임을 확인하지 못했어요", 403));
    }
    runWithClient(connection, [inbound, identity = caller.releaseValue(), key = *callerKey,
                               remote](std::shared_ptr<http::Socket> client) {
      const std::string nonce = windowNonce();
      if (client->write(windowChallengeAnswer(nonce), kWriteSeconds).isError()) return client->close();
      // The window sends its first request as soon as the challenge arrives: a caller that
      // holds the connection open without one keeps its thread only briefly.
      auto first = readNextRequest(*client, kProofSeconds);
      if (!first) return client->close();
      const auto proof = first->request.headers.find("x-varnel-proof");
      if (proof == first->request.headers.end() ||
          !checkWindowProof(*inbound->options.windowKey, key, kInboundService, identity.id, inbound->options.selfId,
                            nonce, proof->second)) {
        if (inbound->options.log) {
          inbound->options.log(fillText("{} 기기의 창구 증명이 맞지 않아 거절했어요 ({})", identity.name, remote));
        }
        return answerOn(*client, textAnswer("상대 기기의 창구임을 확인하지 못했어요", 403));
      }
      auto proven = http::Socket::adopt(client->releaseDescriptor(), remote, std::move(first->rest));
      serveInbound(*inbound, identity, std::move(proven), std::move(first->request));
    });
  };
}

}  // namespace varnel::net
