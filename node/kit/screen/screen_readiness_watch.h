#pragma once
// ScreenReadinessWatch: the node's record of whether this PC can show its screen now, the
// `screen` field of the node state. It is computed at the node's start and again every
// `period` (60 s), off the actor; an unchanged result publishes nothing, a changed state is
// logged ("원격 화면 준비 상태: ready → helperMissing"). The same record decides whether the
// hello announces the screen.
//
// On Linux the screen needs no operating-system permission: the record is `ready` when the
// helper program is found and the X display it would capture takes a connection, else
// `helperMissing` (the only other state for a screen that cannot be served); the optional
// fields stay absent.
//
//   auto watch = ScreenReadinessWatch::create({.executor = actor, .pool = pool, ...});
//   watch->start();                          // at the node's start; stop() at its stop
//   state.screen = watch->readiness();       // absent until the first check is done
//
// Thread safety: affine to the executor in its services (the node actor); the check runs on
// the pool and touches nothing of the watch. The loop holds the watch weakly.

#include <functional>
#include <map>
#include <string>
#include <memory>
#include <optional>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/spawn.h"
#include "base/async/task.h"
#include "node/wire/state/wire_setup.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

class ScreenStream;

class ScreenReadinessWatch : public std::enable_shared_from_this<ScreenReadinessWatch> {
 public:
  struct Services {
    base::Executor& executor;
    base::BlockingPool& pool;
    platform::LogLines log;
    // Whether the helper is found, and whether the display takes a connection (both
    // blocking: a file lookup, a socket connect).
    std::function<bool()> helperFound;
    std::function<bool()> displayReachable;
    // Marks the node state changed and schedules a publish.
    std::function<void()> publish;
    base::Clock::Duration period = std::chrono::seconds(60);
  };

  static std::shared_ptr<ScreenReadinessWatch> create(Services services);
  // The node's watch over its stream (screen_links.cpp): the stream's helper looked for, the
  // display of `environment` tried.
  static std::shared_ptr<ScreenReadinessWatch> create(base::Executor& executor, base::BlockingPool& pool,
                                                      platform::LogLines log, const ScreenStream& stream,
                                                      std::map<std::string, std::string> environment,
                                                      std::function<void()> publish);

  // The record for what was found: ready only with both.
  static wire::WireScreenReadiness judge(bool helperFound, bool displayReachable);

  // Starts the watch (replacing a running one) and stops it.
  void start();
  void stop();
  // The record as last computed; none before the first check ends.
  const std::optional<wire::WireScreenReadiness>& readiness() const { return readiness_; }
  // The screen can be served now: a record that can serve.
  bool canServe() const { return readiness_ && readiness_->canServe(); }

 private:
  explicit ScreenReadinessWatch(Services services) : services_(std::move(services)) {}
  // Stores a fresh result: nothing when unchanged; the first without a log line.
  void read(const wire::WireScreenReadiness& next);
  static base::Task<void> loop(std::weak_ptr<ScreenReadinessWatch> weak);

  Services services_;
  std::optional<wire::WireScreenReadiness> readiness_;
  base::SpawnHandle task_;
};

}  // namespace varnel::kit
