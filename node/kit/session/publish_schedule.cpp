#include "node/kit/session/publish_schedule.h"

namespace varnel::kit {

PublishSchedule::PublishSchedule(base::Executor& executor)
    : executor_(executor), self_(std::make_shared<PublishSchedule*>(this)) {}

// The executor may be gone already (the node's goes first): a pending timer is left to
// fire as a no-op rather than cancelled.
PublishSchedule::~PublishSchedule() { *self_ = nullptr; }

void PublishSchedule::markState() {
  pending_.state = true;
  schedule();
}

void PublishSchedule::markChat(const base::Uuid& session) {
  pending_.chats.insert(session);
  schedule();
}

void PublishSchedule::markDetails(const base::Uuid& session) {
  pending_.details.insert(session);
  schedule();
}

void PublishSchedule::markSession(const base::Uuid& session) {
  markState();
  markChat(session);
  markDetails(session);
}

void PublishSchedule::schedule() {
  if (stopped_) {
    pending_ = {};
    return;
  }
  if (timer_) return;  // one publish for every mark until it fires
  timer_ = executor_.postAfter(kDelay, [weak = std::weak_ptr<PublishSchedule*>(self_)] {
    auto self = weak.lock();
    if (!self || !*self) return;
    (*self)->timer_.reset();
    (*self)->publishNow();
  });
}

void PublishSchedule::publishNow() {
  if (timer_) {
    executor_.cancelTimer(*timer_);
    timer_.reset();
  }
  if (pending_.empty()) return;
  PublishMarks marks = std::move(pending_);
  pending_ = {};
  if (marks.state && stateHeld_ && stateHeld_()) {
    marks.state = false;
    pending_.state = true;
    if (marks.empty()) return;
  }
  if (!publisher_) return;
  if (marks.state) ++statesPublished_;
  publisher_->publish(marks);
}

void PublishSchedule::stop() {
  stopped_ = true;
  if (timer_) {
    executor_.cancelTimer(*timer_);
    timer_.reset();
  }
  pending_ = {};
}

}  // namespace varnel::kit
