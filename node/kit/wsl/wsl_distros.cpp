/*
 * Answers come from argument lists passed to the runner, whose bytes core::WSLOutput parses into
 * names, facts and the found agent. Names flow from running() into learn(), which runningInfos()
 * calls directly and findClaude() reaches through info(). The running list, the facts by name and
 * the failure times by name share one lock, taken once to look and again to store. No runner, a
 * failed start and a nonzero exit status all take the same failure path.
 */
#include "node/kit/wsl/wsl_distros.h"

#include <algorithm>

#include "base/text/case_mapping.h"
#include "base/text/shell_quote.h"
#include "node/core/launch/wsl_launch.h"
#include "node/core/launch/wsl_path.h"

namespace varnel::kit {

namespace {

// Both limits are compared with a strict "less than": a list taken at second 100 still answers at
// 109.9, and at 110 the query runs again.
constexpr auto kListFresh = std::chrono::seconds(10);
constexpr auto kFailureQuiet = std::chrono::seconds(30);

// Matches the key's exact letter case, unlike executable(). A variable that is set but empty still
// comes back as a value, so it counts as an override.
std::optional<std::string> distrosExact(const WSLDistros::Environment& environment,
                                        const std::string& key) {
  auto found = environment.find(key);
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

bool distrosCounts(const std::optional<WSLDistros::Output>& output) {
  return output && output->status == 0;
}

}  // namespace

std::unique_ptr<WSLDistros> WSLDistros::system(const Environment& environment) {
  return std::make_unique<WSLDistros>(Run(),
                                      distrosExact(environment, "VARNEL_WSL_CLAUDE_CONFIG_DIR"),
                                      distrosExact(environment, "VARNEL_WSL_CLAUDE"));
}

std::string WSLDistros::executable(const Environment& environment) {
  // The map compares keys by case, so a scan finds "SystemRoot" in whatever spelling the
  // environment uses. With "D:\Win" the result is "D:\Win\System32\wsl.exe".
  for (const auto& [key, value] : environment)
    if (base::text::asciiLowercased(key) == "systemroot") return value + "\\System32\\wsl.exe";
  return "C:\\Windows\\System32\\wsl.exe";
}

WSLDistros::WSLDistros(Run run, std::optional<std::string> claudeHomeOverride,
                       std::optional<std::string> claudeOverride)
    : run_(std::move(run)),
      claudeHomeOverride_(std::move(claudeHomeOverride)),
      claudeOverride_(std::move(claudeOverride)) {}

std::optional<WSLDistros::Output> WSLDistros::runQuery(const std::vector<std::string>& arguments,
                                                       double timeoutSeconds) const {
  // Calling an empty std::function throws std::bad_function_call; this check turns a missing
  // runner into an ordinary failed query.
  if (!run_) return std::nullopt;
  return run_(arguments, timeoutSeconds);
}

std::optional<core::WSLDistroInfo> WSLDistros::cached(std::string_view name) const {
  std::lock_guard guard(lock_);
  auto found = infos_.find(name);
  if (found == infos_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::vector<std::string>> WSLDistros::listed() const {
  std::lock_guard guard(lock_);
  // A failed listing is stored as an empty list, so nothing here means that running() has not yet
  // stored a result, not that nothing runs.
  if (!listed_) return std::nullopt;
  return listed_->names;
}

std::vector<std::string> WSLDistros::running(Time now) {
  {
    std::lock_guard guard(lock_);
    if (listed_ && now - listed_->at < kListFresh) return listed_->names;
  }
  auto output = runQuery({"-l", "--running", "-q"}, 10);
  // A failure is cached like an answer.
  std::vector<std::string> names =
      distrosCounts(output) ? core::WSLOutput::distros(output->bytes) : std::vector<std::string>{};
  std::lock_guard guard(lock_);
  // The age counts from the caller's `now`, not from the end of the query: a listing that took 4 s
  // is reused for only about 6 s more.
  listed_ = Listed{now, names};
  return names;
}

std::optional<core::WSLDistroInfo> WSLDistros::info(std::string_view name, Time now) {
  // The name becomes a wsl.exe argument, so a malformed one is refused before any cache or run and
  // leaves no entry in failed_.
  if (!core::WSLPath::isDistroName(name)) return std::nullopt;
  return learn(std::string(name), now);
}

std::optional<core::WSLDistroInfo> WSLDistros::learn(const std::string& name, Time now) {
  {
    std::lock_guard guard(lock_);
    // Facts are looked up before failures. Entries in failed_ are never erased, so an old failure
    // must not hide facts learned by a later attempt.
    if (auto known = infos_.find(name); known != infos_.end()) return known->second;
    if (auto failed = failed_.find(name);
        failed != failed_.end() && now - failed->second < kFailureQuiet)
      return std::nullopt;
  }
  auto output = runQuery(
      {"-d", name, "--exec", "/bin/sh", "-c", std::string(core::WSLScripts::info())}, 20);
  std::optional<core::WSLDistroInfo> info;
  if (distrosCounts(output)) info = core::WSLOutput::info(name, output->bytes, claudeHomeOverride_);
  std::lock_guard guard(lock_);
  if (info) {
    infos_[name] = *info;
  } else {
    failed_[name] = now;
  }
  return info;
}

std::vector<core::WSLDistroInfo> WSLDistros::runningInfos(Time now) {
  std::vector<core::WSLDistroInfo> out;
  for (const std::string& name : running(now)) {
    // learn() does not check names itself; info() does that for its callers, and this loop must do
    // the same.
    if (!core::WSLPath::isDistroName(name)) continue;
    if (auto info = learn(name, now)) out.push_back(std::move(*info));
  }
  return out;
}

std::optional<core::WSLClaude> WSLDistros::findClaude(Time now) {
  std::vector<std::string> names;
  // This listing also covers stopped distributions, so the default one is searched first even when
  // the running list lacks it.
  auto listing = runQuery({"-l", "-v"}, 10);
  if (distrosCounts(listing))
    if (auto first = core::WSLOutput::defaultDistro(listing->bytes)) names.push_back(*first);
  for (const std::string& name : running(now))
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);

  // The override is quoted to stay a single shell word inside the find script, even with spaces in
  // it; the built-in candidates go in as they are.
  const std::string candidates = claudeOverride_
                                     ? base::text::shellQuoted(*claudeOverride_)
                                     : std::string(core::WSLLaunch::kClaudeCandidates);
  for (const std::string& name : names) {
    if (base::text::asciiLowercased(name).starts_with("docker-desktop")) continue;
    auto facts = info(name, now);
    if (!facts) continue;
    // The login and interactive flags make the shell read the user's startup files, which often
    // extend PATH. The search result is not cached, so each findClaude() call searches again.
    auto output = runQuery({"-d", name, "--exec", core::WSLLaunch::loginShell(facts->shell),
                            "-lic", core::WSLScripts::find(candidates)},
                           60);
    if (!distrosCounts(output)) continue;
    if (auto found = core::WSLOutput::claude(name, output->bytes)) return found;
  }
  return std::nullopt;
}

}  // namespace varnel::kit
