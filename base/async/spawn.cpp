#include "base/async/spawn.h"

#include <coroutine>
#include <exception>

namespace varnel::base {

namespace {

// The frame of a root: awaits the task, then destroys itself.
struct Root {
  struct promise_type : detail::PromiseBase {
    std::shared_ptr<detail::SpawnState> state;  // shared with the SpawnHandles
    std::shared_ptr<CancelState> registered;    // the executor's list holds this too
    Executor* origin = nullptr;
    std::uint64_t registration = 0;

    ~promise_type() {
      if (state) state->finished.store(true, std::memory_order_release);
      if (origin != nullptr) origin->removeSpawned(registration);
    }
    Root get_return_object() {
      return Root{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

Root runRoot(Task<void> task) { co_await std::move(task); }

}  // namespace

void SpawnHandle::cancel() const {
  if (state_) state_->cancel.cancel();
}

bool SpawnHandle::isCancelled() const { return state_ && state_->cancel.isCancelled(); }

bool SpawnHandle::isFinished() const {
  return !state_ || state_->finished.load(std::memory_order_acquire);
}

SpawnHandle spawn(Executor& executor, Task<void> task) {
  auto state = std::make_shared<detail::SpawnState>();
  Root root = runRoot(std::move(task));
  auto& promise = root.handle.promise();
  promise.executor = &executor;
  promise.cancel = &state->cancel;
  promise.state = state;
  // The executor's list shares the cancel state through an aliasing pointer, so that
  // cancelling the executor's roots reaches this one for as long as it runs.
  promise.registered = std::shared_ptr<CancelState>(state, &state->cancel);
  promise.origin = &executor;
  promise.registration = executor.addSpawned(promise.registered);
  std::coroutine_handle<> h = root.handle;
  executor.post([h] { h.resume(); });
  return SpawnHandle(std::move(state));
}

}  // namespace varnel::base
