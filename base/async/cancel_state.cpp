/*
 * One mutex orders registration against cancellation: a callback is either in the map when
 * cancel() empties it, or refused because the flag is already set.
 */
#include "base/async/cancel_state.h"

#include <utility>

namespace varnel::base {

void CancelState::cancel() {
  std::map<std::uint64_t, Job> taken;
  {
    std::lock_guard guard(mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
    taken.swap(callbacks_);
  }
  // The lock is free here, so a callback may call removeCallback() on this state without deadlock;
  // its id is already gone from the map.
  for (auto& [id, callback] : taken) callback();
}

std::optional<std::uint64_t> CancelState::onCancel(Job callback) {
  std::lock_guard guard(mutex_);
  if (cancelled_.load(std::memory_order_relaxed)) return std::nullopt;
  const std::uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(callback));
  return id;
}

void CancelState::removeCallback(std::uint64_t id) {
  Job dropped;  // destroyed outside the lock: it may own the last reference to anything
  std::lock_guard guard(mutex_);
  auto it = callbacks_.find(id);
  if (it == callbacks_.end()) return;
  dropped = std::move(it->second);
  callbacks_.erase(it);
}

}  // namespace varnel::base
