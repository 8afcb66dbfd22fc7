/*
 * Drives one outgoing WebSocket connection on a reactor: a non-blocking connect, the HTTP upgrade
 * request and its answer, then frames in both directions until a close frame or an error ends it.
 * The public methods may run on other threads; they touch only the state under lock_ and post the
 * rest to the reactor, where Impl does the socket work. Outgoing frames go from enqueue into
 * pending_, are moved by flush into the reactor's own queue, and count against the limit until
 * fully written. Incoming bytes go through the frame reader to the callbacks, but only after
 * start() has been called. Each way of ending passes through release, which gives back timers,
 * watch and descriptor.
 */
#include "http/websocket/client_websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "http/client/http_client.h"
#include "http/io/io_reactor.h"
#include "http/parse/http_request_parser.h"

namespace varnel::http {

namespace {

// For failures with no HTTP answer to report, hence status 0. A refusal by the server is built by
// the handshake's refused() instead.
WebSocketConnectFailure notReached(std::string text) {
  return WebSocketConnectFailure{WebSocketConnectFailure::Kind::Unreachable, 0, std::move(text)};
}

// Bytes one turn reads before it lets the reactor's other work run.
constexpr std::size_t kClientReadPerTurn = 1 << 20;

}  // namespace

// The connection's state machine. Its fields have no lock because they are used from reactor
// tasks, timers and events; what other threads share lives in the owner under lock_.
struct ClientWebSocket::Impl {
  // Closing: the close frame (after a frame already begun) is being written; nothing is read.
  enum class Phase { Connecting, Handshake, RefusalBody, Open, Closing, Ended };

  ClientWebSocket& owner;
  Target target;
  double timeout = 0;
  // Called once with the outcome, by opened() with the socket or by fail() with the reason.
  std::function<void(Opened)> done;
  Phase phase = Phase::Connecting;
  int fd = -1;
  // For the token and the timers 0 means none, which release() relies on. A timer's own callback
  // therefore clears its field before doing anything else.
  std::uint64_t token = 0;
  std::uint64_t deadlineTimer = 0;
  std::uint64_t graceTimer = 0;
  // Meaningful only while graceTimer is set.
  IoReactor::TimePoint graceDue{};
  std::uint64_t keepAliveTimer = 0;
  IoReactor::TimePoint::duration keepAliveEvery{};
  IoReactor::TimePoint lastHeard{};
  std::optional<IoReactor::TimePoint> pingedAt;  // a ping went out and nothing was heard since
  WebSocketClientHandshake handshake;  // its request: what is not yet written
  HeadBuffer head;          // the answer so far
  HTTPClient::Head refusal;
  std::string refusalBody;
  // Unset when the refusal named no length: its body then runs to the end of the stream or to
  // kMaxRefusalBody.
  std::optional<std::size_t> refusalLength;
  WebSocketReader reader{{.reserveWhole = true}};  // the peer is the server this side dialed
  bool started = false;
  bool closeDelivered = false;
  Callbacks callbacks;
  std::deque<Entry> writing;  // taken from pending_, front partly written
  // Bytes of writing.front() already sent. Above 0 means the peer holds part of a frame, so that
  // frame must be completed before another one starts.
  std::size_t frontWritten = 0;

  explicit Impl(ClientWebSocket& o) : owner(o) {}

  std::shared_ptr<ClientWebSocket> self() { return owner.shared_from_this(); }

  // Failures here go through fail(), which also closes a descriptor already opened, so each step
  // can simply return.
  void begin() {
    auto made = WebSocketClientHandshake::make(target.host, target.port, target.path, target.headers);
    if (made.isError()) return fail(made.error());
    handshake = made.releaseValue();
    const std::string authority = target.host + ":" + std::to_string(target.port);

    const auto connectFailure = [&] { return notReached(HTTPClientFailure::connect(authority).description()); };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(target.port);
    // Numeric IPv4 only; a host name is not looked up and fails as a connect failure.
    if (::inet_pton(AF_INET, target.host.c_str(), &address.sin_addr) != 1) return fail(connectFailure());
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(notReached(SocketError{"socket", errno}.description()));
    // EINPROGRESS is the normal result for a non-blocking connect; the outcome arrives later as an
    // event.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
      return fail(connectFailure());
    }
    std::weak_ptr<ClientWebSocket> weak = self();
    // One deadline covers connect, handshake and the reading of a refusal's body; opened() cancels
    // it. The callback holds the socket weakly, so the timer does not keep it alive.
    deadlineTimer = owner.reactor_.addTimer(
        owner.reactor_.now() + std::chrono::duration_cast<IoReactor::TimePoint::duration>(
                                   std::chrono::duration<double>(timeout)),
        [weak, seconds = timeout] {
          if (auto socket = weak.lock()) {
            socket->impl_->deadlineTimer = 0;
            socket->impl_->fail(notReached(HTTPClientFailure::timeout(seconds).description()));
          }
        });
    // Edge-triggered: every pass reads and writes until the socket says EAGAIN.
    token = owner.reactor_.watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                                 [socket = self()](std::uint32_t events) { socket->impl_->onEvents(events); });
    if (token == 0) return fail(notReached(SocketError{"epoll_ctl", errno}.description()));
  }

  void onEvents(std::uint32_t events) {
    switch (phase) {
      case Phase::Connecting: return connecting();
      case Phase::Handshake:
      case Phase::RefusalBody: return readAnswer();
      case Phase::Open:
        if (events & EPOLLOUT) flush();
        // Before start() incoming bytes stay in the kernel, as there is no callback to take them.
        // The phase is checked again because flush() may have ended the connection.
        if (started && phase == Phase::Open) readFrames();
        return;
      case Phase::Closing: return flush();  // an error shows as a failed send
      case Phase::Ended: return;
    }
  }

  void connecting() {
    int error = 0;
    socklen_t size = sizeof error;
    // SO_ERROR holds the result of the asynchronous connect; if the query itself fails, its errno
    // stands in.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == EINPROGRESS || error == EALREADY) return;
    if (error != 0) return fail(notReached(HTTPClientFailure::connect(target.host + ":" + std::to_string(target.port)).description()));
    // A connect still under way reads as no error: send() then gives EAGAIN and the next
    // writable edge comes back here.
    phase = Phase::Handshake;
    writeRequest();
  }

  // Sends what is left of the request, erasing what the kernel took, so a later call resumes at
  // the right byte. When the socket cannot take more, the phase goes back to Connecting and the
  // next event passes through connecting() to here.
  void writeRequest() {
    while (!handshake.request.empty()) {
      const ssize_t n = ::send(fd, handshake.request.data(), handshake.request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN) {
          phase = Phase::Connecting;
          return;
        }
        return fail(notReached(SocketError{"send", errno}.description()));
      }
      handshake.request.erase(0, static_cast<std::size_t>(n));
    }
    // Reads at once: with edge triggering, an answer that has already arrived need not raise
    // another event.
    readAnswer();
  }

  // Reads the answer's head, and on a refusal its body; false at the end of the stream.
  void readAnswer() {
    if (!handshake.request.empty()) return writeRequest();
    char buffer[16384];
    while (phase == Phase::Handshake || phase == Phase::RefusalBody) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return fail(notReached(SocketError{"recv", errno}.description()));
      }
      if (n == 0) {
        // For a body without a stated length, or one cut short, the end of the stream ends the
        // refusal, and what came is reported.
        if (phase == Phase::RefusalBody) return refused();
        return fail(notReached(HTTPClientFailure::closed().description()));
      }
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      if (phase == Phase::RefusalBody) {
        takeRefusalBody(bytes);
        continue;
      }
      head.append(bytes);
      auto parsed = HTTPClient::parseHead(head);
      if (parsed.isError()) return fail(notReached(parsed.error().description()));
      // No value means the head is still incomplete. The size limit applies only then, so a peer
      // cannot make the buffer grow without end.
      if (!parsed.value()) {
        if (head.size() > HTTPClient::kMaxHeadBytes) return fail(notReached(HTTPClientFailure::malformed().description()));
        continue;
      }
      auto& [answer, leftover] = *parsed.value();
      if (answer.status != 101) {
        refusal = std::move(answer);
        phase = Phase::RefusalBody;
        const auto length = refusal.headers.find("content-length");
        if (length != refusal.headers.end()) {
          try {
            refusalLength = std::stoull(length->second);
          } catch (...) {
            // A length that is no number, or is too large for the type, counts as 0: the refusal
            // is then reported at once with an empty body.
            refusalLength = 0;
          }
        }
        takeRefusalBody(leftover);
        continue;
      }
      if (auto mismatch = handshake.check101(answer.headers)) return fail(std::move(*mismatch));
      // The server may send frames right behind its 101. They wait in the reader until start()
      // delivers them.
      reader.append(leftover);
      head.release();
      opened();
      return;
    }
  }

  void takeRefusalBody(std::string_view bytes) {
    // Keeps only what fits under the cap: were it 100 with 90 bytes held, a piece of 30 would add
    // 10. The inner min keeps the subtraction from wrapping below zero.
    refusalBody.append(bytes.substr(0, kMaxRefusalBody - std::min(kMaxRefusalBody, refusalBody.size())));
    if ((refusalLength && refusalBody.size() >= std::min(*refusalLength, kMaxRefusalBody)) ||
        refusalBody.size() >= kMaxRefusalBody) {
      refused();
    }
  }

  void refused() {
    // Bytes past the stated length are not part of the body: with length 5 and 8 bytes received, 3
    // are cut off.
    if (refusalLength && refusalBody.size() > *refusalLength) refusalBody.resize(*refusalLength);
    fail(WebSocketClientHandshake::refused(refusal.status, refusalBody));
  }

  // Ends an attempt that never opened. The phase is set first so that a second call does nothing,
  // and resources are released before the callback runs.
  void fail(WebSocketConnectFailure failure) {
    if (phase == Phase::Ended) return;
    phase = Phase::Ended;
    {
      std::lock_guard guard(owner.lock_);
      owner.closed_ = true;
    }
    release();
    if (auto callback = std::move(done)) callback(std::move(failure));
  }

  void opened() {
    phase = Phase::Open;
    lastHeard = owner.reactor_.now();
    armKeepAlive();
    if (deadlineTimer) owner.reactor_.cancelTimer(deadlineTimer);
    deadlineTimer = 0;
    if (auto callback = std::move(done)) callback(self());
    // Sends frames queued while the callback ran, unless the connection has ended.
    if (phase == Phase::Open) flush();
  }

  // Later calls are ignored. If the connection ended before start(), the close is reported now,
  // since end() held it back for want of callbacks.
  void start(Callbacks given) {
    if (started) return;
    started = true;
    callbacks = std::move(given);
    if (phase == Phase::Ended) return deliverClose();
    // Reads without waiting for an event: the edge for bytes that came before start() has already
    // passed.
    readFrames();
  }

  void readFrames() {
    auto keep = self();  // a callback may drop the last outside share
    // Frames already buffered, such as those behind the 101, go out before more is read.
    deliver();
    std::size_t taken = 0;
    char buffer[65536];
    while (phase == Phase::Open) {
      // With 65536-byte reads, 16 full ones reach the limit of 1048576, and the rest waits for the
      // posted task.
      if (taken >= kClientReadPerTurn) {
        // Fairness: the rest on a later turn (an edge would not come again for it).
        owner.reactor_.post([keep] { if (keep->impl_->phase == Phase::Open) keep->impl_->readFrames(); });
        return;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return end();
      }
      if (n == 0) return end();
      lastHeard = owner.reactor_.now();
      // Any bytes count as a sign of life, not only a pong.
      pingedAt.reset();
      taken += static_cast<std::size_t>(n);
      reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
      deliver();
    }
  }

  // Hands over complete events in order until the reader needs more bytes. The phase is tested on
  // each round, so nothing is delivered after the connection has left Open.
  void deliver() {
    while (phase == Phase::Open) {
      auto event = reader.next();
      if (!event) return;
      switch (event->kind) {
        case WebSocketReader::Event::Kind::Message:
          if (callbacks.onMessage) callbacks.onMessage(std::move(event->message));
          break;
        case WebSocketReader::Event::Kind::Piece:  // this reader takes messages whole
          break;
        case WebSocketReader::Event::Kind::SendPong:
          if (!owner.enqueue(WebSocketCodec::Opcode::Pong, event->payload, kControlCost)) return;
          break;
        case WebSocketReader::Event::Kind::Closed:
          return closeWith(event->payload);
        case WebSocketReader::Event::Kind::Failed:
          return closeWith(WebSocketClose::payload(event->code, event->payload));
      }
    }
  }

  // Ends with a close frame carrying `payload`. A frame already begun is finished first, so
  // the close starts on a frame boundary (cutting in at once would leave the peer a torn
  // frame and no code); the rest is dropped, and the peer has kCloseGrace to take it.
  void closeWith(std::string payload) {
    if (phase != Phase::Open) return;
    phase = Phase::Closing;
    // Nothing of the front frame has gone out, so it can be dropped with the others.
    if (frontWritten == 0) writing.clear();
    while (writing.size() > 1) writing.pop_back();
    writing.push_back(
        Entry{WebSocketCodec::encode(WebSocketCodec::Opcode::Close, payload, true, WebSocketCodec::randomMask()), 0,
              true});
    {
      std::lock_guard guard(owner.lock_);
      owner.closed_ = true;
      owner.pending_.clear();
      // Makes the counters match what is left. With A partly sent and B and C waiting, A and the
      // close frame remain: A's count, 2 unwritten. With nothing begun only the close frame
      // remains: 0 bytes, 1 unwritten.
      owner.queuedBytes_ = writing.front().count;
      owner.unwritten_ = writing.size();
    }
    // Armed before flush(), which may end the connection at once; release() then cancels this
    // timer with the others.
    endBy(kCloseGrace);
    flush();
  }

  // Ends the connection `seconds` from now unless it ends sooner.
  void endBy(double seconds) {
    const IoReactor::TimePoint due =
        owner.reactor_.now() +
        std::chrono::duration_cast<IoReactor::TimePoint::duration>(std::chrono::duration<double>(seconds));
    if (graceTimer) {
      // The earlier deadline wins. With a timer due at second 10, a call at second 2 for 20 more
      // changes nothing, while one for 3 more moves the end to second 5.
      if (graceDue <= due) return;
      owner.reactor_.cancelTimer(graceTimer);
    }
    graceDue = due;
    std::weak_ptr<ClientWebSocket> weak = self();
    graceTimer = owner.reactor_.addTimer(due, [weak] {
      if (auto socket = weak.lock()) {
        socket->impl_->graceTimer = 0;
        socket->impl_->end();
      }
    });
  }

  void flush() {
    if (phase != Phase::Open && phase != Phase::Closing) return;
    {
      std::lock_guard guard(owner.lock_);
      // Cleared under the same lock that empties pending_: a frame queued after this point finds
      // false and posts a new flush, so none is left behind.
      owner.flushPosted_ = false;
      while (!owner.pending_.empty()) {
        writing.push_back(std::move(owner.pending_.front()));
        owner.pending_.pop_front();
      }
    }
    while (!writing.empty()) {
      Entry& front = writing.front();
      const std::string_view rest = std::string_view(front.frame).substr(frontWritten);
      if (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR) continue;
          // The kernel's buffer is full. frontWritten keeps the place, and the next EPOLLOUT edge
          // resumes here.
          if (errno == EAGAIN || errno == EWOULDBLOCK) return;
          return end();
        }
        frontWritten += static_cast<std::size_t>(n);
        if (frontWritten < front.frame.size()) continue;
      }
      // Copied out, because pop_front() destroys the entry that front refers to.
      const bool closeAfter = front.closeAfter;
      {
        std::lock_guard guard(owner.lock_);
        // The count comes off only when the whole frame is written; min keeps it from wrapping
        // below zero.
        owner.queuedBytes_ -= std::min(front.count, owner.queuedBytes_);
        --owner.unwritten_;
      }
      writing.pop_front();
      frontWritten = 0;
      if (closeAfter) return end();
    }
  }

  void closeNow(std::uint16_t code, const std::string& reason) {
    if (phase == Phase::Connecting || phase == Phase::Handshake || phase == Phase::RefusalBody) {
      return fail(notReached(HTTPClientFailure::closed().description()));
    }
    closeWith(WebSocketClose::payload(code, reason));
  }

  // Ends a connection at once, without a close frame, and drops what is queued. onClose runs only
  // if start() was called; otherwise start() reports it later.
  void end() {
    if (phase == Phase::Ended) return;
    phase = Phase::Ended;
    {
      std::lock_guard guard(owner.lock_);
      owner.closed_ = true;
      owner.pending_.clear();
      owner.queuedBytes_ = 0;
      owner.unwritten_ = 0;
    }
    writing.clear();
    release();
    if (started) deliverClose();
  }

  void deliverClose() {
    if (closeDelivered) return;
    closeDelivered = true;
    auto onClose = std::move(callbacks.onClose);
    // Drops the callbacks before onClose runs, so whatever they captured, possibly a share of this
    // socket, is let go.
    callbacks = {};
    if (onClose) onClose();
  }

  // Sets the next check one interval after the unanswered ping, or else after the last bytes
  // heard. An interval of zero or less turns the checks off.
  void armKeepAlive() {
    if (keepAliveTimer) owner.reactor_.cancelTimer(keepAliveTimer);
    keepAliveTimer = 0;
    if (phase != Phase::Open || keepAliveEvery.count() <= 0) return;
    const IoReactor::TimePoint due = (pingedAt ? *pingedAt : lastHeard) + keepAliveEvery;
    std::weak_ptr<ClientWebSocket> weak = self();
    keepAliveTimer = owner.reactor_.addTimer(due, [weak] {
      if (auto socket = weak.lock()) {
        socket->impl_->keepAliveTimer = 0;
        socket->impl_->keepAliveDue();
      }
    });
  }

  // With an interval of 30 s and the last bytes at second 0, a ping goes out at 30 and the
  // connection closes at 60 if nothing came. Had bytes come at second 10, the check at 30 would
  // only rearm for 40.
  void keepAliveDue() {
    if (phase != Phase::Open) return;
    const IoReactor::TimePoint now = owner.reactor_.now();
    // Nothing is read before start(), so silence means nothing until then.
    if (!started) lastHeard = now;
    if (pingedAt) {
      if (now - *pingedAt >= keepAliveEvery) return closeNow(WebSocketClose::goingAway, "no answer");
    } else if (now - lastHeard >= keepAliveEvery) {
      if (!owner.enqueue(WebSocketCodec::Opcode::Ping, {}, kControlCost)) return;
      pingedAt = now;
    }
    armKeepAlive();
  }

  // Gives up the descriptor and the reactor's hold on the socket.
  void release() {
    if (deadlineTimer) owner.reactor_.cancelTimer(deadlineTimer);
    if (graceTimer) owner.reactor_.cancelTimer(graceTimer);
    if (keepAliveTimer) owner.reactor_.cancelTimer(keepAliveTimer);
    deadlineTimer = graceTimer = keepAliveTimer = 0;
    if (token) owner.reactor_.unwatch(token);
    token = 0;
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    fd = -1;
  }
};

ClientWebSocket::ClientWebSocket(IoReactor& reactor, std::size_t limit)
    : reactor_(reactor), limit_(limit), impl_(std::make_unique<Impl>(*this)) {}

ClientWebSocket::~ClientWebSocket() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

// Does nothing on the calling thread but set up the object; the posted task holds the share that
// keeps it alive until begin() has run.
void ClientWebSocket::connect(IoReactor& reactor, Target target, double timeout, std::size_t limit,
                              std::function<void(Opened)> done) {
  std::shared_ptr<ClientWebSocket> socket(new ClientWebSocket(reactor, limit));
  socket->impl_->target = std::move(target);
  socket->impl_->timeout = timeout;
  socket->impl_->done = std::move(done);
  reactor.post([socket] { socket->impl_->begin(); });
}

void ClientWebSocket::start(Callbacks callbacks) {
  reactor_.post([self = shared_from_this(), callbacks = std::move(callbacks)]() mutable {
    self->impl_->start(std::move(callbacks));
  });
}

bool ClientWebSocket::sendText(std::string_view text) {
  return enqueue(WebSocketCodec::Opcode::Text, text, text.size());
}

bool ClientWebSocket::sendBinary(std::string_view bytes) {
  return enqueue(WebSocketCodec::Opcode::Binary, bytes, bytes.size());
}

bool ClientWebSocket::send(const WebSocketMessage& message) {
  return message.kind == WebSocketMessage::Kind::Text ? sendText(message.data) : sendBinary(message.data);
}

// Queues one masked frame and returns whether it was accepted. Only the first frame since the last
// flush posts a task; later ones ride along with it. True does not mean sent: the connection may
// still end first.
bool ClientWebSocket::enqueue(WebSocketCodec::Opcode opcode, std::string_view payload, std::size_t count) {
  bool post = false;
  {
    std::lock_guard guard(lock_);
    if (closed_ || finishing_) return false;
    // With a limit of 100 and 90 queued, 10 more fit exactly and 11 do not. Going over marks the
    // socket closed, so later sends are refused too.
    if (queuedBytes_ + count > limit_) {
      closed_ = true;
    } else {
      queuedBytes_ += count;
      ++unwritten_;
      pending_.push_back(Entry{WebSocketCodec::encode(opcode, payload, true, WebSocketCodec::randomMask()), count,
                               false});
      post = !flushPosted_;
      flushPosted_ = true;
      if (!post) return true;
    }
  }
  if (!post) {
    // The peer does not take what it is sent: close rather than hold more.
    reactor_.post([self = shared_from_this()] { self->impl_->closeNow(WebSocketClose::policy, "too slow"); });
    return false;
  }
  reactor_.post([self = shared_from_this()] { self->impl_->flush(); });
  return true;
}

// Lets queued frames go out first, then closes. New frames are refused from here on, which keeps
// the close frame last; it counts 0 bytes, so the limit cannot stop it. With nothing unwritten it
// closes straight away.
void ClientWebSocket::finish(double grace) {
  {
    std::lock_guard guard(lock_);
    if (closed_ || finishing_) return;
    finishing_ = true;
    if (unwritten_ > 0) {
      ++unwritten_;
      pending_.push_back(Entry{WebSocketCodec::encode(WebSocketCodec::Opcode::Close,
                                                      WebSocketClose::payload(WebSocketClose::normal, {}), true,
                                                      WebSocketCodec::randomMask()),
                               0, true});
      flushPosted_ = true;
      reactor_.post([self = shared_from_this(), grace] {
        Impl& impl = *self->impl_;
        impl.flush();
        // The grace is needed only if the flush could not write everything.
        if (impl.phase != Impl::Phase::Ended) impl.endBy(grace);
      });
      return;
    }
  }
  close();
}

// Refuses new frames at once; the close frame follows on the reactor. Frames still waiting by then
// are dropped, even after finish().
void ClientWebSocket::close(std::uint16_t code, std::string_view reason) {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  reactor_.post([self = shared_from_this(), code, reason = std::string(reason)] {
    self->impl_->closeNow(code, reason);
  });
}

// Takes seconds. Setting it again replaces the running timer but keeps the time of an unanswered
// ping.
void ClientWebSocket::keepAlive(double every) {
  reactor_.post([self = shared_from_this(), every] {
    Impl& impl = *self->impl_;
    impl.keepAliveEvery =
        std::chrono::duration_cast<IoReactor::TimePoint::duration>(std::chrono::duration<double>(every));
    impl.armKeepAlive();
  });
}

// True as soon as closing has been decided, which can be before the close frame is written or
// onClose runs.
bool ClientWebSocket::isClosed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

// Counts what senders were charged, not bytes on the wire; a partly written frame still counts in
// full.
std::size_t ClientWebSocket::queuedBytes() const {
  std::lock_guard guard(lock_);
  return queuedBytes_;
}

}  // namespace varnel::http
