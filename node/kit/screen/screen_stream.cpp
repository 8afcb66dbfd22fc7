#include "node/kit/screen/screen_stream.h"

#include <chrono>
#include <set>

#include "base/text/utf8.h"

namespace varnel::kit {

namespace {

using base::WireJSON;

std::string errorText(const std::string& message) {
  WireJSON object = WireJSON::object();
  object.set("message", WireJSON::string(message));
  object.set("t", WireJSON::string("error"));
  return screenLine(object);
}

base::Clock::Duration secondsOf(double seconds) {
  return std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(seconds));
}

constexpr const char* kReleaseAll = R"({"t":"releaseAll"})";

}  // namespace

std::shared_ptr<ScreenStream> ScreenStream::create(Services services) {
  return std::make_shared<ScreenStream>(std::move(services));
}

ScreenStream::ScreenStream(Services services) : services_(std::move(services)) {}

const std::set<std::string>& ScreenStream::inputKinds() {
  static const std::set<std::string> kinds{"move", "button",     "wheel",     "kbd", "text",
                                           "releaseAll", "clipboard", "ime", "sas"};
  return kinds;
}

bool ScreenStream::helperRunning() const {
  std::lock_guard guard(mutex_);
  return helper_ != nullptr;
}

std::size_t ScreenStream::viewerCount() const {
  std::lock_guard guard(mutex_);
  return viewers_.size();
}

bool ScreenStream::prepare() {
  std::unique_lock lock(mutex_);
  switch (ensureHelperLocked(lock)) {
    case Helper::Failed: return false;
    case Helper::Running: return true;
    case Helper::Started:
      if (viewers_.empty()) scheduleIdleStopLocked();
      return true;
  }
  return false;
}

std::shared_ptr<ScreenViewer> ScreenStream::open(std::shared_ptr<ScreenViewerSocket> socket,
                                                 const std::string& label) {
  std::weak_ptr<ScreenStream> weak = weak_from_this();
  auto viewer = std::make_shared<ScreenViewer>(base::Uuid::random(), socket, [weak] {
    if (auto self = weak.lock()) self->viewerDrained();
  });
  bool added = false;
  {
    std::unique_lock lock(mutex_);
    added = addLocked(viewer, lock);
  }
  if (!added) {
    viewer->pushText(errorText(kStartFailed));
    viewer->finish();
    return viewer;
  }
  viewer->start();
  services_.log.info("영상 원격 화면을 열었어요 (" + label + ")");
  // A socket that ended while the viewer was being registered saw no registration to end.
  if (socket->isClosed()) closed(viewer, label);
  return viewer;
}

bool ScreenStream::addLocked(const std::shared_ptr<ScreenViewer>& viewer,
                             std::unique_lock<std::mutex>& lock) {
  if (closed_) return false;
  ++idleGeneration_;
  if (ensureHelperLocked(lock) == Helper::Failed) return false;
  // The lock was let go while a helper started: an idle stop set meanwhile is void.
  ++idleGeneration_;
  viewers_[viewer->id()] = viewer;
  if (lastInfo_) viewer->push(*lastInfo_);
  if (lastShape_) viewer->push(*lastShape_);
  if (lastPosition_) viewer->push(*lastPosition_);
  if (lastStatus_) viewer->pushText(*lastStatus_);
  if (streaming_) requestKeyframeLocked();
  return true;
}

void ScreenStream::received(const std::shared_ptr<ScreenViewer>& viewer, std::string_view text) {
  if (text.size() > kMaxViewerText) return;
  auto parsed = WireJSON::parse(text);
  if (parsed.isError() || !parsed.value().isObject()) return;
  const WireJSON& message = parsed.value();
  const WireJSON* kind = message["t"];
  if (kind == nullptr || kind->stringValue() == nullptr) return;
  const std::string& t = *kind->stringValue();
  if (t == "ping") {
    // A viewer that pings on and reads nothing fills its outbox with pongs: full is full.
    const ScreenOutbox::Outcome outcome = viewer->pushText(pong(message));
    if (outcome == ScreenOutbox::Outcome::Queued) viewer->pump();
    if (outcome == ScreenOutbox::Outcome::Full) closeLaggard(viewer);
    return;
  }
  // A viewer that left (its inbox replayed after its socket closed, say) has had its keys
  // let go and its stream stopped: nothing of it reaches the helper after that.
  if (t == "start") {
    std::lock_guard guard(mutex_);
    if (!viewers_.contains(viewer->id())) return;
    const bool changed = config_.merge(message);
    configured_ = true;
    if (helper_) {
      if (streaming_ && !changed) {
        requestKeyframeLocked();
      } else {
        helper_->send(config_.line(), ScreenTransport::Delivery::Control);
        streaming_ = true;
      }
    }
    return;
  }
  if (t == "keyframe") {
    viewer->requireKey();
    std::lock_guard guard(mutex_);
    if (!viewers_.contains(viewer->id())) return;
    requestKeyframeLocked();
    return;
  }
  if (inputKinds().contains(t)) {
    if (t != "clipboard" && text.size() > kMaxInputText) return;
    const WireJSON* down = message["down"];
    const bool letGo = t == "releaseAll" || ((t == "kbd" || t == "button") && down != nullptr &&
                                             down->boolValue() == std::optional<bool>(false));
    std::string line = screenLine(message);
    std::lock_guard guard(mutex_);
    if (helper_ && viewers_.contains(viewer->id()))
      helper_->send(std::move(line),
                    letGo ? ScreenTransport::Delivery::Always : ScreenTransport::Delivery::Droppable);
  }
}

std::string ScreenStream::pong(const WireJSON& ping) const {
  WireJSON object = WireJSON::object();
  const WireJSON* c = ping["c"];
  object.set("c", c != nullptr ? *c : WireJSON());
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
      services_.timers.clock().wallNow().time_since_epoch());
  object.set("h", WireJSON::integer(static_cast<std::int64_t>(micros.count())));
  object.set("t", WireJSON::string("pong"));
  return screenLine(object);
}

void ScreenStream::closed(const std::shared_ptr<ScreenViewer>& viewer, const std::string& label) {
  bool registered = false;
  {
    std::lock_guard guard(mutex_);
    registered = viewers_.erase(viewer->id()) > 0;
    if (registered) {
      if (helper_) helper_->send(kReleaseAll, ScreenTransport::Delivery::Always);
      if (viewers_.empty()) {
        if (streaming_ && helper_) helper_->send(R"({"t":"stop"})", ScreenTransport::Delivery::Control);
        streaming_ = false;
        scheduleIdleStopLocked();
      }
    }
  }
  viewer->close();
  if (registered) services_.log.info("영상 원격 화면을 닫았어요 (" + label + ")");
}

void ScreenStream::scheduleIdleStopLocked() {
  const std::uint64_t generation = ++idleGeneration_;
  std::weak_ptr<ScreenStream> weak = weak_from_this();
  services_.timers.postAfter(secondsOf(services_.timing.idleTimeout), [weak, generation] {
    if (auto self = weak.lock()) self->stopIfIdle(generation);
  });
}

void ScreenStream::stopIfIdle(std::uint64_t generation) {
  std::shared_ptr<ScreenTransport> taken;
  {
    std::lock_guard guard(mutex_);
    if (generation != idleGeneration_ || !viewers_.empty() || !helper_) return;
    taken = std::move(helper_);
    helper_.reset();
    streaming_ = false;
  }
  services_.log.info("영상 원격 화면을 보는 곳이 없어 화면 도우미를 끝냈어요");
  services_.offload([taken] { taken->stop(2.0); });
}

ScreenStream::Helper ScreenStream::ensureHelperLocked(std::unique_lock<std::mutex>& lock) {
  // One start at a time: another caller's start is waited for, and its helper used.
  startDone_.wait(lock, [this] { return !starting_; });
  if (closed_) return Helper::Failed;
  if (helper_ || respawnPending_) return Helper::Running;
  starting_ = true;
  auto identity = std::make_shared<Identity>();
  std::weak_ptr<ScreenStream> weak = weak_from_this();
  ScreenTransport::Callbacks callbacks{
      .onFrame =
          [weak, identity](ScreenFrame f) {
            if (auto self = weak.lock()) self->frame(f, identity);
          },
      .onExit =
          [weak, identity](int code) {
            if (auto self = weak.lock()) self->exited(code, identity);
          }};
  // Finding and starting the helper (a file lookup, then clone and exec) run without the
  // lock, so frames of a running helper and viewers' input never wait for them.
  lock.unlock();
  std::optional<std::string> path = services_.locate();
  base::Result<std::shared_ptr<ScreenTransport>> launched =
      path ? services_.launch(*path, std::move(callbacks))
           : base::Result<std::shared_ptr<ScreenTransport>>(
                 base::Error::fromMessage("varnel-screen not found"));
  lock.lock();
  starting_ = false;
  startDone_.notify_all();
  identity->launching = false;
  if (!path) {
    services_.log.error("화면 도우미(varnel-screen)를 찾지 못했어요");
    return Helper::Failed;
  }
  if (launched.isError()) {
    services_.log.error("화면 도우미를 띄우지 못했어요: " + launched.error().text());
    return Helper::Failed;
  }
  std::shared_ptr<ScreenTransport> started = launched.releaseValue();
  const int pid = started->pid();
  if (closed_ || identity->earlyExit) {
    // Shut down meanwhile, or ended before it was taken in: it serves nobody.
    const bool shutDown = closed_;
    lock.unlock();
    started->stop(1.0);
    lock.lock();
    if (!shutDown)
      services_.log.error("화면 도우미가 끝났어요 (종료 코드 " +
                          std::to_string(*identity->earlyExit) + ")");
    return Helper::Failed;
  }
  helper_ = std::move(started);
  identity->process = helper_;
  lastStatus_.reset();
  streaming_ = false;
  services_.log.info("화면 도우미를 띄웠어요 (pid " + std::to_string(pid) + ")");
  return Helper::Started;
}

void ScreenStream::frame(const ScreenFrame& frame, const std::shared_ptr<Identity>& identity) {
  std::vector<std::shared_ptr<ScreenViewer>> queued, laggards;
  {
    std::lock_guard guard(mutex_);
    if (!helper_ || identity->process.lock() != helper_) return;
    const std::uint8_t kind = frame.kind();
    // A viewer that took the entry is pumped after the lock; one whose outbox is full lags.
    const auto sort = [&](const std::shared_ptr<ScreenViewer>& viewer, ScreenOutbox::Outcome outcome) {
      if (outcome == ScreenOutbox::Outcome::Queued) queued.push_back(viewer);
      if (outcome == ScreenOutbox::Outcome::Full) laggards.push_back(viewer);
    };
    if (kind >= 1 && kind <= 4) {
      if (kind == 2) lastShape_ = frame;
      if (kind == 3) lastInfo_ = frame;
      if (kind == 4) lastPosition_ = frame;
      for (const auto& [id, viewer] : viewers_) sort(viewer, viewer->push(frame));
      if (anyNeedsKeyLocked()) requestKeyframeLocked();
    } else if (kind == 5) {
      std::string text = base::text::decodeUtf8Lossy(frame.payload());
      if (auto parsed = WireJSON::parse(text); parsed.isOk()) {
        const WireJSON* t = parsed.value()["t"];
        if (t != nullptr && t->stringValue() != nullptr && *t->stringValue() == "status") lastStatus_ = text;
      }
      for (const auto& [id, viewer] : viewers_) sort(viewer, viewer->pushText(text));
    } else {
      return;
    }
  }
  for (const auto& viewer : queued) viewer->pump();
  for (const auto& viewer : laggards) closeLaggard(viewer);
}

void ScreenStream::closeLaggard(const std::shared_ptr<ScreenViewer>& viewer) {
  services_.log.info("영상 원격 화면 하나가 너무 밀려 닫았어요");
  viewer->closeBehind();
}

bool ScreenStream::anyNeedsKeyLocked() const {
  for (const auto& [id, viewer] : viewers_) {
    if (viewer->needsKeyFrame()) return true;
  }
  return false;
}

void ScreenStream::requestKeyframeLocked() {
  if (!streaming_ || !helper_) return;
  const auto now = services_.timers.clock().steadyNow();
  const double since = lastKeyRequest_ ? std::chrono::duration<double>(now - *lastKeyRequest_).count() : 1e9;
  const double wait = services_.timing.minKeyInterval - since;
  if (wait <= 0) {
    helper_->send(std::string(ScreenTransport::kKeyframeLine), ScreenTransport::Delivery::Control);
    lastKeyRequest_ = services_.timers.clock().steadyNow();
    return;
  }
  if (keyDeferred_) return;
  keyDeferred_ = true;
  std::weak_ptr<ScreenStream> weak = weak_from_this();
  services_.timers.postAfter(secondsOf(wait), [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard guard(self->mutex_);
    self->keyDeferred_ = false;
    if (self->anyNeedsKeyLocked()) self->requestKeyframeLocked();
  });
}

void ScreenStream::viewerDrained() {
  std::lock_guard guard(mutex_);
  if (anyNeedsKeyLocked()) requestKeyframeLocked();
}

void ScreenStream::exited(int code, const std::shared_ptr<Identity>& identity) {
  std::vector<std::shared_ptr<ScreenViewer>> restarting, finishing;
  {
    std::lock_guard guard(mutex_);
    if (identity->launching) {
      // Its start has not returned yet: the starter sees the exit and counts it a failure.
      identity->earlyExit = code;
      return;
    }
    if (!helper_ || identity->process.lock() != helper_) return;
    helper_.reset();
    streaming_ = false;
    if (closed_ || viewers_.empty()) return;
    const auto now = services_.timers.clock().steadyNow();
    std::erase_if(failures_, [&](base::Clock::SteadyTime t) { return now - t >= std::chrono::seconds(60); });
    failures_.push_back(now);
    if (failures_.size() < 3) {
      for (const auto& [id, viewer] : viewers_) restarting.push_back(viewer);
      respawnPending_ = true;
      std::weak_ptr<ScreenStream> weak = weak_from_this();
      services_.timers.postAfter(secondsOf(services_.timing.respawnDelay), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->services_.offload([weak] {
          if (auto stream = weak.lock()) stream->respawn();
        });
      });
    } else {
      for (const auto& [id, viewer] : viewers_) finishing.push_back(viewer);
      viewers_.clear();
    }
  }
  services_.log.error("화면 도우미가 끝났어요 (종료 코드 " + std::to_string(code) + ")");
  for (const auto& viewer : restarting) {
    viewer->requireKey();
    viewer->pushText(errorText(kRestarting));
    viewer->pump();
  }
  for (const auto& viewer : finishing) {
    viewer->pushText(errorText(kGaveUp));
    viewer->finish();
  }
}

void ScreenStream::respawn() {
  std::vector<std::shared_ptr<ScreenViewer>> finishing;
  {
    std::unique_lock lock(mutex_);
    respawnPending_ = false;
    if (closed_) return;
    if (!viewers_.empty() && !helper_) {
      const Helper outcome = ensureHelperLocked(lock);
      if (outcome == Helper::Running) return;  // another caller started one meanwhile
      if (outcome == Helper::Started && configured_) {
        helper_->send(config_.line(), ScreenTransport::Delivery::Control);
        streaming_ = true;
      } else if (outcome == Helper::Failed && !closed_) {
        for (const auto& [id, viewer] : viewers_) finishing.push_back(viewer);
        viewers_.clear();
      }
    }
  }
  for (const auto& viewer : finishing) {
    viewer->pushText(errorText(kStartFailed));
    viewer->finish();
  }
}

void ScreenStream::shutdown() {
  std::shared_ptr<ScreenTransport> helper;
  std::map<base::Uuid, std::shared_ptr<ScreenViewer>> viewers;
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
    helper = std::move(helper_);
    helper_.reset();
    viewers.swap(viewers_);
  }
  for (const auto& [id, viewer] : viewers) viewer->close();
  if (helper) helper->stop(1.0);
}

}  // namespace varnel::kit
