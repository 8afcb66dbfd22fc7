#include "net/window/exchange_threads.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async/detached_thread.h"

namespace varnel::net {

namespace {

constexpr auto kIdleTime = std::chrono::seconds(30);
constexpr std::size_t kMaxIdle = 16;

// A thread between exchanges. Shared by its thread and the list, so that the one who hands
// it a job may wake it after letting go of the lock: woken under the lock, the thread ran
// into the lock still held and slept again until it was let go, two wake-ups instead of one.
struct Idle {
  std::condition_variable wake;
  base::Job job;  // guarded by the list's lock
};

struct IdleList {
  std::mutex lock;
  std::vector<std::shared_ptr<Idle>> waiting;  // most recently idle last
};

// Never destroyed: exchange threads may still end after the program's statics are gone.
IdleList& idleList() {
  static auto* list = new IdleList;
  return *list;
}

void exchangeLoop(base::Job job) {
  IdleList& list = idleList();
  const auto idle = std::make_shared<Idle>();
  for (;;) {
    job();
    job = base::Job();
    std::unique_lock guard(list.lock);
    if (list.waiting.size() >= kMaxIdle) return;
    list.waiting.push_back(idle);
    const bool given = idle->wake.wait_for(guard, kIdleTime, [&] { return bool(idle->job); });
    if (!given) {
      std::erase(list.waiting, idle);
      return;
    }
    job = std::move(idle->job);
    idle->job = base::Job();
  }
}

}  // namespace

base::Result<void> startExchange(base::Job job) {
  IdleList& list = idleList();
  std::shared_ptr<Idle> idle;
  {
    std::unique_lock guard(list.lock);
    if (!list.waiting.empty()) {
      idle = std::move(list.waiting.back());
      list.waiting.pop_back();
      idle->job = std::move(job);
    }
  }
  if (idle) {
    idle->wake.notify_one();
    return {};
  }
  auto shared = std::make_shared<base::Job>(std::move(job));
  return base::DetachedThread::start("net-exchange",
                                     [shared] { exchangeLoop(std::move(*shared)); });
}

std::size_t idleExchangeThreads() {
  IdleList& list = idleList();
  std::lock_guard guard(list.lock);
  return list.waiting.size();
}

}  // namespace varnel::net
