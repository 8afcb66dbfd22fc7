#include "node/kit/peercall/peer_caller.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>

namespace varnel::kit {

PeerCaller::PeerCaller(Services services)
    : services_(std::move(services)), self_(std::make_shared<PeerCaller*>(this)) {}

PeerCaller::~PeerCaller() { closeKept(); }

base::Date PeerCaller::now() const {
  return services_.clock.wallDate();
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
  const bool keeping = services_.keepIdle.count() > 0;
  std::optional<Kept> kept = keeping ? takeKept(attempt.machine) : std::nullopt;
  // A kept link comes with its hello and the settings it recorded.
  const bool reused = kept.has_value();
  Connected out{.step = Step::Ready};
  if (reused) {
    out.session = kept->session;
    kept->route->handler = attempt.attach(out.session->link().shared_from_this());
    lent_[&out.session->link()] = std::move(*kept);
  } else {
    auto opening = services_.open(attempt.machine, kOpenTimeout);
    auto opened = co_await opening;
    co_await executor;
    if (alive.expired()) {
      if (opened.isOk()) opened.value()->link().close();
      co_return Connected{};
    }
    if (opened.isError()) co_return Connected{.step = Step::Unreachable, .reason = opened.error().reason};
    out.session = opened.value();
    const std::shared_ptr<PeerLink> link = out.session->link().shared_from_this();
    if (keeping) {
      link->keepAlive(kKeptKeepAlive);
      // The link may serve later calls: its events go to whichever call holds it.
      auto route = std::make_shared<Route>(Route{attempt.attach(link)});
      out.session->start(executor, [route, alive, to = link.get()](PeerLink::Event event) -> base::Task<void> {
        if (!event.message)
          if (auto self = alive.lock()) (*self)->forget(to);
        // A copy: the call may hand the link back (and the route forget it) while it runs.
        const PeerSession::Handler handler = route->handler;
        if (!handler) co_return;
        auto handled = handler(std::move(event));
        co_await handled;
      });
      lent_[link.get()] = Kept{.machine = attempt.machine, .session = out.session, .route = std::move(route)};
    } else {
      out.session->start(executor, attempt.attach(link));
    }
  }
  const std::shared_ptr<PeerSession>& session = out.session;
  if (!attempt.filed()) {
    out.step = Step::NotFiled;
    co_return out;
  }
  out.replyBy = std::min(attempt.deadline, services_.clock.steadyNow() + services_.openReply);
  std::optional<wire::WireHello> hello;
  if (reused) {
    // Kept only after its hello.
    hello = session->stored().hello;
  } else {
    auto greeting = session->greeting(out.replyBy);
    hello = co_await greeting;
    co_await executor;
    if (alive.expired()) {
      session->link().close();
      co_return Connected{};
    }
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
  std::optional<wire::WireNodeSettings> settings = reused ? session->stored().settings : std::nullopt;
  if (!settings) {
    const auto settingsBy = attempt.settingsBy == SettingsBy::FirstReply ? out.replyBy : attempt.deadline;
    auto asking = session->askSettings(std::min(settingsBy, services_.clock.steadyNow() + kSettingsWait));
    settings = co_await asking;
    co_await executor;
    if (alive.expired()) {
      session->link().close();
      co_return Connected{};
    }
  }
  if (settings && !settings->allowShells) out.step = Step::ShellsOff;
  co_return out;
}

bool PeerCaller::sound(const PeerSession& session) {
  const PeerSession::Received received = session.stored();
  return received.hello && !received.refusal && !received.closed;
}

void PeerCaller::release(const std::shared_ptr<PeerLink>& link) {
  if (!link) return;
  auto found = lent_.find(link.get());
  if (found == lent_.end()) {
    link->close();
    return;
  }
  Kept kept = std::move(found->second);
  lent_.erase(found);
  if (!sound(*kept.session)) {
    link->close();
    return;
  }
  kept.route->handler = nullptr;
  kept.since = services_.clock.steadyNow();
  std::vector<Kept>& waiting = kept_[kept.machine];
  waiting.push_back(std::move(kept));
  if (waiting.size() > kKeptPerMachine) {
    waiting.front().session->link().close();
    waiting.erase(waiting.begin());
  }
}

std::optional<PeerCaller::Kept> PeerCaller::takeKept(const std::string& machine) {
  expireKept();
  auto found = kept_.find(machine);
  if (found == kept_.end()) return std::nullopt;
  std::optional<Kept> taken;
  while (!taken && !found->second.empty()) {
    Kept kept = std::move(found->second.back());
    found->second.pop_back();
    if (sound(*kept.session)) {
      taken = std::move(kept);
    } else {
      kept.session->link().close();
    }
  }
  if (found->second.empty()) kept_.erase(found);
  return taken;
}

void PeerCaller::forget(const PeerLink* link) {
  lent_.erase(link);
  for (auto it = kept_.begin(); it != kept_.end();) {
    std::erase_if(it->second, [link](const Kept& kept) { return &kept.session->link() == link; });
    it = it->second.empty() ? kept_.erase(it) : std::next(it);
  }
}

void PeerCaller::expireKept() {
  const auto now = services_.clock.steadyNow();
  for (auto it = kept_.begin(); it != kept_.end();) {
    std::erase_if(it->second, [&](const Kept& kept) {
      if (now - kept.since < services_.keepIdle) return false;
      kept.session->link().close();
      return true;
    });
    it = it->second.empty() ? kept_.erase(it) : std::next(it);
  }
}

void PeerCaller::closeKept() {
  for (const auto& [machine, waiting] : kept_)
    for (const Kept& kept : waiting) kept.session->link().close();
  kept_.clear();
}

}  // namespace varnel::kit
