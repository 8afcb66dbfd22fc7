#pragma once
// Waiters<K>: suspended tasks waiting for a change of a keyed thing (a change number, a
// request id), woken by `notify(key)`, by a deadline, or by a re-check interval. Lets a
// task wait for a change without polling and without holding a lock.
//
// The caller always re-checks its own condition after the wait and decides whether to
// wait again. To close the gap between checking and waiting, take a `since` token
// (`notifiedCount()`) before checking: a notify in between makes the wait return at once.
//
//   auto since = changes.notifiedCount();
//   while (!ready()) {
//     co_await changes.wait(id, clock.steadyNow() + 30s, WaitOptions{.since = since});
//     since = changes.notifiedCount();
//   }
//
// The wait's timer runs for the time to the deadline, clamped to [0, 1 day], in whole
// milliseconds, plus 10 ms (or the re-check interval when that is shorter). The task
// resumes on its own executor. Cancelling the task's root ends the wait at once.
//
// Threading contract: Thread-safe: wait (from a Task), notify and notifiedCount from any
// thread. Destroying the Waiters ends every pending wait with WaitEnd::Closed; the owner
// makes sure nothing starts a new wait on it after that.

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/async/wake_slot.h"

namespace varnel::base {

enum class WaitEnd { Notified, TimedOut, Cancelled, Closed };

struct WaitOptions {
  // Wake after this long even when neither notified nor due.
  std::optional<Clock::Duration> check;
  // A notifiedCount() taken before the caller checked its condition.
  std::optional<std::int64_t> since;
};

namespace detail {
// The timer's duration for a wait (see the header comment).
Clock::Duration waitTimerDuration(Clock::SteadyTime now, Clock::SteadyTime deadline,
                                  std::optional<Clock::Duration> check);
}  // namespace detail

template <class K>
class Waiters {
  struct Entry {
    K key;
    std::shared_ptr<detail::WakeSlot> slot;
  };
  struct State {
    std::mutex mutex;
    std::map<std::uint64_t, Entry> entries;
    std::int64_t notified = 0;
    std::uint64_t nextId = 1;
  };

 public:
  Waiters() : state_(std::make_shared<State>()) {}
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;
  ~Waiters() {
    std::vector<std::shared_ptr<detail::WakeSlot>> slots;
    {
      std::lock_guard guard(state_->mutex);
      for (auto& [id, entry] : state_->entries) slots.push_back(entry.slot);
      state_->entries.clear();
    }
    for (auto& slot : slots) slot->fire(static_cast<int>(WaitEnd::Closed));
  }

  // The number of notify calls so far: the `since` token.
  std::int64_t notifiedCount() const {
    std::lock_guard guard(state_->mutex);
    return state_->notified;
  }

  // Counts the notify and wakes every wait for `key` (none is fine).
  void notify(const K& key) {
    std::vector<std::shared_ptr<detail::WakeSlot>> woken;
    {
      std::lock_guard guard(state_->mutex);
      ++state_->notified;
      for (auto it = state_->entries.begin(); it != state_->entries.end();) {
        if (it->second.key == key) {
          woken.push_back(std::move(it->second.slot));
          it = state_->entries.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& slot : woken) slot->fire(static_cast<int>(WaitEnd::Notified));
  }

  std::size_t pendingCount() const {
    std::lock_guard guard(state_->mutex);
    return state_->entries.size();
  }

  class Awaiter {
   public:
    Awaiter(std::shared_ptr<State> state, K key, Clock::SteadyTime deadline, WaitOptions options)
        : state_(std::move(state)),
          key_(std::move(key)),
          deadline_(deadline),
          options_(options) {}
    bool await_ready() const noexcept { return false; }
    template <detail::RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> self) {
      detail::PromiseBase& promise = self.promise();
      Executor* executor = promise.executor;
      if (promise.cancel != nullptr && promise.cancel->isCancelled()) {
        immediate_ = WaitEnd::Cancelled;
        return false;
      }
      auto slot = std::make_shared<detail::WakeSlot>(self, executor);
      std::uint64_t id = 0;
      {
        std::lock_guard guard(state_->mutex);
        if (options_.since && *options_.since != state_->notified) {
          immediate_ = WaitEnd::Notified;
          return false;
        }
        id = state_->nextId++;
        state_->entries.emplace(id, Entry{key_, slot});
      }
      slot_ = slot;
      id_ = id;
      const auto duration =
          detail::waitTimerDuration(executor->clock().steadyNow(), deadline_, options_.check);
      std::weak_ptr<State> weak = state_;
      slot->attachTimer(executor->postAfter(duration, [weak, id, slot] {
        if (auto state = weak.lock()) {
          std::lock_guard guard(state->mutex);
          state->entries.erase(id);
        }
        slot->fire(static_cast<int>(WaitEnd::TimedOut));
      }));
      if (!slot->watchCancel(promise.cancel, static_cast<int>(WaitEnd::Cancelled))) {
        {
          std::lock_guard guard(state_->mutex);
          state_->entries.erase(id);
        }
        slot->fire(static_cast<int>(WaitEnd::Cancelled));
      }
      return true;
    }
    WaitEnd await_resume() {
      if (!slot_) return immediate_;
      slot_->unwatchCancel();
      {
        // A cancelled wait may still be registered: take it out.
        std::lock_guard guard(state_->mutex);
        state_->entries.erase(id_);
      }
      return static_cast<WaitEnd>(slot_->reason());
    }

   private:
    std::shared_ptr<State> state_;
    K key_;
    Clock::SteadyTime deadline_;
    WaitOptions options_;
    std::shared_ptr<detail::WakeSlot> slot_;
    std::uint64_t id_ = 0;
    WaitEnd immediate_ = WaitEnd::Notified;
  };

  // Suspends the calling task until notify(key), the timer, or cancellation (see above).
  Awaiter wait(K key, Clock::SteadyTime deadline, WaitOptions options = {}) {
    return Awaiter(state_, std::move(key), deadline, options);
  }

 private:
  std::shared_ptr<State> state_;  // shared with the waits' timers (weakly) and awaiters
};

}  // namespace varnel::base
