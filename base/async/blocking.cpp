/*
 * Aborts when the calling thread has a current executor, before `blocking()` waits.
 */
#include "base/async/blocking.h"

namespace varnel::base::detail {

void checkNotOnExecutor() {
  if (Executor::current() != nullptr)
    fatal("blocking() called on an executor thread: use co_await instead");
}

}  // namespace varnel::base::detail
