#pragma once
// The control-link watchdog of `join`: after a suspend or a long outage the node-list link to
// the control server can stay dead although the server answers again. ControlWatch turns
// samples of the link into the reported state (online, how long offline, the latest
// wake-up); ControlWatcher samples every 5 s, reports changes, probes the control server's
// /health while the link is stalled and asks for a restart when the server answers.
//
//   ControlWatcher watcher({.link = [&] { return engine.health(); },
//                           .reachable = [&] { return controlAnswers(url); },
//                           .selfHeal = true, .log = log, .onChange = report});
//   std::thread sampler([&] { restart = watcher.run(); });   // ends on stop() or a restart
//   watcher.current();                                        // for GET /status
//
// Times come from an injected clock: the wall reading shows a suspended PC's jump, the
// steady one measures the rest.
//
// Thread safety: ControlWatch is a plain value for one thread. ControlWatcher's step and
// run belong to one thread; current() and stop() may be called from any.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "base/json/wire_json.h"
#include "net/mesh/mesh_engine.h"

namespace varnel::net {

// The first half of the restart error's text; the watchdog's reason follows after ": ".
inline constexpr std::string_view kControlRestartText = "제어 서버와 오래 끊겨 있어 다시 붙어요";

// One reading of both clocks.
struct ControlInstant {
  base::Clock::WallTime wall;
  base::Clock::SteadyTime mono;
};
ControlInstant controlNow(const base::Clock& clock);

// The reported state of the control link.
struct ControlState {
  bool online = false;
  std::int64_t offlineFor = 0;  // whole seconds since the link went down; 0 while online
  std::string resumedAt;        // the latest wake-up (UTC, whole seconds), or empty
  std::int64_t slept = 0;       // whole seconds the latest wake-up jump lasted
  bool operator==(const ControlState&) const = default;
};
// {"online", "offlineFor", "resumedAt", "slept"}, the last three left out when empty or 0.
base::WireJSON controlStateJSON(const ControlState& state);
// The "control" event line's record; "resumed" and "slept" only for the reason "resumed".
base::WireJSON controlEventRecord(const ControlState& state, std::string_view reason);

struct ControlWatchSettings {
  using Seconds = std::chrono::seconds;
  Seconds interval{5};        // sampling period
  Seconds jump{30};           // a sample over interval + jump after the last means a frozen process
  Seconds quiet{75};          // no node-list answer for longer means offline
  Seconds stallAfter{150};    // offline this long is stalled
  Seconds resumeGrace{65};    // shortly after a wake-up, stalled already after this
  Seconds pollGrace{30};      // shortly after a wake-up, a link closed this long is stalled
  Seconds resumeWindow{600};  // how long "shortly after a wake-up" lasts
};

class ControlWatch {
 public:
  struct Observation {
    ControlState state;
    base::Clock::Duration gap{};  // the wake-up jump this sample found, or zero
    bool stalled = false;         // down too long
  };
  explicit ControlWatch(ControlWatchSettings settings = {});
  Observation observe(ControlInstant now, MeshHealth link);

 private:
  ControlWatchSettings settings_;
  bool started_ = false;
  ControlInstant last_{};
  bool offline_ = false;
  base::Clock::SteadyTime offlineSince_{};
  bool resumed_ = false;
  ControlInstant resumedAt_{};
  base::Clock::Duration slept_{};
  bool counted_ = false;
  std::int64_t messages_ = 0;
  base::Clock::SteadyTime heardAt_{};
  bool unheard_ = false;
  bool pollClosed_ = false;
  base::Clock::SteadyTime pollClosedSince_{};
};

class ControlWatcher {
 public:
  struct Options {
    ControlWatchSettings settings;
    std::function<MeshHealth()> link;
    std::function<bool()> reachable;  // the control server answers its /health
    std::chrono::seconds probeEvery{30};
    bool selfHeal = false;  // a restart may end the run
    std::function<void(std::string_view)> log;
    std::function<void(const ControlState&, std::string_view reason)> onChange;
    const base::Clock* clock = nullptr;  // the system clock when none
  };
  struct Step {
    std::string reason;  // why a restart is asked, or empty
    bool restart = false;
  };

  explicit ControlWatcher(Options options);
  // One sample: reports a change, and probes the server while stalled.
  Step step(ControlInstant now);
  // Samples at once and then every interval until stop(); with selfHeal also until a step
  // asks for a restart, whose error text (kControlRestartText, ": ", the reason) it returns.
  std::optional<std::string> run();
  void stop();
  // The last state; offline before the first sample.
  ControlState current() const;

 private:
  const Options options_;
  const base::Clock& clock_;
  ControlWatch watch_;
  bool probed_ = false;                  // run's thread only
  base::Clock::SteadyTime lastProbe_{};  // run's thread only
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  ControlState state_;     // guarded by mutex_
  bool reported_ = false;  // guarded by mutex_
  bool stopped_ = false;   // guarded by mutex_
};

// A duration in whole seconds the way people read it: "45s", "10m0s", "1h2m3s".
std::string spokenDuration(std::chrono::seconds duration);

}  // namespace varnel::net
