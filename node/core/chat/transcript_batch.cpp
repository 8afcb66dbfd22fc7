/*
 * Applies one transcript read to the log; a reset replaces the old log before lines are appended.
 */
#include "node/core/chat/transcript_batch.h"

#include <utility>

namespace varnel::core {

bool ChatLog::apply(TranscriptBatch batch, const std::optional<Limit>& limit) {
  bool changed = false;
  if (batch.reset) {
    *this = ChatLog::empty().skipping(*batch.reset);
    changed = true;
  }
  // The call stands left of ||, so it runs even after a reset.
  changed = append(std::move(batch.lines)) || changed;
  if (limit) changed = trim(*limit) || changed;
  return changed;
}

}  // namespace varnel::core
