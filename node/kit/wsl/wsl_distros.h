#pragma once
// WSLDistros: what the node knows about the PC's WSL distributions, learned by running
// wsl.exe (through `run`) and cached: the running list (10 s), each distribution's facts
// (for the node's life; a failure is not retried for 30 s) and the agent CLI found in
// one. Every query may block for up to a minute: call from the blocking pool, never an
// actor. Every decision about the caches uses the caller's `now`.
//
//   WSLDistros wsl(run, std::nullopt, std::nullopt);
//   auto infos = wsl.runningInfos(clock.steadyNow());
//
// On this platform there is no wsl.exe: `system` builds the object without a runner, so
// every query fails (the running list is empty, no facts, no agent).
//
// Thread safety: thread-safe. `lock_` guards the caches and is never held while wsl.exe
// runs, so two callers may run the same query at once (the later store wins).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "node/core/launch/wsl_output.h"

namespace varnel::kit {

class WSLDistros {
 public:
  using Time = base::Clock::SteadyTime;
  using Environment = std::map<std::string, std::string>;
  struct Output {
    std::int32_t status = 0;
    std::string bytes;
  };
  // Runs wsl.exe with the arguments for at most `timeoutSeconds`; nothing when it could
  // not be started.
  using Run = std::function<std::optional<Output>(const std::vector<std::string>& arguments,
                                                  double timeoutSeconds)>;

  // Overrides from VARNEL_WSL_CLAUDE_CONFIG_DIR and VARNEL_WSL_CLAUDE; no runner here.
  static std::unique_ptr<WSLDistros> system(const Environment& environment);
  // The wsl.exe path under SystemRoot (any letter case), else under C:\Windows.
  static std::string executable(const Environment& environment);

  WSLDistros(Run run, std::optional<std::string> claudeHomeOverride,
             std::optional<std::string> claudeOverride);

  // The learned facts of a distribution; never runs wsl.exe.
  std::optional<core::WSLDistroInfo> cached(std::string_view name) const;
  // The names of the last running list, or nothing when none was taken yet.
  std::optional<std::vector<std::string>> listed() const;

  std::vector<std::string> running(Time now);
  std::vector<core::WSLDistroInfo> runningInfos(Time now);
  std::optional<core::WSLDistroInfo> info(std::string_view name, Time now);
  std::optional<core::WSLClaude> findClaude(Time now);

  // Runs wsl.exe; nothing without a runner or when it could not start.
  std::optional<Output> runQuery(const std::vector<std::string>& arguments,
                                 double timeoutSeconds) const;
  const Run& runner() const { return run_; }
  const std::optional<std::string>& claudeHomeOverride() const { return claudeHomeOverride_; }
  const std::optional<std::string>& claudeOverride() const { return claudeOverride_; }

 private:
  std::optional<core::WSLDistroInfo> learn(const std::string& name, Time now);

  const Run run_;
  const std::optional<std::string> claudeHomeOverride_;
  const std::optional<std::string> claudeOverride_;
  mutable std::mutex lock_;
  struct Listed {
    Time at;
    std::vector<std::string> names;
  };
  std::optional<Listed> listed_;
  std::map<std::string, core::WSLDistroInfo, std::less<>> infos_;
  std::map<std::string, Time, std::less<>> failed_;
};

}  // namespace varnel::kit
