#pragma once
// KeepAwakeControl: the switch that keeps the PC from sleeping while the node wants it.
//
// SystemKeepAwake holds a logind inhibitor lock ("sleep:idle", mode "block") while set to
// true, and closes it when set to false. Every request to logind is made from one worker
// thread that the first set(true) starts, so set() never waits for the bus; the lock lives
// as long as that thread holds its descriptor. NoKeepAwake does nothing and is never
// active.
//
//   SystemKeepAwake control(Logind::system());
//   control.set(true);        // returns at once; the worker takes the lock
//   control.isActive();       // true once logind granted it
//
// Threading contract: thread-safe. The worker and isActive() readers meet only under the
// control's mutex; the bus call is made without holding it. Destroying a SystemKeepAwake
// stops its worker, which drops any lock it holds.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/files/unique_fd.h"
#include "platform/power/logind.h"

namespace varnel::platform {

class KeepAwakeControl {
 public:
  virtual ~KeepAwakeControl() = default;
  // Keep the PC awake (true) or let it sleep again (false). Never blocks on the system.
  virtual void set(bool keepAwake) = 0;
  // The PC is being kept awake now (the system accepted the last request, which asked
  // for it).
  virtual bool isActive() const = 0;
};

class NoKeepAwake final : public KeepAwakeControl {
 public:
  void set(bool) override {}
  bool isActive() const override { return false; }
};

class SystemKeepAwake final : public KeepAwakeControl {
 public:
  explicit SystemKeepAwake(std::shared_ptr<Logind> logind);
  ~SystemKeepAwake() override;
  SystemKeepAwake(const SystemKeepAwake&) = delete;
  SystemKeepAwake& operator=(const SystemKeepAwake&) = delete;

  void set(bool keepAwake) override;
  bool isActive() const override;

  // What logind is told: who holds the lock and why (shown by `systemd-inhibit --list`).
  static constexpr const char* kWho = "varnel-node";
  static constexpr const char* kWhy = "원격으로 쓰는 동안 잠자기를 막아요";

 private:
  void work();

  std::shared_ptr<Logind> logind_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool wanted_ = false;   // the last value given to set()
  bool applied_ = false;  // the value the worker last handed to logind
  bool held_ = false;     // logind granted the lock and it was wanted
  bool started_ = false;  // the worker exists
  bool stopping_ = false;
  std::thread worker_;  // last: it reads the fields above
};

}  // namespace varnel::platform
