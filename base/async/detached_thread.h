#pragma once
// DetachedThread: runs a closure once on a new operating-system thread that nobody joins
// (pty readers, child waiters, relays, the lag probe, the blocking pool's workers).
// The closure owns everything it uses; anything it shares with others it holds by
// shared_ptr or weak_ptr, since nobody waits for it.
//
//   MUST(DetachedThread::start("pty-reader", [pty = std::move(pty)] { pump(*pty); }));
//
// Threading contract: start may be called from any thread, executors included; it never
// blocks on the closure.

#include <string_view>

#include "base/async/job.h"
#include "base/result.h"

namespace varnel::base {

class DetachedThread {
 public:
  // Starts `body` on a new thread named `name` (cut to 15 bytes). Fails with the
  // pthread_create error when no thread can be made; the closure is then dropped unrun.
  [[nodiscard]] static Result<void> start(std::string_view name, Job body);
};

}  // namespace varnel::base
