#include "node/core/chat/chat_revision.h"

#include <atomic>

namespace varnel::core {

namespace {
// Constant-initialised, so no start-up order applies to it.
constinit std::atomic<std::int64_t> lastRevision{0};
}  // namespace

std::int64_t ChatRevision::next() {
  // The atomic's single modification order makes every value unique; nothing
  // else is published through it, so no ordering beyond that is needed.
  return lastRevision.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace varnel::core
