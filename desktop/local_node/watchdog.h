#pragma once
// The node watchdog's decisions: a step function of (its state, what one tick observed, the
// tick's time) giving the actions the loop carries out. The loop (`runWatchdog` in the shell)
// ticks every 5 s, and at once when a node the app started ends.
//
//   Watchdog dog(english);
//   for (;;) {
//     WatchdogObservation seen{.exits = lastStart.takeExits(), .probe = identifyNode(dir), ...};
//     if (dog.wantsBusyCount(seen.probe)) seen.busy = busySessions(dir, seen.probe.port);
//     for (const WatchdogAction& action : dog.step(seen, clock.steadyNow())) carryOut(action);
//   }
//
// What a tick does, in this order: names the ends of the app's own node children (app.log;
// node.log too for a failed end, `isFailedExit`); sets the tray's status text when the
// probe's kind or port changed; does nothing more while the app quits. Then by the probe:
// - no answer: nothing within the grace after a start (30 s); a live node process that is
//   silent gets the waiting line once and, after `hang` of silence with no session at work at
//   the last busy count, a hang record (`RecordHang`, whose result comes back through
//   `afterHang`); with no node process the node is started again (`Spawn`, result through
//   `afterSpawn`) once the wait of the restart streak (5, 30, then 120 s) has passed since
//   it was first seen off;
// - another program answers: the timers are cleared;
// - this PC's node answers: the busy count on the first answering tick and every 12th,
//   the streak back to 0 after 600 s up, and after an outage a `Reconnect`.
// Elapsed times are whole seconds, 0 when the clock reads earlier than the instant.
//
// Threading contract: a plain value owned by the watchdog thread; no I/O.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/result.h"
#include "desktop/local_node/node_http.h"
#include "desktop/local_node/node_process.h"

namespace varnel::desktop {

struct WatchdogLimits {
  std::chrono::seconds hang{180};
  std::chrono::seconds startGrace{30};
  std::chrono::seconds stayedUp{600};
  std::array<std::chrono::seconds, 3> restartDelays{
      std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::seconds(120)};
};

struct WatchdogObservation {
  std::vector<ChildExit> exits;  // the app's own node children that ended since the last tick
  NodeProbe probe;
  bool paused = false;  // the app quits
  std::optional<base::Clock::SteadyTime> lastStart;
  bool nodeAlive = false;            // the node's files name a live node process
  std::optional<std::int64_t> busy;  // asked only when wantsBusyCount said so
};

struct WatchdogAction {
  enum class Kind { Log, TrayText, Spawn, RecordHang, Reconnect };
  Kind kind = Kind::Log;
  std::string text;        // Log: the line; TrayText: the status text
  bool nodeLog = false;    // Log: also into node.log after "ERROR Varnel Code 앱: "
  std::int64_t value = 0;  // RecordHang: the silence in seconds; Reconnect: the port
  bool operator==(const WatchdogAction&) const = default;
};

class Watchdog {
 public:
  explicit Watchdog(bool english, WatchdogLimits limits = {})
      : english_(english), limits_(limits) {}

  // Whether this tick's observation needs the busy count (this PC's node answered and it is
  // the first answering tick or every 12th).
  bool wantsBusyCount(const NodeProbe& probe) const;
  std::vector<WatchdogAction> step(const WatchdogObservation& seen, base::Clock::SteadyTime now);
  std::vector<WatchdogAction> afterSpawn(const base::Result<SpawnOutcome>& outcome);
  std::vector<WatchdogAction> afterHang(std::int64_t seconds, std::string_view result);

  std::uint64_t restartStreak() const { return restartStreak_; }
  std::uint64_t restartCount() const { return restartCount_; }

 private:
  const bool english_;
  const WatchdogLimits limits_;
  std::optional<std::pair<ProbeKind, std::uint16_t>> shown_;
  std::optional<base::Clock::SteadyTime> downSince_, hungSince_;
  std::uint64_t restartStreak_ = 0;
  std::uint64_t restartCount_ = 0;
  // What the answers of one node process told; it goes with that process.
  struct NodeRun {
    std::optional<base::Clock::SteadyTime> upSince;
    std::uint32_t answerTicks = 0;
    std::optional<std::int64_t> busy;  // the last busy count
  };
  NodeRun run_;
  bool wasUnanswered_ = false;
  bool toldWaiting_ = false, toldBusy_ = false;
};

// The tray's status text for a probe.
std::string trayStatusText(const NodeProbe& probe, bool english);

}  // namespace varnel::desktop
