#include "node/kit/peercall/peer_caller.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace varnel::kit {

PeerCaller::PeerCaller(Services services)
    : services_(std::move(services)), self_(std::make_shared<PeerCaller*>(this)) {}

PeerCaller::~PeerCaller() = default;

base::Date PeerCaller::now() const {
  return base::Date::fromSecondsSince1970(
      std::chrono::duration<double>(services_.clock.wallNow().time_since_epoch()).count());
}

std::chrono::milliseconds PeerCaller::waitSlice(const base::WireJSON& arguments) const {
  auto slice = services_.callSlice;
  const base::WireJSON* limit = arguments["timeoutSeconds"];
  if (auto seconds = limit ? limit->numberValue() : std::nullopt; seconds && !std::isnan(*seconds)) {
    const auto asked =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::max(1.0, std::min(*seconds, 1e6)) * 1000));
    slice = std::min(slice, asked);
  }
  return slice;
}

base::Task<bool> PeerCaller::arrive() {
  // Kept in the frame: after the hop the caller may be gone with the node's areas.
  base::Executor& executor = services_.executor;
  const std::weak_ptr<PeerCaller*> alive = self_;
  co_await executor;
  co_return !alive.expired();
}

base::Task<bool> PeerCaller::wait(base::Uuid id, base::Clock::SteadyTime deadline, std::int64_t since) {
  base::Executor& executor = services_.executor;
  const std::weak_ptr<PeerCaller*> alive = self_;
  auto waiting = services_.waits.wait(id, deadline, base::WaitOptions{.check = services_.waitCheck, .since = since});
  co_await waiting;
  co_await executor;
  co_return !alive.expired();
}

base::Task<PeerCaller::Connected> PeerCaller::connect(Attempt attempt) {
  using Step = Connected::Step;
  base::Executor& executor = services_.executor;
  const std::weak_ptr<PeerCaller*> alive = self_;
  auto opening = services_.open(attempt.machine, kOpenTimeout);
  auto opened = co_await opening;
  co_await executor;
  if (alive.expired()) {
    if (opened.isOk()) opened.value()->link().close();
    co_return Connected{};
  }
  if (opened.isError()) co_return Connected{.step = Step::Unreachable, .reason = opened.error().reason};
  Connected out{.step = Step::Ready, .session = opened.value()};
  const std::shared_ptr<PeerSession>& session = out.session;
  session->start(executor, attempt.attach(session->link().shared_from_this()));
  if (!attempt.filed()) {
    out.step = Step::NotFiled;
    co_return out;
  }
  out.replyBy = std::min(attempt.deadline, services_.clock.steadyNow() + services_.openReply);
  auto greeting = session->greeting(out.replyBy);
  auto hello = co_await greeting;
  co_await executor;
  if (alive.expired()) {
    session->link().close();
    co_return Connected{};
  }
  if (!hello) {
    out.step = Step::NoHello;
    out.received = session->stored();
    co_return out;
  }
  attempt.greeted(*hello);
  if (!hello->supports(attempt.feature)) {
    out.step = Step::Older;
    co_return out;
  }
  if (attempt.ended && attempt.ended()) co_return out;
  const auto settingsBy = attempt.settingsBy == SettingsBy::FirstReply ? out.replyBy : attempt.deadline;
  auto asking = session->askSettings(std::min(settingsBy, services_.clock.steadyNow() + kSettingsWait));
  auto settings = co_await asking;
  co_await executor;
  if (alive.expired()) {
    session->link().close();
    co_return Connected{};
  }
  if (settings && !settings->allowShells) out.step = Step::ShellsOff;
  co_return out;
}

}  // namespace varnel::kit
