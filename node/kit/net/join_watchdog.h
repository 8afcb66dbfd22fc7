#pragma once
// JoinWatchdog: decides whether a running `join` has lost the mesh's control server (after
// the PC slept, after a long outage, or when its local window stops answering) and should
// be restarted. It is fed one reading per poll of the local window and returns a verdict;
// it starts, stops and logs nothing itself.
//
//   JoinWatchdog watchdog;
//   auto verdict = watchdog.observe(JoinWatchdog::Reading::noAnswer(), clock.wallNow());
//   if (verdict.restart) { log(verdict.reason); restart(); watchdog.noteRestart(now); }
//
// Restarts are paced: after n restarts since the control link was last seen online, the
// next waits 120 * 2^(n-1) s (at most 900 s; the doubling saturates instead of overflowing).
//
// Threading contract: a plain value; affine to whoever holds it (the supervisor's actor).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/async/clock.h"

namespace varnel::kit {

class JoinWatchdog {
 public:
  using Time = base::Clock::WallTime;
  using Seconds = std::chrono::seconds;

  // The `control` object of the local window's status answer.
  struct Control {
    bool online = false;
    std::optional<std::int64_t> offlineFor;  // seconds
    std::optional<std::string> resumedAt;    // reported, not used here
    std::optional<std::int64_t> slept;       // reported, not used here
    bool operator==(const Control&) const = default;
  };

  // What one poll saw: an answer (with or without its control object), or none.
  struct Reading {
    bool answered = false;
    std::optional<Control> control;
    static Reading noAnswer() { return {}; }
    static Reading answer(std::optional<Control> control) { return {true, std::move(control)}; }
  };

  struct Verdict {
    bool restart = false;
    std::string reason;        // Korean, for the log
    bool needsControl = false;  // check first that the control server answers
  };

  // The pause a restart must keep after `restarts` earlier ones: 0, then 120, 240, 480,
  // 900, 900, ... seconds.
  static Seconds restartPause(std::int64_t restarts);

  // Takes a reading made at `now` (wall clock) and says what to do.
  Verdict observe(const Reading& reading, Time now);
  // A restart was made at `now` (on a verdict, or at the helper's own request).
  void noteRestart(Time now);
  // `join` said it is ready: the window answers and no sleep is pending.
  void noteReady(Time now);

  std::int64_t restarts() const { return restarts_; }
  std::optional<Time> lastRestart() const { return lastRestart_; }

  Seconds interval{3};

 private:
  std::optional<Time> last_;
  std::optional<Time> silentSince_;
  std::optional<Time> resumedAt_;
  std::int64_t restarts_ = 0;
  std::optional<Time> lastRestart_;
};

}  // namespace varnel::kit
