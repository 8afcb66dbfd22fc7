/*
 * Guards the one-way stop flag with a mutex; stopping twice changes nothing more.
 */
#include "node/kit/client/history_search_job.h"

namespace varnel::kit {

void HistorySearchJob::stop() {
  std::lock_guard guard(lock_);
  stopped_ = true;
}

bool HistorySearchJob::isStopped() const {
  std::lock_guard guard(lock_);
  return stopped_;
}

}  // namespace varnel::kit
