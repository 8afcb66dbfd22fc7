/*
 * Queues a WebSocket's outgoing frames from any thread and keeps the count of what is still
 * unsent. A send adds an entry to `pending_` and posts a flush unless one is already due; the
 * reactor side collects the batch with `takePending` and reports progress through `written`, which
 * lowers the count and fires the low watermark and drain callbacks. `lock_` guards the queue,
 * counters and flags, and is released before a user callback runs. `accept` must succeed first,
 * and once `closed_` is set nothing more is queued.
 */
#include "http/server/server_websocket.h"

#include "base/text/case_mapping.h"
#include "http/server/http_connection.h"
#include "http/server/server_core.h"

namespace varnel::http {

namespace {

// Header names are looked up in lower case. `Connection` may be a list, so "keep-alive, Upgrade"
// passes, while the version must be exactly "13".
bool isUpgrade(const HTTPServer::Request& request) {
  const auto header = [&](const char* name) -> const std::string* {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? nullptr : &found->second;
  };
  if (request.method != "GET") return false;
  const std::string* upgrade = header("upgrade");
  if (!upgrade || base::text::asciiLowercased(*upgrade) != "websocket") return false;
  const std::string* connection = header("connection");
  if (!connection || base::text::asciiLowercased(*connection).find("upgrade") == std::string::npos) return false;
  const std::string* version = header("sec-websocket-version");
  if (!version || *version != "13") return false;
  const std::string* key = header("sec-websocket-key");
  // `accept` relies on this check: its `headers.at` for the key would throw if the header were
  // absent.
  return key && !key->empty();
}

}  // namespace

ServerWebSocket::ServerWebSocket(std::weak_ptr<detail::ServerCore> core, std::uint64_t id, std::size_t limit,
                                 Callbacks callbacks, std::optional<std::string> remoteAddress,
                                 Probation probation, std::size_t maxMessage)
    : core_(std::move(core)),
      id_(id),
      limit_(limit),
      callbacks_(std::move(callbacks)),
      remoteAddress_(std::move(remoteAddress)),
      probation_(probation),
      maxMessage_(maxMessage) {}

std::shared_ptr<ServerWebSocket> ServerWebSocket::accept(HTTPConnection& connection,
                                                         const HTTPServer::Request& request,
                                                         Callbacks callbacks, std::size_t limit,
                                                         Probation probation, std::size_t maxMessage) {
  if (!isUpgrade(request)) {
    connection.respond(HTTPServer::Response::text("WebSocket 업그레이드 요청이 아니에요", 400));
    return nullptr;
  }
  // Claimed only after the request has passed, so a refused one can still be answered with the 400
  // above.
  if (!connection.claim()) return nullptr;
  auto core = connection.core().lock();
  if (!core) return nullptr;
  auto socket = std::make_shared<ServerWebSocket>(connection.core(), connection.id(), limit,
                                                  std::move(callbacks), connection.remoteAddress(), probation,
                                                  maxMessage);
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      WebSocketCodec::acceptKey(request.headers.at("sec-websocket-key")) + "\r\n\r\n";
  // Posted before the caller gets the socket, so the flush for its first send is posted behind the
  // 101 answer.
  core->upgrade(connection.id(), std::move(answer), socket);
  return socket;
}

void ServerWebSocket::sendText(std::string_view text) {
  // Only the payload counts towards the limit: "hello" adds 5, whatever the frame's header takes.
  enqueue(Entry{WebSocketCodec::encode(WebSocketCodec::Opcode::Text, text, true, std::nullopt), {}, text.size(),
                false});
}

void ServerWebSocket::sendBinary(std::string_view bytes) {
  enqueue(Entry{WebSocketCodec::encode(WebSocketCodec::Opcode::Binary, bytes, true, std::nullopt), {},
                bytes.size(), false});
}

std::shared_ptr<const std::string> ServerWebSocket::sharedBinaryFrame(std::string_view prefix,
                                                                      std::string_view payload) {
  auto frame = std::make_shared<std::string>();
  // Ten bytes is the longest header of an unmasked frame: 2 plus 8 of extended length. A 4-byte
  // prefix and 1000 of payload reserve 1014 and use 1008, as their header takes 4.
  frame->reserve(prefix.size() + payload.size() + 10);
  WebSocketCodec::appendHeader(*frame, WebSocketCodec::Opcode::Binary, prefix.size() + payload.size(), true,
                               std::nullopt);
  frame->append(prefix);
  frame->append(payload);
  return frame;
}

// One frame can be queued on many sockets without a copy; each charges `payloadBytes`, as given by
// the caller, to its own queue.
bool ServerWebSocket::sendShared(std::shared_ptr<const std::string> frame, std::size_t payloadBytes) {
  return enqueue(Entry{{}, std::move(frame), payloadBytes, false});
}

// A `high` of 0 turns the high mark off. The current queue is not re-examined here; new marks
// count from the next send or `written`.
void ServerWebSocket::setWatermarks(std::size_t high, std::size_t low) {
  std::lock_guard guard(lock_);
  high_ = high;
  low_ = low;
}

void ServerWebSocket::setDrain(std::size_t mark, std::function<void()> onDrain) {
  std::lock_guard guard(lock_);
  drainMark_ = mark;
  // Held by shared pointer so that `written` can take a share under the lock and call it
  // afterwards, even if another thread replaces it meanwhile.
  onDrain_ = onDrain ? std::make_shared<const std::function<void()>>(std::move(onDrain)) : nullptr;
}

bool ServerWebSocket::aboveHighWatermark() const {
  std::lock_guard guard(lock_);
  return aboveHigh_;
}

void ServerWebSocket::pauseReading() {
  if (auto core = core_.lock()) core->setWebSocketReading(id_, false);
}

void ServerWebSocket::resumeReading() {
  if (auto core = core_.lock()) core->setWebSocketReading(id_, true);
}

void ServerWebSocket::exemptFromWriteIdle() {
  if (auto core = core_.lock()) core->exemptFromWriteIdle(id_);
}

void ServerWebSocket::send(const WebSocketMessage& message) {
  if (message.kind == WebSocketMessage::Kind::Text) {
    sendText(message.data);
  } else {
    sendBinary(message.data);
  }
}

bool ServerWebSocket::enqueue(Entry entry) {
  bool overLimit = false;
  bool post = false;
  bool crossedHigh = false;
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    // With a limit of 1000 and 900 queued, 100 more fits and 101 does not. The message cap also
    // bounds empty messages, which add no bytes.
    if (queuedBytes_ + entry.count > limit_ || queuedMessages_ >= kMaxQueuedMessages) {
      overLimit = true;
    } else {
      queuedBytes_ += entry.count;
      ++queuedMessages_;
      pending_.push_back(std::move(entry));
      post = !flushPosted_;
      flushPosted_ = true;
      // `aboveHigh_` latches, so the callback comes once per crossing, until `written` brings the
      // queue down to `low_`.
      if (high_ > 0 && !aboveHigh_ && queuedBytes_ >= high_) crossedHigh = aboveHigh_ = true;
    }
  }
  // `close` takes `lock_` again through `markClosed`, so it has to wait until the block above has
  // released it.
  if (overLimit) {
    // The reader cannot keep up: close the connection rather than grow without bound.
    close(WebSocketClose::policy, "too slow");
    return false;
  }
  // One flush job per batch: later sends before the reactor takes the queue post nothing.
  if (post) {
    if (auto core = core_.lock()) core->flushWebSocket(id_);
  }
  if (crossedHigh && callbacks_.onHighWatermark) callbacks_.onHighWatermark();
  return true;
}

std::deque<ServerWebSocket::Entry> ServerWebSocket::takePending() {
  std::lock_guard guard(lock_);
  // Cleared under the same lock as the swap: an entry added later posts a new flush and is not
  // stranded. The bytes taken stay in `queuedBytes_` until `written` reports them.
  flushPosted_ = false;
  std::deque<Entry> out;
  out.swap(pending_);
  return out;
}

void ServerWebSocket::written(std::size_t count, std::size_t messages) {
  bool drained = false;
  std::shared_ptr<const std::function<void()>> onDrain;
  {
    std::lock_guard guard(lock_);
    const std::size_t before = queuedBytes_;
    // Clamped, so a count larger than what is queued gives 0 instead of wrapping round.
    queuedBytes_ -= std::min(count, queuedBytes_);
    queuedMessages_ -= std::min(messages, queuedMessages_);
    if (aboveHigh_ && queuedBytes_ <= low_) {
      aboveHigh_ = false;
      drained = !closed_;
    }
    // Fires on the way down only. With a mark of 100, going from 300 to 100 calls it, and from 100
    // to 50 does not.
    if (onDrain_ && !closed_ && before > drainMark_ && queuedBytes_ <= drainMark_) onDrain = onDrain_;
  }
  if (drained && callbacks_.onLowWatermark) callbacks_.onLowWatermark();
  // Called outside the lock: the producer sends from it.
  if (onDrain) (*onDrain)();
}

// True for the first caller alone, which makes closing happen once. Entries not yet taken by the
// reactor are dropped.
bool ServerWebSocket::markClosed() {
  std::lock_guard guard(lock_);
  if (closed_) return false;
  closed_ = true;
  pending_.clear();
  return true;
}

// Has its own flag because `closed_` is set as soon as a close is asked for, while this tells the
// user about it, once.
void ServerWebSocket::notifyClosed() {
  {
    std::lock_guard guard(lock_);
    if (closeNotified_) return;
    closeNotified_ = true;
  }
  if (callbacks_.onClose) callbacks_.onClose();
}

void ServerWebSocket::finish(double grace, std::uint16_t code, std::string_view reason) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    // The first call's code and reason stand; later calls do not change them.
    if (!finishing_) {
      finishing_ = true;
      finishCode_ = code;
      finishReason_ = std::string(reason);
    }
    // Both tests are needed: bytes already taken but unwritten show only in the count, and an
    // empty message only in `pending_`.
    if (queuedBytes_ == 0 && pending_.empty()) {
      // Nothing waiting: close at once (below, outside the lock).
    } else {
      // The marker entry goes behind all that is queued, so earlier frames leave first; `grace` is
      // passed on for the delayed close.
      pending_.push_back(Entry{{}, {}, 0, true});
      const bool post = !flushPosted_;
      flushPosted_ = true;
      if (auto core = core_.lock()) {
        if (post) core->flushWebSocket(id_);
        core->closeWebSocketAfter(id_, grace);
      }
      return;
    }
  }
  const auto [closeCode, closeReason] = finishingClose();
  close(closeCode, closeReason);
}

std::pair<std::uint16_t, std::string> ServerWebSocket::finishingClose() const {
  std::lock_guard guard(lock_);
  return {finishCode_, finishReason_};
}

// Charges bytes without queueing an entry; they are released through `written`. Unlike a send, a
// refusal leaves the socket open, and the high mark is not checked.
bool ServerWebSocket::reserve(std::size_t bytes) {
  std::lock_guard guard(lock_);
  if (closed_ || queuedBytes_ + bytes > limit_) return false;
  queuedBytes_ += bytes;
  return true;
}

void ServerWebSocket::close(std::uint16_t code, std::string_view reason) {
  // Marked before the job is posted, so sends fail from here on and a second close does nothing.
  if (!markClosed()) return;
  if (auto core = core_.lock()) core->closeWebSocket(id_, code, std::string(reason));
}

void ServerWebSocket::admit() {
  if (auto core = core_.lock()) core->admitWebSocket(id_);
}

bool ServerWebSocket::isClosed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

// Includes reserved bytes and those the reactor has taken but not yet reported as written.
std::size_t ServerWebSocket::queuedBytes() const {
  std::lock_guard guard(lock_);
  return queuedBytes_;
}

}  // namespace varnel::http
