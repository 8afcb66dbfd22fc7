#include "node/kit/screen/screen_readiness_watch.h"

#include "base/async/sleep.h"
#include "base/json/coding.h"

namespace varnel::kit {

std::shared_ptr<ScreenReadinessWatch> ScreenReadinessWatch::create(Services services) {
  return std::shared_ptr<ScreenReadinessWatch>(new ScreenReadinessWatch(std::move(services)));
}

wire::WireScreenReadiness ScreenReadinessWatch::judge(bool helperFound, bool displayReachable) {
  using State = wire::WireScreenReadiness::State;
  return {.state = helperFound && displayReachable ? State::Ready : State::HelperMissing};
}

void ScreenReadinessWatch::start() {
  task_.cancel();
  task_ = base::spawn(services_.executor, &ScreenReadinessWatch::loop, weak_from_this());
}

void ScreenReadinessWatch::stop() { task_.cancel(); }

void ScreenReadinessWatch::read(const wire::WireScreenReadiness& next) {
  if (readiness_ == next) return;
  if (readiness_ && readiness_->state != next.state)
    services_.log.info("원격 화면 준비 상태: " + std::string(base::rawValue(readiness_->state)) +
                       " → " + std::string(base::rawValue(next.state)));
  readiness_ = next;
  services_.publish();
}

base::Task<void> ScreenReadinessWatch::loop(std::weak_ptr<ScreenReadinessWatch> weak) {
  while (true) {
    auto self = weak.lock();
    if (!self) co_return;
    auto& pool = self->services_.pool;
    auto period = self->services_.period;
    auto check = [helperFound = self->services_.helperFound,
                  displayReachable = self->services_.displayReachable] {
      const bool found = helperFound();
      return judge(found, found && displayReachable());
    };
    self.reset();
    auto checking = base::offThread(pool, std::move(check));
    wire::WireScreenReadiness next = co_await checking;
    if (auto watch = weak.lock()) watch->read(next);
    if (co_await base::sleepFor(period) == base::SleepEnd::Cancelled) co_return;
  }
}

}  // namespace varnel::kit
