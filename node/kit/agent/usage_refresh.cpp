#include "node/kit/agent/usage_refresh.h"

#include "base/text/utf8.h"

namespace varnel::kit {

bool UsageRefresh::ask(double age, base::Date now) {
  std::optional<base::Date> latest = checkedAt;
  if (askedAt && (!latest || *askedAt > *latest)) latest = askedAt;
  if (age > 0 && latest && now.secondsSince(*latest) < age) return false;
  askedAt = now;
  return true;
}

std::vector<UsageRefresh::Ask> UsageRefresh::tick(base::Date now, const UsageTiming& timing,
                                                  Owners owners) {
  std::vector<Ask> asks;
  if (owners == Owners::Connected) {
    // A shown limit whose reset time has passed makes the shown values stale: refresh
    // once at once (the ask moves past the reset, so only once).
    const std::optional<base::Date> reset = plan().passedReset(now);
    const double age = reset && (!askedAt || *askedAt < *reset) ? 0 : timing.interval;
    if (ask(age, now)) asks.push_back({});
  }
  if (afterTurn && now.secondsSince(afterTurn->at) >= timing.settle &&
      ask(timing.afterTurn, now)) {
    asks.push_back({afterTurn->workspace});
    afterTurn.reset();
  }
  return asks;
}

void UsageRefresh::turnEnded(const base::Uuid& workspace, base::Date now) {
  afterTurn = AfterTurn{workspace, afterTurn ? afterTurn->at : now};
}

bool UsageRefresh::sawStatusLine(const std::optional<core::StatusLineInfo>& previous,
                                 const core::StatusLineInfo& next, base::Date now) {
  std::optional<core::LiveRateLimits> updated =
      core::LiveRateLimits::update(liveLimits, previous, next, now);
  if (updated == liveLimits) return false;
  liveLimits = std::move(updated);
  return true;
}

bool UsageRefresh::probed(const core::ClaudeProbe& probe,
                          const std::optional<base::Uuid>& workspace, base::Date now,
                          std::string_view timeZone) {
  if (workspace && !probe.slashCommands.empty()) commands[*workspace] = probe;
  std::optional<core::UsageReport> report = probe.usage(now, timeZone);
  if (!report) return false;
  usage = std::move(report);
  checkedAt = now;
  return true;
}

core::PlanUsage UsageRefresh::plan() const {
  return core::PlanUsage::combine(liveLimits, usage, checkedAt);
}

ProbeLane::Ticket ProbeLane::take() {
  std::lock_guard lock(mutex_);
  return next_++;
}

void ProbeLane::waitTurn(Ticket ticket) {
  std::unique_lock lock(mutex_);
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void ProbeLane::done(Ticket ticket) {
  {
    std::lock_guard lock(mutex_);
    if (serving_ == ticket) ++serving_;
  }
  turn_.notify_all();
}

std::optional<core::ClaudeProbe> runUsageProbe(
    platform::ProcessSpawner& spawner, ProbeLane& lane, ProbeLane::Ticket ticket,
    const std::string& claudePath, const std::string& folder,
    const std::optional<std::map<std::string, std::string>>& environment,
    const std::function<void(int)>& started) {
  lane.waitTurn(ticket);
  const std::vector<std::string> arguments(core::ClaudeProbe::kArguments.begin(),
                                           core::ClaudeProbe::kArguments.end());
  std::optional<platform::ClaudeCommand::Result> run = platform::ClaudeCommand::runNow(
      spawner, claudePath, arguments, folder, kUsageProbeTimeout, environment, std::nullopt,
      started);
  lane.done(ticket);
  if (!run) return std::nullopt;
  return core::ClaudeProbe::parse(base::text::decodeUtf8Lossy(run->output));
}

}  // namespace varnel::kit
