#pragma once
// RunContext: the life of one long-running command (`control serve`): it ends when
// cancelled (an interrupt, a terminate signal, the end of standard input with
// --parent-stdin, or the command's own failure), and waits observe that at once.
//
//   RunContext context;
//   while (!context.waitFor(std::chrono::seconds(60))) cleanupPass();
//
// Thread safety: thread-safe.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace varnel::net {

class RunContext {
 public:
  void cancel();
  bool cancelled() const;
  // Waits up to `duration`; true when the context was (or became) cancelled.
  bool waitFor(std::chrono::milliseconds duration) const;
  void wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;  // guarded by mutex_
};

// Reads standard input to its end on a thread of its own, then cancels `context` as an
// interrupt would (--parent-stdin: the parent that started the command has gone). The
// thread shares the context, so it may still be cancelling when the command returns.
void cancelAtEndOfStandardInput(std::shared_ptr<RunContext> context);

}  // namespace varnel::net
