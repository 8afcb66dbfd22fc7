#include "node/kit/screen/screen_viewer.h"

#include <algorithm>

namespace varnel::kit {

// ---- WebSocketViewerSocket ----

void WebSocketViewerSocket::attach(std::shared_ptr<http::ServerWebSocket> socket) {
  std::lock_guard guard(mutex_);
  socket_ = std::move(socket);
}

std::shared_ptr<http::ServerWebSocket> WebSocketViewerSocket::socket() const {
  std::lock_guard guard(mutex_);
  return socket_;
}

void WebSocketViewerSocket::sendText(std::string_view text) {
  if (auto s = socket()) s->sendText(text);
}

void WebSocketViewerSocket::sendFrame(const ScreenFrame& frame) {
  if (auto s = socket()) s->sendShared(frame.wire(), frame.bytes().size());
}

std::size_t WebSocketViewerSocket::queuedBytes() const {
  auto s = socket();
  return s ? s->queuedBytes() : 0;
}

void WebSocketViewerSocket::setDrain(std::size_t mark, std::function<void()> onDrain) {
  if (auto s = socket()) s->setDrain(mark, std::move(onDrain));
}

void WebSocketViewerSocket::finish(double grace) {
  if (auto s = socket()) s->finish(grace);
}

void WebSocketViewerSocket::close() {
  if (auto s = socket()) s->close();
}

void WebSocketViewerSocket::close(std::uint16_t code, std::string_view reason) {
  if (auto s = socket()) s->close(code, reason);
}

bool WebSocketViewerSocket::isClosed() const {
  auto s = socket();
  return !s || s->isClosed();
}

// ---- ScreenOutbox ----

void ScreenOutbox::dropVideo() {
  std::erase_if(entries_, [](const Entry& e) { return e.slot == Slot::Video; });
}

ScreenOutbox::Outcome ScreenOutbox::push(const ScreenFrame& frame) {
  switch (frame.kind()) {
    case 1:
      if (frame.isKey()) {
        dropVideo();
        waitingForKey_ = false;
      } else {
        if (waitingForKey_) return Outcome::Dropped;
        if (videoCount() >= kMaxVideo) {
          waitingForKey_ = true;
          return Outcome::Dropped;
        }
      }
      if (entries_.size() >= kCapacity) return Outcome::Full;
      entries_.push_back({Slot::Video, frame});
      return Outcome::Queued;
    case 2:
    case 3:
      if (entries_.size() >= kCapacity) return Outcome::Full;
      entries_.push_back({Slot::Other, frame});
      return Outcome::Queued;
    case 4: {
      auto found = std::find_if(entries_.begin(), entries_.end(),
                                [](const Entry& e) { return e.slot == Slot::Position; });
      if (found != entries_.end()) {
        found->item = frame;
        return Outcome::Queued;
      }
      if (entries_.size() >= kCapacity) return Outcome::Full;
      entries_.push_back({Slot::Position, frame});
      return Outcome::Queued;
    }
    default:
      return Outcome::Ignored;
  }
}

ScreenOutbox::Outcome ScreenOutbox::pushText(std::string text) {
  if (entries_.size() >= kCapacity) return Outcome::Full;
  entries_.push_back({Slot::Other, std::move(text)});
  return Outcome::Queued;
}

std::optional<ScreenOutbox::Next> ScreenOutbox::next() {
  if (entries_.empty()) return std::nullopt;
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  const bool needsKey = entry.slot == Slot::Video && waitingForKey_ && videoCount() == 0;
  return Next{std::move(entry.item), needsKey};
}

void ScreenOutbox::requireKey() {
  waitingForKey_ = true;
  dropVideo();
}

std::size_t ScreenOutbox::videoCount() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.slot == Slot::Video; }));
}

// ---- ScreenViewer ----

ScreenViewer::ScreenViewer(base::Uuid id, std::shared_ptr<ScreenViewerSocket> socket,
                           std::function<void()> onNeedsKey)
    : id_(id), socket_(std::move(socket)), onNeedsKey_(std::move(onNeedsKey)) {}

ScreenOutbox::Outcome ScreenViewer::push(const ScreenFrame& frame) {
  std::lock_guard guard(mutex_);
  if (closed_ || finishing_) return ScreenOutbox::Outcome::Ignored;
  return outbox_.push(frame);
}

ScreenOutbox::Outcome ScreenViewer::pushText(std::string text) {
  std::lock_guard guard(mutex_);
  if (closed_ || finishing_) return ScreenOutbox::Outcome::Ignored;
  return outbox_.pushText(std::move(text));
}

void ScreenViewer::requireKey() {
  std::lock_guard guard(mutex_);
  outbox_.requireKey();
}

bool ScreenViewer::needsKeyFrame() const {
  std::lock_guard guard(mutex_);
  return !closed_ && outbox_.waitingForKey() && outbox_.videoCount() == 0;
}

bool ScreenViewer::isOpen() const {
  std::lock_guard guard(mutex_);
  return !closed_ && !finishing_;
}

void ScreenViewer::start() {
  {
    std::lock_guard guard(mutex_);
    if (started_) return;
    started_ = true;
  }
  std::weak_ptr<ScreenViewer> weak = weak_from_this();
  socket_->setDrain(kSocketMark, [weak] {
    if (auto self = weak.lock()) self->pump();
  });
  pump();
}

void ScreenViewer::pump() {
  {
    std::lock_guard guard(mutex_);
    if (!started_) return;
    if (pumping_) {
      again_ = true;
      return;
    }
    pumping_ = true;
  }
  for (;;) {
    std::optional<ScreenOutbox::Next> next;
    enum class Step { Send, Again, Finish, Stop };
    Step step = Step::Send;
    {
      std::lock_guard guard(mutex_);
      if (closed_) {
        step = Step::Stop;
      } else if (outbox_.size() == 0) {
        step = finishing_ ? Step::Finish : again_ ? Step::Again : Step::Stop;
        if (step == Step::Finish) closed_ = true;
        if (step == Step::Again) again_ = false;
      }
      if (step == Step::Stop || step == Step::Finish) pumping_ = false;
    }
    if (step == Step::Stop) return;
    if (step == Step::Again) continue;
    if (step == Step::Finish) {
      // Outside the viewer's lock, like every other call on the socket.
      socket_->finish(kFinishGrace);
      return;
    }
    // Read outside the viewer's lock; a drain between this and the check below sets again_.
    if (socket_->queuedBytes() > kSocketMark) {
      std::lock_guard guard(mutex_);
      if (again_) {
        again_ = false;
        continue;
      }
      pumping_ = false;
      return;
    }
    {
      std::lock_guard guard(mutex_);
      if (closed_) {
        pumping_ = false;
        return;
      }
      next = outbox_.next();
      again_ = false;
    }
    if (!next) continue;
    if (next->needsKey && onNeedsKey_) onNeedsKey_();
    if (const auto* frame = std::get_if<ScreenFrame>(&next->item)) {
      socket_->sendFrame(*frame);
    } else {
      socket_->sendText(std::get<std::string>(next->item));
    }
    if (socket_->isClosed()) {
      close();
      std::lock_guard guard(mutex_);
      pumping_ = false;
      return;
    }
  }
}

void ScreenViewer::finish() {
  bool start = false;
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    finishing_ = true;
    start = !started_;
  }
  if (start) {
    this->start();
  } else {
    pump();
  }
}

void ScreenViewer::close() {
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
  }
  socket_->close();
}

void ScreenViewer::closeBehind() {
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
  }
  socket_->close(http::WebSocketClose::policy, "too slow");
}

}  // namespace varnel::kit
