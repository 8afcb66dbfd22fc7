#include "node/core/power/power_hub.h"

#include <condition_variable>

namespace varnel::core {

PowerHub::PowerHub(PowerSystem system, base::Clock& clock)
    : system_(std::move(system)), queue_("keep-awake", clock) {}

PowerHub::~PowerHub() = default;

bool PowerHub::refreshAbilities() {
  {
    std::lock_guard lock(mutex_);
    if (abilitiesAsked_) return false;
    abilitiesAsked_ = true;
  }
  auto abilities = system_.abilities();
  std::lock_guard lock(mutex_);
  storedAbilities_ = abilities;
  return true;
}

wire::WirePower::Abilities PowerHub::abilities() const {
  std::lock_guard lock(mutex_);
  return storedAbilities_;
}

bool PowerHub::refreshLAN() {
  auto lan = system_.lan();
  std::lock_guard lock(mutex_);
  if (lan == storedLAN_) return false;
  storedLAN_ = std::move(lan);
  return true;
}

bool PowerHub::refreshChecks() {
  auto lan = this->lan();
  auto readiness = system_.checks(lan);
  std::lock_guard lock(mutex_);
  if (readiness == storedReadiness_) return false;
  storedReadiness_ = std::move(readiness);
  return true;
}

std::vector<wire::WireLAN> PowerHub::lan() const {
  std::lock_guard lock(mutex_);
  return storedLAN_;
}

PowerReadiness PowerHub::readiness() const {
  std::lock_guard lock(mutex_);
  return storedReadiness_;
}

bool PowerHub::setupRunning() const {
  std::lock_guard lock(mutex_);
  return storedSetupRunning_;
}

bool PowerHub::beginSetup() {
  std::lock_guard lock(mutex_);
  if (storedSetupRunning_) return false;
  storedSetupRunning_ = true;
  return true;
}

void PowerHub::endSetup() {
  std::lock_guard lock(mutex_);
  storedSetupRunning_ = false;
}

void PowerHub::keepAwake(bool on, std::function<void()> then) {
  queue_.post([control = system_.keepAwake, on, then = std::move(then)] {
    control->set(on);
    if (then) then();
  });
}

void PowerHub::releaseKeepAwake() {
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  queue_.post([&, control = system_.keepAwake] {
    control->set(false);
    std::lock_guard lock(doneMutex);
    done = true;
    doneSignal.notify_all();
  });
  std::unique_lock lock(doneMutex);
  doneSignal.wait(lock, [&] { return done; });
}

}  // namespace varnel::core
