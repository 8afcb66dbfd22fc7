#pragma once
// The wait of an install for working sessions: after the person's yes an install that finds
// working sessions (or cannot count them) waits, polling every 5 s. It begins after two
// polls in a row count no working session, or after the third poll in a row without a
// count (the request's own count is the first); meanwhile the banner shows the last count.
//
//   SessionWait wait = SessionWait::start(busy);        // busy: 2
//   auto next = wait.step(poll);                        // {Show, 1}, then ... {Install}
//
// Threading contract: a plain value; pure steps.

#include <cstdint>
#include <optional>

namespace varnel::desktop {

struct SessionWait {
  enum class Step { Show, Install };
  struct Outcome {
    Step step = Step::Show;
    std::int64_t shown = 0;  // Show: the count for the banner
    bool operator==(const Outcome&) const = default;
  };

  bool counted = false;   // a count was ever had
  std::int64_t last = 0;  // the last count had
  int zeroStreak = 0;     // polls in a row that counted 0
  int failures = 0;       // polls in a row without a count

  // The wait that the request's own count (or its lack) starts.
  static SessionWait start(std::optional<std::int64_t> count);
  // One poll's count (nothing: the node could not be asked).
  Outcome step(std::optional<std::int64_t> count);
};

}  // namespace varnel::desktop
