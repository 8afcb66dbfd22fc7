/*
 * Lateness is measured from two sides: a probe thread sends the actor a time stamp and sees how
 * long it took to be handled, while jobs on the actor report their own length as they end. The two
 * meet in slowest_, which noteWork fills and lagProbed reads and empties.
 */
#include "platform/instance/lag_watch.h"

#include <cstdio>

#include "base/async/blocking.h"
#include "base/async/detached_thread.h"

namespace varnel::platform {

namespace {
constexpr auto kSlow = std::chrono::seconds(1);
constexpr auto kWorthNoting = std::chrono::milliseconds(20);
}  // namespace

std::string LagWatch::seconds(Duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(duration).count());
  return text;
}

void LagWatch::lagProbed(base::Clock::SteadyTime sentAt) {
  const Duration lag = clock_.steadyNow() - sentAt;
  ++probes_;
  worstLag_ = std::max(worstLag_, lag);
  if (lag >= kSlow) {
    std::string line = "노드가 " + seconds(lag) + "초 늦게 답했어요. 그동안 가장 오래 걸린 일: ";
    if (slowest_) {
      line += slowest_->first + " " + seconds(slowest_->second) + "초";
    } else {
      line += "알 수 없음 (짧은 일이 쌓였어요)";
    }
    warn_(line);
  }
  // Cleared after an on-time probe too, so a later warning cannot blame a job from before this
  // probe.
  slowest_.reset();
}

void LagWatch::noteWork(const std::function<std::string()>& label, base::Clock::SteadyTime since) {
  const Duration elapsed = clock_.steadyNow() - since;
  if (elapsed < kWorthNoting) return;
  std::optional<std::string> text;
  // The strict comparison keeps the first of equally long jobs.
  if (!slowest_ || slowest_->second < elapsed) {
    text = label();
    slowest_ = std::make_pair(*text, elapsed);
  }
  if (elapsed >= kSlow) {
    // Reached without a label when a longer job is already held: after one of 1.2 s, a job of 1.0
    // s does not replace it but still warns.
    if (!text) text = label();
    warn_("노드가 한 가지 일에 " + seconds(elapsed) + "초 걸렸어요: " + *text);
  }
}

std::shared_ptr<LagProbe> LagProbe::start(base::Executor& actor, const base::Clock& clock,
                                          std::weak_ptr<LagWatch> watch) {
  std::shared_ptr<LagProbe> probe(new LagProbe(actor, clock));
  // The thread's own shared pointer keeps the probe alive until run() returns, even if the caller
  // drops its copy.
  auto started = base::DetachedThread::start("lag-probe", [probe, watch = std::move(watch)] {
    probe->run(watch);
  });
  if (started.isError()) return nullptr;
  return probe;
}

void LagProbe::stop() {
  std::lock_guard guard(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

void LagProbe::waitStopped() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ended_; });
}

void LagProbe::run(std::weak_ptr<LagWatch> watch) {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    // Fixed once per round, so an early wake-up goes back to waiting for the same moment.
    const auto wake = clock_.steadyNow() + interval;
    while (!stopped_ && clock_.steadyNow() < wake) clock_.waitUntil(changed_, lock, wake);
    if (stopped_ || watch.expired()) break;
    // The lock is not held while the actor answers, so stop() never waits on the actor;
    // the owner keeps the executor alive until waitStopped() returns.
    const auto sentAt = clock_.steadyNow();
    lock.unlock();
    // The watch is locked only once the actor runs this, so one destroyed in the meantime is
    // skipped.
    base::blocking(actor_, [watch, sentAt] {
      if (auto alive = watch.lock()) alive->lagProbed(sentAt);
    });
    lock.lock();
  }
  // Both ways out of the loop hold the mutex here, so waitStopped() cannot miss the change.
  ended_ = true;
  changed_.notify_all();
}

}  // namespace varnel::platform
