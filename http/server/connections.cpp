#include "http/server/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <future>
#include <utility>

#include "http/server/http_connection.h"
#include "http/server/response_stream.h"
#include "http/server/server_websocket.h"

namespace varnel::http::detail {
namespace {

constexpr std::size_t kReadChunk = 65536;
// Reads one connection takes in a row before the other connections get their turn.
constexpr int kReadsPerTurn = 4;
// Bytes kept from a parked connection beyond its request (a relay's first bytes); more
// stay in the kernel until the connection is answered or taken.
constexpr std::size_t kParkedInputCap = 1 << 20;
// What a body of announced length gets reserved at once: an upload's 8 MiB piece and more.
constexpr std::size_t kReservedBody = (8 << 20) + (64 << 10);
// The most one sendfile call is asked for (the kernel takes no more than about 2 GiB).
constexpr std::uint64_t kSendfileMost = 1 << 30;

const char kBadRequest[] = "잘못된 요청";
const char kLengthRequired[] = "본문 길이를 알 수 없는 요청";

}  // namespace

Connections::Connections(const HTTPServer::Options& options, ServerCore& owner, Stages& stages)
    : options_(options), owner_(owner), stages_(stages) {}

SocketResult<std::uint16_t> Connections::start() {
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
    // sendfile has no MSG_NOSIGNAL: a client gone away must fail the call with EPIPE, not
    // end the process. Blocked on this thread only; a pending one dies with the thread.
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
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

void Connections::stopAccepting() {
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

void Connections::shutdown() {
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

void Connections::checkDeadlines() {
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

std::size_t Connections::openConnections() {
  if (!reactor_) return 0;
  std::promise<std::size_t> count;
  if (!reactor_->post([this, &count] { count.set_value(conns_.size()); })) return 0;
  return count.get_future().get();
}

void Connections::writeAnswer(std::uint64_t id, std::string bytes) {
  Conn* c = find(id);
  if (!c || c->state != Conn::State::Handling) return;
  c->state = Conn::State::Answering;
  queue(*c, std::move(bytes), 0, false);
  flush(*c);
  if (!c->closed) rearm(*c);
}

void Connections::streamStart(std::uint64_t id, std::string head, std::uint64_t bodyLength,
                              std::shared_ptr<ResponseStream> stream, FileSegment first) {
  Conn* c = find(id);
  if (!c || c->state != Conn::State::Handling) {
    stream->markClosed();
    return;
  }
  c->state = Conn::State::Answering;
  c->stream = std::move(stream);
  queue(*c, std::move(head), 0, false);
  c->bodyFrom = c->queuedTotal;
  c->bodyLeft = bodyLength;
  queueFileSegment(*c, std::move(first.file), first.offset, first.count);
  flush(*c);
  if (!c->closed) rearm(*c);
}

void Connections::streamWrite(std::uint64_t id, std::string piece) {
  Conn* c = find(id);
  if (!c || !c->stream || c->bodyLeft == 0) return;
  if (piece.size() > c->bodyLeft) piece.resize(static_cast<std::size_t>(c->bodyLeft));
  c->bodyLeft -= piece.size();
  queue(*c, std::move(piece), 0, false);
  flush(*c);
  if (!c->closed) rearm(*c);
}

void Connections::streamFile(std::uint64_t id, std::shared_ptr<const base::UniqueFd> file, std::uint64_t offset,
                             std::uint64_t count) {
  Conn* c = find(id);
  if (!c || !c->stream) return;
  queueFileSegment(*c, std::move(file), offset, count);
  flush(*c);
  if (!c->closed) rearm(*c);
}

void Connections::queueFileSegment(Conn& c, std::shared_ptr<const base::UniqueFd> file, std::uint64_t offset,
                                   std::uint64_t count) {
  if (!file || c.bodyLeft == 0 || count == 0) return;
  count = std::min(count, c.bodyLeft);
  c.bodyLeft -= count;
  if (!c.fileSendBuffer && options_.limits.fileSendBuffer > 0) {
    c.fileSendBuffer = true;
    ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &options_.limits.fileSendBuffer, sizeof options_.limits.fileSendBuffer);
  }
  // Corked while a file's bytes go: sendfile hands the socket a page batch at a time, and
  // with TCP_NODELAY each batch left as segments of its own, some short, which the client
  // took in with more receive calls and more TCP work (an 8 MiB range over loopback took
  // about a third longer than corked). A head queued before them leaves in their first
  // segment. Uncorked once the queue is empty (flush), so no short tail waits for the
  // kernel's cork timer.
  if (!c.corked) {
    const int one = 1;
    c.corked = ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one) == 0;
  }
  queueChunk(c, OutChunk{.file = std::move(file), .fileOffset = offset, .fileCount = count}, 0, false);
}

void Connections::streamEnd(std::uint64_t id) {
  Conn* c = find(id);
  // Short of its Content-Length: the client must see a cut body, not a complete one.
  if (c && c->stream && c->bodyLeft > 0) closeConn(*c);
}

Conn* Connections::find(std::uint64_t id) {
  const auto found = conns_.find(id);
  return found == conns_.end() ? nullptr : found->second.get();
}

void Connections::closeListener() {
  if (listenFd_ < 0) return;
  reactor_->unwatch(listenToken_);
  ::close(listenFd_);
  listenFd_ = -1;
  if (acceptRetry_) reactor_->cancelTimer(acceptRetry_);
  acceptRetry_ = 0;
}

void Connections::acceptAll() {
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

void Connections::onEvents(std::uint64_t id, std::uint32_t events) {
  Conn* c = find(id);
  if (!c) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable(*c, events);
  if (c->closed) return;
  if (events & EPOLLOUT) flush(*c);
  if (c->closed) return;
  if ((events & EPOLLERR) && c->state != Conn::State::Handling) closeConn(*c);
}

void Connections::readable(Conn& c, std::uint32_t events) {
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
void Connections::continueReading(Conn& c, std::uint32_t events) {
  c.continuedEvents |= events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
  if (c.readContinues) return;
  c.readContinues = true;
  post([id = c.id](Connections& core) {
    Conn* conn = core.find(id);
    if (!conn) return;
    conn->readContinues = false;
    core.readable(*conn, std::exchange(conn->continuedEvents, 0));
  });
}

// The peer closed its side or reset.
void Connections::peerGone(Conn& c) {
  switch (c.state) {
    case Conn::State::Handling:
      stages_.hungUp(c);
      return;
    case Conn::State::Answering:
      // Still writing the answer; a reset will show up as a write error.
      return;
    default:
      closeConn(c);
  }
}

void Connections::received(Conn& c, std::string_view bytes) {
  switch (c.state) {
    case Conn::State::Head:
      c.headIn.append(bytes);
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
      stages_.receivedFrames(c, bytes);
      return;
  }
}

void Connections::parseHead(Conn& c) {
  auto result = HTTPRequestParser::parseHead(c.headIn);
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
  c.in = c.headIn.release();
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
  c.bodyDeadline = now + seconds(options_.timeouts.body);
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

std::string Connections::lower(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

// The rate of a body is measured over windows no shorter than the idle limit: a client may
// pause for up to `bodyIdle` anywhere in its body, and a shorter window would cut such a
// pause as a slow body.
double Connections::rateWindow() const {
  return std::max(options_.limits.bodyRateWindow, options_.timeouts.bodyIdle);
}

// The bytes a window must bring: the configured rate over the (maybe longer) window, or
// the rest of the body when that is less. A chunked body's rest is unknown: the full rate.
std::size_t Connections::neededPerWindow(const Conn& c) const {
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

bool Connections::bodyComplete(const Conn& c) const {
  if (c.chunked) return c.chunked->done();
  return c.in.size() - c.head.headBytes >= c.head.contentLength;
}

void Connections::bodyBytes(Conn& c, std::string_view bytes) {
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
  stages_.dispatch(c);
}

void Connections::refuse(Conn& c, const HTTPServer::Response& response) {
  c.state = Conn::State::Answering;
  c.headIn.release();
  c.in.clear();
  c.chunked.reset();
  queue(c, response.head() + response.body, 0, false);
  flush(c);
  if (!c.closed) rearm(c);
}

void Connections::queue(Conn& c, std::string bytes, std::size_t count, bool closeAfter) {
  queueChunk(c, OutChunk{std::move(bytes), nullptr}, count, closeAfter);
}

void Connections::queueChunk(Conn& c, OutChunk chunk, std::size_t count, bool closeAfter, bool message) {
  if (c.out.empty()) c.writeSince = reactor_->now();
  const std::uint64_t size = chunk.size();
  c.queuedTotal += size;
  if (size > 0) c.out.push_back(std::move(chunk));
  if (c.socket && (count > 0 || closeAfter || message))
    c.marks.push_back(Mark{c.queuedTotal, count, closeAfter, false, message});
}

void Connections::flush(Conn& c) {
  while (!c.closed && !c.out.empty()) {
    const ssize_t n = c.out.front().file ? sendFileFront(c) : sendBytes(c);
    if (n == 0 && c.out.front().file) {
      // The file ended before the segment did (it shrank): the client must see a cut body.
      closeConn(c);
      return;
    }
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
      // The client reset or went away, or the file could not be read.
      closeConn(c);
      return;
    }
    std::size_t left = static_cast<std::size_t>(n);
    c.writtenTotal += left;
    c.writeSince = reactor_->now();
    while (left > 0) {
      const std::size_t frontLeft = c.out.front().size() - c.outFront;
      if (left >= frontLeft) {
        left -= frontLeft;
        if (c.stream && !c.out.front().shared && !c.out.front().file) c.stream->recycle(std::move(c.out.front().owned));
        c.out.pop_front();
        c.outFront = 0;
      } else {
        c.outFront += left;
        left = 0;
      }
    }
    if (!stages_.settleMarks(c)) return;
    if (c.stream && c.writtenTotal > c.bodyFrom) c.stream->progressed(c.writtenTotal - c.bodyFrom);
  }
  // A mark with nothing left to write is due now: a close queued by finish() while the
  // frames before it were being written (their count not yet settled) adds no bytes, and
  // would otherwise wait for a later write that never comes, or for the close's grace.
  if (!c.closed && c.out.empty() && !stages_.settleMarks(c)) return;
  if (c.closed || !c.out.empty()) return;
  if (c.corked) {
    // All written: what the cork still holds goes now, not at its timer's 200 ms.
    const int zero = 0;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
    c.corked = false;
  }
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

// The byte chunks at the front, up to the first file segment, in one sendmsg.
ssize_t Connections::sendBytes(Conn& c) {
  iovec vectors[16];
  int count = 0;
  std::size_t offset = c.outFront;
  bool fileFollows = false;
  for (auto it = c.out.begin(); it != c.out.end() && count < 16; ++it) {
    if (it->file) {
      fileFollows = true;
      break;
    }
    const std::string_view bytes = it->bytes();
    vectors[count].iov_base = const_cast<char*>(bytes.data()) + offset;
    vectors[count].iov_len = bytes.size() - offset;
    offset = 0;
    ++count;
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = static_cast<std::size_t>(count);
  // A head before a file's bytes: held back to leave in one segment with them.
  return ::sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT | (fileFollows ? MSG_MORE : 0));
}

// The file segment at the front, from the page cache to the socket. The kernel reads the
// file's pages on this thread: the stream queues only what it found cached (see
// ResponseStream::writeFile), so this never waits for the disk.
ssize_t Connections::sendFileFront(Conn& c) {
  const OutChunk& front = c.out.front();
  off_t at = static_cast<off_t>(front.fileOffset + c.outFront);
  const std::uint64_t want = std::min<std::uint64_t>(front.fileCount - c.outFront, kSendfileMost);
  return ::sendfile(c.fd, front.file->get(), &at, static_cast<std::size_t>(want));
}

// On to the client's close. A read that last ended with the kernel empty needs no new
// look: anything that came since, the client's close too, is an edge epoll reports.
// Otherwise (input left in the kernel at a cap or a pause, or an end of stream already
// read) the read goes on from here.
void Connections::lingerRead(Conn& c) {
  if (!c.drained) readable(c);
}

void Connections::closeConn(Conn& c) {
  if (c.closed) return;
  c.closed = true;
  stages_.releaseHeld(c);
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

void Connections::bury(Conn& c) {
  const auto found = conns_.find(c.id);
  if (found == conns_.end()) return;
  dead_.push_back(std::move(found->second));
  conns_.erase(found);
  if (!buryPosted_) {
    buryPosted_ = true;
    reactor_->post([this, weak = owner_.weak_from_this()] {
      if (auto core = weak.lock()) {
        dead_.clear();
        buryPosted_ = false;
      }
    });
  }
}

TimePoint Connections::nextDeadline(const Conn& c) const {
  TimePoint due = kNever;
  switch (c.state) {
    case Conn::State::Head: due = c.headDeadline; break;
    case Conn::State::Body: due = std::min({c.idleDeadline, c.windowEnd, c.bodyDeadline}); break;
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
void Connections::rearm(Conn& c) {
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

void Connections::onTimer(Conn& c) {
  const TimePoint now = reactor_->now();
  if (now >= c.graceDeadline) return closeConn(c);
  if (c.hasOutput() && c.writeSince != kNever && c.writeIdleApplies &&
      now >= c.writeSince + seconds(options_.limits.writeIdle)) {
    if (c.closeWhenWritten) return closeConn(c);
    return stages_.closeWith(c, WebSocketClose::policy, "too slow");
  }
  switch (c.state) {
    case Conn::State::Head:
      if (now >= c.headDeadline) return closeConn(c);
      break;
    case Conn::State::Body:
      if (now >= c.idleDeadline || now >= c.bodyDeadline) return closeConn(c);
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
      if (now >= c.loginDeadline) return stages_.closeWith(c, WebSocketClose::policy, "login timeout");
      break;
    default:
      break;
  }
  c.timerDue = kNever;
  rearm(c);
}
}  // namespace varnel::http::detail
