/*
 * Decides when a session is restarted for a Claude Code update and judges whether that restart
 * took. The caller asks next() repeatedly; when it answers Restart, begin() opens an attempt with
 * the key, and next() then answers Confirm until confirm() closes it as confirmed, retrying or
 * given up. The failure count, the retry time and the last settled key carry over between these
 * calls and steer the following next(). The version check at the end stands apart: it paces the
 * lookups and reads the version from program output.
 */
#include "node/kit/books/update_restart_watch.h"

#include <cmath>

namespace varnel::kit {

namespace {

base::Date later(base::Date date, double seconds) {
  return base::Date::fromSecondsSince1970(date.secondsSince1970() + seconds);
}

}  // namespace

UpdateStep UpdateRestartWatch::next(const UpdateFacts& facts, base::Date now,
                                    const ClaudeUpdateTiming& timing) {
  using Action = UpdateStep::Action;
  // The agent in WSL is the Linux program: the Windows version says nothing about it.
  if (facts.inWSL) return {};
  // An open attempt comes before every other fact, so no second restart can start until confirm()
  // has closed this one.
  if (attempt) return {.action = Action::Confirm, .key = attempt->key};
  UpdateStep step{.noticeShown = facts.noticeShown};
  // A failed attempt whose agent has ended is retried with the key that failed, once
  // its delay passed and nobody types.
  if (failures >= 1 && failedKey && facts.exited) {
    const bool delayOver = !retryAt || now >= *retryAt;
    // A session with no recorded keystroke counts as quiet.
    const bool quiet =
        !facts.lastKeystroke || now.secondsSince(*facts.lastKeystroke) >= timing.quiet;
    step.action = delayOver && quiet ? Action::Restart : Action::Wait;
    if (step.action == Action::Restart) step.key = failedKey;
    // Returns before the blocker and the idle time are looked at: those hold only for an agent
    // that is still running.
    return step;
  }
  const std::optional<std::string> key = core::ClaudeUpdate::pendingKey(
      facts.runningVersion, facts.installedVersion, facts.noticeShown);
  // `applied` also holds a key that was given up, so that update is not tried again until the
  // pending key differs.
  if (!key || key == applied) {
    idleSince.reset();
    return step;
  }
  step.action = Action::Wait;
  // begin() cleared idleSince and this return leaves it unset, so idle time counts only after the
  // delay: with a delay of 60 s and an idle time of 30 s, the restart comes 90 s after the failure
  // at the earliest.
  if (retryAt && now < *retryAt) return step;
  if (facts.blocker && facts.blocker()) {
    idleSince.reset();
    return step;
  }
  if (!idleSince) idleSince = now;
  if (now.secondsSince(*idleSince) >= timing.idle) {
    step.action = Action::Restart;
    step.key = key;
  }
  return step;
}

void UpdateRestartWatch::begin(const std::string& key, base::Date now) {
  idleSince.reset();
  attempt = Attempt{key, now};
}

UpdateRestartWatch::Judged UpdateRestartWatch::confirm(const RestartOutcome& outcome,
                                                       base::Date now,
                                                       const ClaudeUpdateTiming& timing,
                                                       const std::string& noteId,
                                                       const std::optional<std::string>& lastUser) {
  using Result = Judged::Result;
  if (!attempt) return {};
  const std::string key = attempt->key;
  if (outcome.hasStatusLine && !outcome.exited && !outcome.launchError) {
    attempt.reset();
    applied = key;
    failures = 0;
    retryAt.reset();
    failedKey.reset();
    note = Note{noteId, lastUser};
    return {.result = Result::Confirmed, .key = key};
  }
  // An exit or a launch error fails the attempt at once; only a running agent without a status
  // line gets the full confirm time.
  if (!outcome.exited && !outcome.launchError &&
      now.secondsSince(attempt->at) < timing.confirm) {
    return {.result = Result::Waiting, .key = key};
  }
  attempt.reset();
  ++failures;
  // With attempts = 3, the first and second failures answer Retrying and the third GaveUp,
  // reporting 3.
  if (failures >= timing.attempts) {
    const std::int64_t count = failures;
    applied = key;
    retryAt.reset();
    failedKey.reset();
    // A later update of this session starts with a clean count, or it would be given
    // up after its first failed attempt.
    failures = 0;
    return {.result = Result::GaveUp, .failures = count, .key = key};
  }
  const double delay = core::ClaudeUpdate::backoff(failures, timing.backoff);
  retryAt = later(now, delay);
  failedKey = key;
  return {.result = Result::Retrying, .delay = delay, .failures = failures, .key = key};
}

// The note falls for good at the first differing last user text; a later return to the old text
// does not bring it back.
bool UpdateRestartWatch::noteStands(const std::optional<std::string>& lastUser) {
  if (!note) return false;
  if (note->lastUser == lastUser) return true;
  note.reset();
  return false;
}

namespace UpdateTexts {

std::string restarting(const std::optional<std::string>& title, const std::string& session) {
  return "Claude Code 업데이트를 적용하려고 쉬는 세션을 다시 켰어요 (" +
         (title ? *title + ", " : std::string()) + session + ")";
}

std::string confirmed(const std::string& session, const std::string& versionOrKey) {
  return "Claude Code를 새 버전으로 다시 켰어요 (" + session + ", " + versionOrKey + ")";
}

std::string retrying(double delay, const std::string& session) {
  return "Claude Code 업데이트를 적용하려고 다시 켰지만 준비되지 않았어요. " +
         std::to_string(static_cast<long long>(std::floor(delay))) + "초 뒤에 다시 해 봐요 (" +
         session + ")";
}

std::string gaveUp(std::int64_t failures, const std::string& session) {
  return "Claude Code 업데이트를 적용하려고 다시 켰지만 " + std::to_string(failures) +
         "번 모두 준비되지 않아 그만둬요 (" + session + ")";
}

std::string versionChanged(const std::optional<std::string>& before, const std::string& now) {
  return "설치된 Claude Code 버전이 바뀌었어요: " + before.value_or("?") + " → " + now;
}

}  // namespace UpdateTexts

bool ClaudeVersionCheck::isDue(base::Date now, bool anyNotice,
                               const ClaudeUpdateTiming& timing) const {
  if (!checkedAt) return true;
  return now.secondsSince(*checkedAt) >= (anyNotice ? timing.recheck : timing.periodicRecheck);
}

bool ClaudeVersionCheck::begin(base::Date now) {
  if (checking) return false;
  // Stamped at the start, so a lookup that yields nothing also waits out the interval before
  // isDue() holds again.
  checkedAt = now;
  checking = true;
  return true;
}

// Must follow every begin() that returned true, also with an empty answer, or `checking` stays set
// and later begin() calls are refused. An empty answer keeps the known version.
std::optional<std::string> ClaudeVersionCheck::finish(const std::optional<std::string>& answer) {
  checking = false;
  if (!answer || answer == version) return std::nullopt;
  std::string line = UpdateTexts::versionChanged(version, *answer);
  version = answer;
  return line;
}

// Takes the first line that is not empty: "\r\n1.2.3\r\nx" gives "1.2.3". An escape character in
// that line rejects the whole output, with no look at later lines.
std::optional<std::string> ClaudeVersionCheck::parse(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    // A CR LF pair ends a line as one.
    if (end < output.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      if (line.find('\x1b') != std::string_view::npos) return std::nullopt;
      return std::string(line);
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace varnel::kit
