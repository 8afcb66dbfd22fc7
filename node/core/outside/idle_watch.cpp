#include "node/core/outside/idle_watch.h"

#include "base/text/case_mapping.h"

namespace varnel::core {

IdleVerdict IdleWatch::countIdle() {
  ++count_;
  return count_ >= idleChecks_ ? IdleVerdict::idle : IdleVerdict::stillBusy;
}

IdleVerdict IdleWatch::observe(const IdleObservation& observation) {
  if (!observation.alive) return IdleVerdict::leftSession;
  if (!observation.record) {
    count_ = 0;
    return IdleVerdict::stillBusy;
  }
  const ClaudeSessionRecord& record = *observation.record;
  if (base::text::asciiLowercased(record.sessionID) != key_) return IdleVerdict::leftSession;
  if (record.waiting) return countIdle();
  if (record.busy == false) return countIdle();
  if (record.busy == true) {
    count_ = 0;
    return IdleVerdict::stillBusy;
  }
  const auto& transcript = observation.transcript;
  if (!transcript) {
    count_ = 0;
    first_ = true;
    lastSize_ = 0;
    lastModified_.reset();
    return IdleVerdict::stillBusy;
  }
  if (first_ || transcript->size != lastSize_) {
    count_ = 0;
    first_ = false;
    lastSize_ = transcript->size;
    lastModified_ = transcript->modified;
    return IdleVerdict::stillBusy;
  }
  if (transcript->ended == true && lastModified_ == transcript->modified) return countIdle();
  count_ = 0;
  lastModified_ = transcript->modified;
  return IdleVerdict::stillBusy;
}

}  // namespace varnel::core
