/*
 * Decides where a shared actor is destroyed and lets its owner wait for that. releaseOwned sets a
 * thread-local flag around dropping its share; if that share was the last, the deleter calls
 * endOwned within the reset, which reads the flag.
 */
#include "base/async/owner_hold.h"

#include "base/async/detached_thread.h"

namespace varnel::base::detail {

namespace {

// Set while an owner lets go on a thread where it waits.
thread_local bool ownerReleasing = false;

}  // namespace

void OwnerGone::mark() {
  std::lock_guard guard(lock_);
  gone_ = true;
  changed_.notify_all();
}

void OwnerGone::wait() {
  std::unique_lock held(lock_);
  // The predicate lets a mark made before the wait end it at once.
  changed_.wait(held, [&] { return gone_; });
}

void endOwned(Job destroy, std::string_view thread, const std::shared_ptr<OwnerGone>& gone) {
  if (ownerReleasing) {
    destroy();
    gone->mark();
    return;
  }
  if (DetachedThread::start(thread, [destroy = std::move(destroy), gone]() mutable {
        destroy();
        gone->mark();
      }).isError())
    gone->mark();
}

void releaseOwned(std::shared_ptr<void>& share, bool waits) {
  ownerReleasing = waits;
  share.reset();
  ownerReleasing = false;
}

}  // namespace varnel::base::detail
