#pragma once
// AsyncStream<T>: an unbounded stream of values from producers to one consuming task.
// It ends when the producer finishes it (or drops its Writer); the consumer then reads
// what is left and then the end.
//
//   auto [writer, stream] = AsyncStream<Line>::create();
//   DetachedThread::start("reader", [w = std::move(writer)]() mutable { ... w.push(line); });
//   while (auto line = co_await stream.next()) handle(*line);   // nullopt: ended
//
// `next()` also returns nullopt when the consuming task's root is cancelled.
//
// Threading contract: Writer is thread-safe (push/finish from any thread; copies share
// one stream, and the stream ends when the last copy finishes or is dropped). The
// AsyncStream is affine to its consuming task: one next() at a time. The consumer resumes
// on its own executor.

#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/task.h"
#include "base/async/wake_slot.h"

namespace varnel::base {

template <class T>
class AsyncStream {
  struct State {
    std::mutex mutex;
    std::deque<T> items;
    bool finished = false;
    std::shared_ptr<detail::WakeSlot> waiting;  // the consumer, while suspended
  };
  // Finishes the stream when the last Writer copy goes away.
  struct WriterLife {
    explicit WriterLife(std::shared_ptr<State> s) : state(std::move(s)) {}
    WriterLife(const WriterLife&) = delete;
    WriterLife& operator=(const WriterLife&) = delete;
    ~WriterLife() { finish(*state); }
    std::shared_ptr<State> state;
  };

  static void finish(State& state) {
    std::shared_ptr<detail::WakeSlot> woken;
    {
      std::lock_guard guard(state.mutex);
      state.finished = true;
      woken = std::move(state.waiting);
    }
    if (woken) woken->fire(0);
  }

 public:
  class Writer {
   public:
    // Appends `value` unless the stream has finished. Returns whether it was taken.
    bool push(T value) const {
      std::shared_ptr<detail::WakeSlot> woken;
      {
        std::lock_guard guard(life_->state->mutex);
        if (life_->state->finished) return false;
        life_->state->items.push_back(std::move(value));
        woken = std::move(life_->state->waiting);
      }
      if (woken) woken->fire(0);
      return true;
    }
    // Ends the stream for every copy of this writer.
    void finish() const { AsyncStream::finish(*life_->state); }

   private:
    friend class AsyncStream;
    explicit Writer(std::shared_ptr<WriterLife> life) : life_(std::move(life)) {}
    std::shared_ptr<WriterLife> life_;
  };

  struct Pair {
    Writer writer;
    AsyncStream stream;
  };
  static Pair create() {
    auto state = std::make_shared<State>();
    auto life = std::make_shared<WriterLife>(state);
    return Pair{Writer(std::move(life)), AsyncStream(std::move(state))};
  }

  class NextAwaiter {
   public:
    explicit NextAwaiter(State* state) : state_(state) {}
    bool await_ready() {
      std::lock_guard guard(state_->mutex);
      return !state_->items.empty() || state_->finished;
    }
    template <detail::RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> self) {
      detail::PromiseBase& promise = self.promise();
      if (promise.cancel != nullptr && promise.cancel->isCancelled()) return false;
      auto slot = std::make_shared<detail::WakeSlot>(self, promise.executor);
      {
        std::lock_guard guard(state_->mutex);
        if (!state_->items.empty() || state_->finished) return false;
        state_->waiting = slot;
      }
      slot_ = slot;
      if (!slot->watchCancel(promise.cancel, 1)) slot->fire(1);
      return true;
    }
    std::optional<T> await_resume() {
      if (slot_) slot_->unwatchCancel();
      std::lock_guard guard(state_->mutex);
      if (slot_ && state_->waiting == slot_) state_->waiting.reset();  // woken by a cancel
      if (state_->items.empty()) return std::nullopt;
      T value = std::move(state_->items.front());
      state_->items.pop_front();
      return value;
    }

   private:
    State* state_;
    std::shared_ptr<detail::WakeSlot> slot_;
  };

  // The next value, or nullopt once the stream has ended and is drained (or the task is
  // cancelled). Never more than one pending next() per stream.
  NextAwaiter next() { return NextAwaiter(state_.get()); }

  AsyncStream(AsyncStream&&) noexcept = default;
  AsyncStream& operator=(AsyncStream&&) noexcept = default;

 private:
  explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace varnel::base
