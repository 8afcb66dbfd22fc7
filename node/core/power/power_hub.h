#pragma once
// PowerHub: the node's power state that outlives any one request: this PC's LAN adapters
// and readiness as last read, whether a setup is under way, and the one queue where the
// keep-awake switch is flipped.
//
//   PowerHub hub(PowerSystem::system(...), clock);
//   hub.refreshAbilities();                          // on a pool thread, once
//   if (hub.refreshLAN()) hub.refreshChecks();       // on a pool thread: both block
//   hub.keepAwake(true, [] { /* publish */ });       // returns at once
//
// Threading contract: thread-safe. The lock guards the stored LAN list, readiness and the
// setup flag and is never held while the system's operations run. The keep-awake control
// is switched only on the hub's own serial executor ("keep-awake").

#include <functional>
#include <mutex>

#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "node/core/power/power_system.h"

namespace varnel::core {

class PowerHub {
 public:
  PowerHub(PowerSystem system, base::Clock& clock);
  ~PowerHub();

  const PowerSystem& system() const { return system_; }

  // Asks the system what it may do (blocking, bounded) the first time only; returns true
  // when this call stored an answer.
  bool refreshAbilities();
  // Reads the adapters (blocking); stores them and returns true when they changed.
  bool refreshLAN();
  // Runs the checks on the stored LAN list (blocking, up to about 10 s); stores the
  // readiness and returns true when it changed.
  bool refreshChecks();

  std::vector<wire::WireLAN> lan() const;
  // None until refreshAbilities() has asked.
  wire::WirePower::Abilities abilities() const;
  PowerReadiness readiness() const;
  bool setupRunning() const;
  // Marks a setup as started; false (and nothing changes) when one is already running.
  bool beginSetup();
  void endSetup();

  // Queues the switch and then `then` on the keep-awake executor; never waits.
  void keepAwake(bool on, std::function<void()> then);
  // Switches keep-awake off on that executor and waits until it is done (for the stop).
  void releaseKeepAwake();
  bool awakeNow() const { return system_.keepAwake->isActive(); }

 private:
  PowerSystem system_;
  mutable std::mutex mutex_;
  std::vector<wire::WireLAN> storedLAN_;
  bool abilitiesAsked_ = false;
  wire::WirePower::Abilities storedAbilities_ = wire::WirePower::Abilities::none;
  PowerReadiness storedReadiness_;
  bool storedSetupRunning_ = false;
  base::SerialExecutor queue_;  // last: its jobs reach the fields above
};

}  // namespace varnel::core
