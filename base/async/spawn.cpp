/*
 * Starts a coroutine as a detached root and tracks its end. startRoot() fills in the promise while
 * the coroutine is still suspended at its start, registers it with the executor and posts the
 * first resume. When the body ends, the frame destroys itself, and the promise's destructor marks
 * the shared state finished and unregisters the root.
 */
#include "base/async/spawn.h"

#include <coroutine>
#include <exception>
#include <typeinfo>

namespace varnel::base {

namespace detail {

Root::promise_type::~promise_type() {
  if (state) state->finished.store(true, std::memory_order_release);
  if (origin != nullptr) origin->removeSpawned(registration);
}

void Root::promise_type::unhandled_exception() {
  std::string line = "root \"" + name + "\" ended by an exception: ";
  try {
    // Rethrows the exception in flight so that the handlers below can tell its type.
    throw;
  } catch (const std::exception& error) {
    line += error.what();
  } catch (...) {
    line += "(not a std::exception)";
  }
  if (origin != nullptr) origin->reportFailure(line);
}

SpawnHandle startRoot(Executor& executor, std::string name, Root root) {
  auto state = std::make_shared<SpawnState>();
  auto& promise = root.handle.promise();
  promise.executor = &executor;
  promise.cancel = &state->cancel;
  promise.state = state;
  promise.name = std::move(name);
  // The executor's list shares the cancel state through an aliasing pointer, so that
  // cancelling the executor's roots reaches this one for as long as it runs.
  promise.registered = std::shared_ptr<CancelState>(state, &state->cancel);
  promise.origin = &executor;
  promise.registration = executor.addSpawned(promise.registered);
  std::coroutine_handle<> h = root.handle;
  executor.post([h] { h.resume(); });
  return SpawnHandle(std::move(state));
}

}  // namespace detail

void SpawnHandle::cancel() const {
  if (state_) state_->cancel.cancel();
}

bool SpawnHandle::isCancelled() const { return state_ && state_->cancel.isCancelled(); }

bool SpawnHandle::isFinished() const {
  // The acquire pairs with the destructor's release: a caller that sees the flag set also sees
  // what the root's body wrote. An empty handle counts as finished.
  return !state_ || state_->finished.load(std::memory_order_acquire);
}

}  // namespace varnel::base
