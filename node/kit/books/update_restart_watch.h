#pragma once
// UpdateRestartWatch: one hosted session's progress through an agent CLI update. The
// agent updates itself on disk while sessions keep running the version they started
// with; with the setting autoApplyClaudeUpdates on, a session whose agent runs an older
// version is restarted once it has been free of blockers for `idle` seconds, confirmed
// by its first status line within `confirm` seconds, retried after growing delays, and
// given up after `attempts` failures. A confirmed restart leaves a note in the chat until
// the user writes again.
//
//   switch (watch.next(facts, now, timing).action) {
//     case UpdateStep::Action::Restart: watch.begin(key, now); startClaude(...); break;
//     case UpdateStep::Action::Confirm: watch.confirm(outcome, now, timing, ...); break;
//     ...
//   }
//
// The node answers the questions (versions, notice on screen, blockers) and starts the
// agent; this value only decides and remembers.
//
// Thread safety: a plain value, owned by its session host on the node actor.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/date.h"
#include "node/core/agent/claude_update.h"

namespace varnel::kit {

struct ClaudeUpdateTiming {
  double idle = 60;              // blocker-free time before a restart
  double quiet = 60;             // keystroke-free time that counts as not typing
  double recheck = 120;          // version probes while a session shows the update notice
  double periodicRecheck = 3600; // version probes otherwise
  double confirm = 45;           // time for the new agent's first status line
  double backoff = 300;          // base of the retry delay
  std::int64_t attempts = 3;     // failures before giving up
  bool operator==(const ClaudeUpdateTiming&) const = default;
};

// What the node knows of one session on one tick.
struct UpdateFacts {
  bool inWSL = false;         // its workspace folder lies in a WSL distribution
  bool noticeShown = false;   // its screen shows the CLI's update notice
  bool exited = false;        // its phase is exited
  std::optional<std::string> runningVersion;    // status line, else its session record
  std::optional<std::string> installedVersion;  // the node's claudeVersion
  std::optional<base::Date> lastKeystroke;      // the terminal's last keystroke
  // Asked only for a session that is otherwise ready to restart (it reads the screen).
  std::function<std::optional<core::ClaudeUpdate::Blocker>()> blocker;
};

struct UpdateStep {
  enum class Action {
    Skip,     // WSL session, or nothing to do
    Confirm,  // a restart is under way: judge it
    Restart,  // restart now with `key`
    Wait,     // pending, not yet
  };
  Action action = Action::Skip;
  std::optional<std::string> key;
  bool noticeShown = false;  // feeds the node's choice of probe interval
  bool operator==(const UpdateStep&) const = default;
};

// How a restarted agent looks when its restart is judged.
struct RestartOutcome {
  bool hasStatusLine = false;
  bool exited = false;
  bool launchError = false;
};

struct UpdateRestartWatch {
  struct Attempt {
    std::string key;
    base::Date at;
    bool operator==(const Attempt&) const = default;
  };
  struct Note {
    std::string id;                       // "update-" + a lower-case UUID
    std::optional<std::string> lastUser;  // the chat's last user item when confirmed
    bool operator==(const Note&) const = default;
  };

  std::optional<base::Date> idleSince;
  std::optional<std::string> applied;
  std::optional<Attempt> attempt;
  std::int64_t failures = 0;
  std::optional<base::Date> retryAt;
  std::optional<std::string> failedKey;
  std::optional<Note> note;

  // The judgement of one tick, with `idleSince` kept as it goes. The caller then runs
  // the action (begin + start the agent, or confirm).
  UpdateStep next(const UpdateFacts& facts, base::Date now, const ClaudeUpdateTiming& timing);
  // Updates are off (or the agent not set up): idle time does not accumulate.
  void pause() { idleSince.reset(); }
  // A restart with `key` starts now.
  void begin(const std::string& key, base::Date now);

  struct Judged {
    enum class Result { NotRestarting, Waiting, Confirmed, Retrying, GaveUp };
    Result result = Result::NotRestarting;
    double delay = 0;            // Retrying: seconds before the next attempt
    std::int64_t failures = 0;   // Retrying, GaveUp: failed attempts so far
    std::string key;             // the update judged
    bool operator==(const Judged&) const = default;
  };
  // Judges the attempt under way. On success the note is set with `noteId` and the
  // chat's last user item.
  Judged confirm(const RestartOutcome& outcome, base::Date now, const ClaudeUpdateTiming& timing,
                 const std::string& noteId, const std::optional<std::string>& lastUser);
  // Whether the chat note still stands, given the id of the chat's last user item; once
  // the user wrote (or the item left the chat) the note is dropped for good.
  bool noteStands(const std::optional<std::string>& lastUser);

  bool operator==(const UpdateRestartWatch&) const = default;
};

namespace UpdateTexts {
// "Claude Code 업데이트를 적용하려고 쉬는 세션을 다시 켰어요 (<title>, <session>)"
std::string restarting(const std::optional<std::string>& title, const std::string& session);
// "Claude Code를 새 버전으로 다시 켰어요 (<session>, <version or key>)"
std::string confirmed(const std::string& session, const std::string& versionOrKey);
std::string retrying(double delay, const std::string& session);
std::string gaveUp(std::int64_t failures, const std::string& session);
// "설치된 Claude Code 버전이 바뀌었어요: <old or ?> → <new>"
std::string versionChanged(const std::optional<std::string>& before, const std::string& now);
// The note's label.
inline constexpr std::string_view kNote = "Claude Code를 새 버전으로 다시 켰어요";
}  // namespace UpdateTexts

// The installed-version check of the node: at most one probe at a time, every
// `recheck` seconds while a session shows the update notice, else every
// `periodicRecheck`.
struct ClaudeVersionCheck {
  std::optional<std::string> version;
  std::optional<base::Date> checkedAt;
  bool checking = false;

  // Whether the periodic probe is due (the node also needs a hosted session).
  bool isDue(base::Date now, bool anyNotice, const ClaudeUpdateTiming& timing) const;
  // Whether a probe may start now (none running); marks it started.
  bool begin(base::Date now);
  // The probe's answer; the log line when the version changed (then taken).
  std::optional<std::string> finish(const std::optional<std::string>& answer);

  // The first non-empty line of `--version` output, untrimmed; nothing when there is
  // none or it holds an ESC (a terminal sequence, not a version).
  static std::optional<std::string> parse(std::string_view output);
};

}  // namespace varnel::kit
