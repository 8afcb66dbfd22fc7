#pragma once
// Workers: threads for requests that wait (node-list long polls) or do blocking work (the
// database, certificate signing), so the HTTP reactor never blocks. Each job runs on a
// detached thread; drain() waits until all have ended, before the parts they use go away.
//
// Thread safety: thread-safe.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace varnel::net {

class Workers {
 public:
  void run(std::function<void()> job);
  void drain();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mutex_
};

}  // namespace varnel::net
