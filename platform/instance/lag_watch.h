#pragma once
// LagWatch: makes stalls of the node actor visible in the log. A probe thread asks the
// actor every half second how late it answers and warns when the answer is 1 s or more
// late, naming the slowest single job seen since the previous probe; the busiest jobs
// measure themselves (noteWork) and warn when one alone takes 1 s or more.
//
//   auto watch = std::make_shared<LagWatch>(log, clock);      // the node owns it
//   auto probe = LagProbe::start(nodeExecutor, clock, watch);  // Node.start
//   ...
//   auto began = clock.steadyNow();  runTick();  watch->noteWork([] { return "1초마다 확인"; }, began);
//   ...
//   probe->stop();                   // Node.stop (any thread, never blocks)
//   probe->waitStopped();            // before the executor goes away (not on an executor)
//
// Threading contract: LagWatch is affine to the node actor (lagProbed and noteWork run
// there). LagProbe is thread-safe; its thread holds the watch weakly and ends by itself
// when the watch is gone.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "platform/instance/node_log.h"

namespace varnel::platform {

class LagWatch {
 public:
  using Duration = base::Clock::Duration;
  using Warn = std::function<void(const std::string& line)>;
  LagWatch(NodeLog& log, const base::Clock& clock)
      : LagWatch([&log](const std::string& line) { log.warn(line); }, clock) {}
  // Warnings go to `warn` (for owners that reach the log through their own sink).
  LagWatch(Warn warn, const base::Clock& clock) : warn_(std::move(warn)), clock_(clock) {}

  // A probe sent at `sentAt` has reached the actor.
  void lagProbed(base::Clock::SteadyTime sentAt);
  // A job that began at `since` has ended; `label` is evaluated only for jobs of 20 ms or more.
  void noteWork(const std::function<std::string()>& label, base::Clock::SteadyTime since);

  const std::optional<std::pair<std::string, Duration>>& slowest() const { return slowest_; }
  Duration worstLag() const { return worstLag_; }
  int probes() const { return probes_; }

  // Seconds with two decimals ("1.25").
  static std::string seconds(Duration duration);

 private:
  Warn warn_;
  const base::Clock& clock_;
  std::optional<std::pair<std::string, Duration>> slowest_;
  Duration worstLag_{};
  int probes_ = 0;
};

class LagProbe {
 public:
  static constexpr std::chrono::milliseconds interval{500};

  // Starts the probe thread. Returns null when no thread could be started.
  static std::shared_ptr<LagProbe> start(base::Executor& actor, const base::Clock& clock,
                                         std::weak_ptr<LagWatch> watch);

  // Asks the thread to end; it ends at its next look without another probe. Never blocks.
  void stop();
  // Blocks until the thread has ended. Call from a thread that is not an executor.
  void waitStopped();

 private:
  LagProbe(base::Executor& actor, const base::Clock& clock) : actor_(actor), clock_(clock) {}
  void run(std::weak_ptr<LagWatch> watch);

  base::Executor& actor_;
  const base::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  bool ended_ = false;
};

}  // namespace varnel::platform
