#pragma once
// UsageRefresh: when the node runs its usage probe (a one-shot run of the agent CLI with
// "/usage", whose output carries the plan usage and each workspace's slash commands),
// and what it keeps of the answers. ProbeLane runs the probes one at a time, in the
// order they were asked.
//
//   if (refresh.ask(age, now)) startProbe(workspace);          // on the node actor
//   for (const auto& ask : refresh.tick(now, timing)) startProbe(ask.workspace);
//   ...
//   auto probe = runUsageProbe(spawner, lane, lane.take(), claude, folder, env, started);
//   refresh.probed(*probe, workspace, now, timeZone);         // back on the actor
//
// Thread safety: UsageRefresh is a plain value owned by the node actor. ProbeLane is
// thread-safe: `take` on the actor, `runUsageProbe` on blocking-pool threads (it blocks
// its thread while earlier probes run, and while its own agent runs).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/date.h"
#include "base/uuid.h"
#include "node/core/launch/usage_probe.h"
#include "platform/process/claude_command.h"

namespace varnel::kit {

struct UsageTiming {
  double interval = 300;   // the periodic refresh
  double settle = 5;       // wait after a turn ends
  double afterTurn = 60;   // a refresh after a turn only when none in this long
  bool operator==(const UsageTiming&) const = default;
};

struct UsageRefresh {
  std::optional<core::UsageReport> usage;
  std::optional<base::Date> checkedAt;  // when `usage` was last set
  std::optional<base::Date> askedAt;    // when a probe was last asked for
  std::optional<core::LiveRateLimits> liveLimits;
  struct AfterTurn {
    base::Uuid workspace;
    base::Date at;
    bool operator==(const AfterTurn&) const = default;
  };
  std::optional<AfterTurn> afterTurn;
  std::map<base::Uuid, core::ClaudeProbe> commands;  // per workspace, the last listing

  // Asks for a probe unless one was asked for or answered less than `age` seconds ago
  // (age 0 always asks). True when asked; then `askedAt` is now.
  bool ask(double age, base::Date now);

  // The probes this tick asks for: the periodic one (at once after a shown limit has
  // reset), and the one after a turn once it settled (the turn is kept and tried again
  // next tick while a recent ask holds it back). Nothing means no workspace: the first
  // workspace, else the home folder.
  struct Ask {
    std::optional<base::Uuid> workspace;
    bool operator==(const Ask&) const = default;
  };
  // The periodic one only while an owner client is connected (someone may look at the
  // usage); the one after a turn whoever is connected.
  enum class Owners { Connected, None };
  std::vector<Ask> tick(base::Date now, const UsageTiming& timing,
                        Owners owners = Owners::Connected);

  // A main-agent turn of a session in `workspace` ended: its refresh is due once settled.
  // A second end before that refresh ran keeps the first time.
  void turnEnded(const base::Uuid& workspace, base::Date now);
  // A status line came: its rate limits become the live ones when they differ from the
  // session's previous line. True when the live limits changed.
  bool sawStatusLine(const std::optional<core::StatusLineInfo>& previous,
                     const core::StatusLineInfo& next, base::Date now);

  // Keeps a probe's answers: the workspace's commands when it listed any, and the usage
  // (its structured limits, else its "/usage" text). True when the usage was updated.
  bool probed(const core::ClaudeProbe& probe, const std::optional<base::Uuid>& workspace,
              base::Date now, std::string_view timeZone);

  // What clients are shown: the live limits and the last report combined.
  core::PlanUsage plan() const;

  bool operator==(const UsageRefresh&) const = default;
};

// Probes one after another, in the order their tickets were taken.
class ProbeLane {
 public:
  using Ticket = std::uint64_t;
  // Taken when the probe is asked for (on the actor), fixing its place in the line.
  Ticket take();
  // Blocks until every earlier ticket is done.
  void waitTurn(Ticket ticket);
  // The ticket's probe is over (also when it failed): the next one may run.
  void done(Ticket ticket);

 private:
  std::mutex mutex_;  // guards the counters
  std::condition_variable turn_;
  Ticket next_ = 0;
  Ticket serving_ = 0;
};

inline constexpr double kUsageProbeTimeout = 45;

// Waits for the ticket's turn, runs the agent once with the probe's arguments in
// `folder` (45 s at most) and reads its output. Nothing when the agent could not be
// run. `started` gets the child's pid (the node notes it among its own processes).
// Blocks its thread.
std::optional<core::ClaudeProbe> runUsageProbe(
    platform::ProcessSpawner& spawner, ProbeLane& lane, ProbeLane::Ticket ticket,
    const std::string& claudePath, const std::string& folder,
    const std::optional<std::map<std::string, std::string>>& environment,
    const std::function<void(int)>& started = {});

}  // namespace varnel::kit
