#pragma once
// RunningThreads: the threads of a forwarded port's object (a tunnel's connections, the
// service's sweep and following) that may be using what the object's owner lent it (the
// clock, the log, the window opener, callbacks). A thread enters before it uses them and
// leaves after; close() turns every later entry away and returns once every thread inside
// has left, so the owner may destroy what it lent as soon as close() returns.
//
//   auto running = std::make_shared<RunningThreads>();
//   start a thread with [running, this] { if (!running->enter()) return; work(); running->leave(); }
//   running->close();   // in stop(): no thread of ours is inside from here on
//
// A thread does not wait for its own entry: close() called on a thread that is inside
// (the object destroyed from its own callback) waits only for the others.
//
// Thread safety: thread-safe. Threads hold it by shared_ptr, so a thread that starts after
// its object is gone finds it closed instead of freed.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

namespace varnel::kit {

class RunningThreads {
 public:
  // False once closed: the caller must not touch its object.
  bool enter() {
    std::lock_guard held(lock_);
    if (closed_) return false;
    ++inside_[std::this_thread::get_id()];
    return true;
  }
  void leave() {
    {
      std::lock_guard held(lock_);
      auto entry = inside_.find(std::this_thread::get_id());
      if (entry == inside_.end()) return;
      if (--entry->second == 0) inside_.erase(entry);
    }
    left_.notify_all();
  }
  // Safe to call again: each call returns only once the others are out.
  void close() {
    std::unique_lock held(lock_);
    closed_ = true;
    left_.wait(held, [this] {
      return inside_.empty() || (inside_.size() == 1 && inside_.begin()->first == std::this_thread::get_id());
    });
  }

 private:
  std::mutex lock_;
  std::condition_variable left_;
  std::map<std::thread::id, std::size_t> inside_;  // guarded by lock_
  bool closed_ = false;                             // guarded by lock_
};

}  // namespace varnel::kit
