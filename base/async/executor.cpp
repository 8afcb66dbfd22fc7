/*
 * Keeps the state executors share: a thread-local pointer behind current(), and a table of spawned
 * roots. cancelSpawned() cancels the roots in the table and sets a flag that makes addSpawned()
 * cancel later ones. Both call cancel() with spawnedMutex_ released, because it runs callbacks
 * that may reach back into this executor.
 */
#include "base/async/executor.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/async/cancel_state.h"

namespace varnel::base {

namespace {
thread_local Executor* threadExecutor = nullptr;
}  // namespace

Executor::~Executor() = default;

Executor* Executor::current() { return threadExecutor; }

bool Executor::runHereIfIdle(Job&) { return false; }

// Saving the old pointer lets scopes nest: when a job of A runs one of B inline, current() is B,
// then A again.
Executor::CurrentScope::CurrentScope(Executor* executor) : previous_(threadExecutor) {
  threadExecutor = executor;
}

Executor::CurrentScope::~CurrentScope() { threadExecutor = previous_; }

void Executor::cancelSpawned() {
  std::vector<std::shared_ptr<CancelState>> roots;
  {
    std::lock_guard guard(spawnedMutex_);
    cancellingSpawned_ = true;
    // The copied shared_ptr keeps a state alive if its root is removed before the loop below
    // reaches it.
    for (auto& [id, state] : spawned_) roots.push_back(state);
  }
  for (auto& state : roots) state->cancel();
}

std::size_t Executor::spawnedCount() const {
  std::lock_guard guard(spawnedMutex_);
  return spawned_.size();
}

std::uint64_t Executor::addSpawned(std::shared_ptr<CancelState> state) {
  bool cancelNow = false;
  std::uint64_t id = 0;
  {
    std::lock_guard guard(spawnedMutex_);
    id = nextSpawned_++;
    spawned_.emplace(id, state);
    // Read under the same lock as the insertion, so a concurrent cancelSpawned() either finds this
    // root or has already set the flag.
    cancelNow = cancellingSpawned_;
  }
  if (cancelNow) state->cancel();
  return id;
}

void Executor::removeSpawned(std::uint64_t id) {
  std::shared_ptr<CancelState> dropped;  // released after the locks
  changeSpawned([&] {
    std::lock_guard guard(spawnedMutex_);
    auto it = spawned_.find(id);
    if (it == spawned_.end()) return;
    dropped = std::move(it->second);
    spawned_.erase(it);
  });
}

void Executor::reportFailure(std::string_view line) const {
  if (failureLog_) {
    failureLog_(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

namespace detail {
void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

}  // namespace varnel::base
