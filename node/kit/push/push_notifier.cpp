/*
 * Merges bursts of push events and sends the survivors one at a time through `services_.post`. An
 * event hops onto the queue's executor in enqueue(), waits in `pending_` after take(), and leaves
 * in flush() once the debounce has passed. The outcome of a send can call pause(), which empties
 * the queue and makes take() drop what comes next. The fields have no lock, so code that touches
 * them must run on that executor.
 */
#include "node/kit/push/push_notifier.h"

#include <algorithm>
#include <chrono>

#include "base/async/sleep.h"
#include "node/kit/push/push_body.h"

namespace varnel::kit {

namespace {

// The cast cuts toward zero at the clock's tick; the value stays a double until then, so fractions
// of a second count.
base::Clock::Duration pushSeconds(double seconds) {
  return std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::shared_ptr<PushNotifier> PushNotifier::create(Services services) {
  return std::shared_ptr<PushNotifier>(new PushNotifier(std::move(services)));
}

std::shared_ptr<PushNotifier> PushNotifier::create(Areas areas) {
  // Both lambdas below copy this one pointer, so the sends live as long as either function does.
  std::shared_ptr<Sends> sends = std::move(areas.sends);
  return create(Services{
      .executor = areas.executor,
      .log = std::move(areas.log),
      .post = [sends](PushEvent event) { return sends->post(std::move(event)); },
      .timing = areas.timing,
      .seen = [sends](base::Uuid node, std::string id) { return sends->seen(node, std::move(id)); }});
}

PushNotifier::Made PushNotifier::create(base::SerialExecutor& node, platform::LogLines log, Timing timing,
                                        std::shared_ptr<Sends> sends,
                                        std::function<std::vector<PushDecision::ShareEntry>(const PushEvent&)> shares) {
  Made made;
  // On the heap because the queue keeps a reference to it: moving Made must not move the executor.
  made.executor = std::make_unique<base::SerialExecutor>("push", node.clock());
  made.executor->useBlockingPool(*node.blockingPool());
  // Each send's outcome is what the queue acts on; the phones' clearing of a seen notice runs
  // beside the queue, never held by its pause.
  made.queue = create(Areas{.executor = *made.executor, .log = log, .timing = timing, .sends = std::move(sends)});
  made.decision = std::make_shared<PushDecision>(PushDecision::Services{
      .log = std::move(log),
      .enqueue = [push = std::weak_ptr<PushNotifier>(made.queue)](std::vector<PushEvent> events) {
        // The decision holds the queue weakly, so events decided after the queue is gone are
        // dropped.
        if (auto queue = push.lock()) queue->enqueue(std::move(events));
      },
      // The share book's entries, with what the notices know of each guest.
      .shares = std::move(shares)});
  return made;
}

std::string_view PushNotifier::logName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Sent:
      return "sent";
    case Outcome::NotConfigured:
      return "notConfigured";
    case Outcome::Unsupported:
      return "unsupported (옛 서비스)";
    case Outcome::SignedOut:
      return "signedOut";
    case Outcome::Failed:
      return "failed";
  }
  return "failed";
}

void PushNotifier::enqueue(std::vector<PushEvent> events) {
  if (events.empty()) return;
  base::spawn(services_.executor, "push enqueue",
              [weak = weak_from_this(), events = std::move(events)]() mutable -> base::Task<void> {
                if (auto self = weak.lock()) self->take(std::move(events));
                co_return;
              });
}

void PushNotifier::sendSeen(base::Uuid node, std::string id) {
  if (!services_.seen) return;
  base::spawn(services_.executor, "push seen",
              [weak = weak_from_this(), node, id = std::move(id)]() -> base::Task<void> {
                auto self = weak.lock();
                if (!self) co_return;
                auto telling = self->services_.seen(node, id);
                co_await telling;
              });
}

// The end is exclusive: at exactly `*pausedUntil_` sending is allowed again.
bool PushNotifier::paused() const { return pausedUntil_ && now() < *pausedUntil_; }

void PushNotifier::take(std::vector<PushEvent> events) {
  if (stopped_) return;
  if (paused()) {
    for (const PushEvent& event : events)
      services_.log.info("푸시를 걸러요: 서비스가 쉬라고 해서 쉬는 중 (" + pushLogLabel(event) + ")");
    return;
  }
  // Here any pause is over; forgetting it lets the next pause() write its log line again.
  pausedUntil_.reset();
  for (PushEvent& event : events) {
    const Key key{event.session, event.kind};
    auto found = pending_.find(key);
    if (found == pending_.end()) {
      pending_.emplace(key, std::move(event));
    } else if (found->second.sequence <= event.sequence) {
      services_.log.info("푸시를 모아 하나로 보내요: 같은 일이 잇따라 왔어요 (" + pushLogLabel(event) + ")");
      found->second = std::move(event);
    }
    // An older event than the one waiting is dropped without a word.
  }
  // The flag stays true from the debounce to the last send, so a second flush never runs beside
  // the first. Events that arrive meanwhile wait for the restart at the end of flush().
  if (!flushScheduled_ && !pending_.empty()) startFlush();
}

void PushNotifier::startFlush() {
  flushScheduled_ = true;
  // The root holds the queue weakly while it sleeps; a cancelled sleep still flushes (what
  // was collected is sent) unless the queue is gone or stopped.
  flushing_ = base::spawn(services_.executor, "push flush",
                          [weak = weak_from_this(), debounce = pushSeconds(services_.timing.debounce)]()
                              -> base::Task<void> {
                            co_await base::sleepFor(debounce);
                            auto self = weak.lock();
                            if (!self) co_return;
                            auto flushing = self->flush();
                            co_await flushing;
                          });
}

base::Task<void> PushNotifier::flush() {
  std::vector<PushEvent> batch;
  batch.reserve(pending_.size());
  // The map is emptied before the first co_await, because take() may fill it again while a send is
  // out.
  for (auto& [key, event] : pending_) batch.push_back(std::move(event));
  pending_.clear();
  // The map is ordered by session and kind, so sending order has to be restored from the sequence.
  std::sort(batch.begin(), batch.end(),
            [](const PushEvent& a, const PushEvent& b) { return a.sequence < b.sequence; });
  for (PushEvent& event : batch) {
    // Asked before each send, since a stop or a pause can come during the previous one; the rest
    // of the batch is then discarded.
    if (stopped_ || paused()) break;
    // Built now because the event is moved away on the next line.
    const std::string label = pushLogLabel(event);
    auto posting = services_.post(std::move(event));
    const Outcome outcome = co_await posting;
    services_.log.info("푸시 결과 " + std::string(logName(outcome)) + " (" + label + ")");
    if (outcome == Outcome::NotConfigured)
      pause(services_.timing.notConfiguredPause, kNotConfiguredReason);
    else if (outcome == Outcome::Unsupported)
      pause(services_.timing.unsupportedPause, kUnsupportedReason);
  }
  // Flag and handle are reset before startFlush() sets them; the other way round would wipe the
  // new handle and leave stop() nothing to cancel.
  flushScheduled_ = false;
  flushing_ = {};
  if (!stopped_ && !pending_.empty()) startFlush();
}

void PushNotifier::pause(double seconds, std::string_view reason) {
  if (!pausedUntil_)
    services_.log.info(std::string(reason) + ". " + std::to_string(static_cast<long long>(seconds / 60)) +
                       "분 동안 iPhone 알림을 보내지 않아요");
  // Events collected during the send that caused the pause are dropped below too. For 1800 seconds
  // the line above says 30 minutes.
  pausedUntil_ = now() + pushSeconds(seconds);
  pending_.clear();
}

void PushNotifier::stop() {
  base::spawn(services_.executor, "push stop", [weak = weak_from_this()]() -> base::Task<void> {
    if (auto self = weak.lock()) {
      // Set before the cancel, because a cancelled sleep still goes on into flush(), which must
      // find nothing to send.
      self->stopped_ = true;
      self->pending_.clear();
      self->flushing_.cancel();
    }
    co_return;
  });
}

}  // namespace varnel::kit
