#pragma once
// IdleWatch: whether an outside agent has become idle, judged from observations made
// every half second while a takeover waits for the agent's turn to end.
//
//   IdleWatch watch("1f0c...", 3);
//   for (;;) switch (watch.observe(observeOnce())) { ... }
//
// The agent counts as idle after `idleChecks` observations in a row in which its record
// says it is not busy or waits for the user, or, when the record does not say, its
// transcript has ended its turn and has neither grown nor been touched. A record that
// names another session, or a process that is gone, means the agent left the session
// by itself.
//
// Thread safety: a plain value; use it from one task.

#include <cstdint>
#include <optional>
#include <string>

#include "base/date.h"
#include "node/core/transcript/claude_session_record.h"

namespace varnel::core {

struct IdleObservation {
  struct Transcript {
    std::optional<bool> ended;  // the last turn ended; absent when the file does not say
    std::uint64_t size = 0;
    base::Date modified;
    bool operator==(const Transcript&) const = default;
  };
  bool alive = false;
  std::optional<ClaudeSessionRecord> record;
  std::optional<Transcript> transcript;  // gathered only when the record has no busy state
};

enum class IdleVerdict { stillBusy, idle, leftSession };

class IdleWatch {
 public:
  IdleWatch(std::string key, int idleChecks) : key_(std::move(key)), idleChecks_(idleChecks) {}

  IdleVerdict observe(const IdleObservation& observation);

 private:
  IdleVerdict countIdle();

  std::string key_;  // the session id in lower case
  int idleChecks_;
  int count_ = 0;
  bool first_ = true;
  std::uint64_t lastSize_ = 0;
  std::optional<base::Date> lastModified_;
};

}  // namespace varnel::core
