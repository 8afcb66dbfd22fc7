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

// A thread between exchanges. It is owned by its thread; the list only points at it.
struct Idle {
  std::condition_variable wake;
  base::Job job;  // guarded by the list's lock
};

struct IdleList {
  std::mutex lock;
  std::vector<Idle*> waiting;  // most recently idle last
};

// Never destroyed: exchange threads may still end after the program's statics are gone.
IdleList& idleList() {
  static auto* list = new IdleList;
  return *list;
}

void exchangeLoop(base::Job job) {
  IdleList& list = idleList();
  Idle idle;
  for (;;) {
    job();
    job = base::Job();
    std::unique_lock guard(list.lock);
    if (list.waiting.size() >= kMaxIdle) return;
    list.waiting.push_back(&idle);
    const bool given = idle.wake.wait_for(guard, kIdleTime, [&] { return bool(idle.job); });
    if (!given) {
      std::erase(list.waiting, &idle);
      return;
    }
    job = std::move(idle.job);
    idle.job = base::Job();
  }
}

}  // namespace

base::Result<void> startExchange(base::Job job) {
  IdleList& list = idleList();
  {
    std::unique_lock guard(list.lock);
    if (!list.waiting.empty()) {
      Idle* idle = list.waiting.back();
      list.waiting.pop_back();
      idle->job = std::move(job);
      // Under the lock: the woken thread owns `idle` and may end as soon as it is free.
      idle->wake.notify_one();
      return {};
    }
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
