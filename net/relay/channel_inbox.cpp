/*
 * Queues records under one mutex and counts only their payload bytes against the limit. Overflow
 * and end are permanent, and both wake a waiting reader.
 */
#include "net/relay/channel_inbox.h"

#include <algorithm>

namespace varnel::net {

bool ChannelInbox::push(std::string_view payload) { return push(std::string(payload), 0); }

bool ChannelInbox::push(std::string&& message, std::size_t offset) {
  // Clamped so that payload(), which calls substr with this offset, cannot throw for a message
  // shorter than its header.
  const std::size_t start = std::min(offset, message.size());
  const std::size_t size = message.size() - start;
  std::lock_guard guard(mu_);
  if (ended_) return false;
  // Reaching the limit exactly is allowed: with a limit of 100 and 90 queued, 10 more fit and 11
  // overflow.
  if (size_ + size > limit_) {
    overflowed_ = true;
    ended_ = true;
    items_.clear();
    size_ = 0;
    wake_.notify_all();
    return true;
  }
  items_.push_back({std::move(message), start});
  size_ += size;
  wake_.notify_all();
  return false;
}

void ChannelInbox::end() {
  std::lock_guard guard(mu_);
  ended_ = true;
  wake_.notify_all();
}

std::size_t ChannelInbox::queuedBytes() const {
  std::lock_guard guard(mu_);
  return size_;
}

ChannelInbox::Pop ChannelInbox::pop(Record& out,
                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                    const base::Clock& clock) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (overflowed_) return Pop::Overflow;
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      size_ -= out.payload().size();
      return Pop::Item;
    }
    // Tested after the queue, so records pushed before end() are still delivered.
    if (ended_) return Pop::Ended;
    if (deadline) {
      if (clock.steadyNow() >= *deadline) return Pop::Timeout;
      clock.waitUntil(wake_, lock, *deadline);
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace varnel::net
