/*
 * Turns each tick's observation into an ordered list of actions for the caller to carry out. Of
 * two timers, one for a node that is gone and one for a live but silent node, at most one runs at
 * a time, and an answer clears both. A spawn's outcome has to reach afterSpawn before the next
 * step, because a skipped start clears the wait that step has just restarted.
 */
#include "desktop/local_node/watchdog.h"

#include <algorithm>

namespace varnel::desktop {
namespace {

std::int64_t secondsSince(std::optional<base::Clock::SteadyTime> since,
                          base::Clock::SteadyTime now) {
  if (!since || now < *since) return 0;
  // The cast drops fractions, so 4.9 s counts as 4 and a 5 s wait is never cut short.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
}

WatchdogAction logLine(std::string text, bool nodeLog = false) {
  return WatchdogAction{WatchdogAction::Kind::Log, std::move(text), nodeLog, 0};
}

}  // namespace

std::string trayStatusText(const NodeProbe& probe, bool english) {
  const std::string port = std::to_string(probe.port);
  switch (probe.kind) {
    case ProbeKind::Ours:
      return english ? "Background service: running (port " + port + ")"
                     : "노드: 켜져 있어요 (포트 " + port + ")";
    case ProbeKind::Other:
      return english ? "Background service: port " + port + " is used by another Varnel Code"
                     : "노드: 포트 " + port + "을(를) 다른 노드가 써요";
    case ProbeKind::None:
      break;
  }
  return english ? "Background service: off (restarting soon)" : "노드: 꺼져 있어요 (곧 다시 켜요)";
}

bool Watchdog::wantsBusyCount(const NodeProbe& probe) const {
  // answerTicks holds the answering ticks before this one, so 0, 11 and 23 ask on the 1st, 12th
  // and 24th.
  return probe.kind == ProbeKind::Ours && (run_.answerTicks == 0 || (run_.answerTicks + 1) % 12 == 0);
}

std::vector<WatchdogAction> Watchdog::step(const WatchdogObservation& seen,
                                           base::Clock::SteadyTime now) {
  std::vector<WatchdogAction> actions;
  for (const ChildExit& exit : seen.exits) {
    actions.push_back(
        logLine("노드(PID " + std::to_string(exit.pid) + ")가 끝났어요 (" + exitText(exit) + ")",
                isFailedExit(exit)));
  }
  const std::pair<ProbeKind, std::uint16_t> shown{seen.probe.kind, seen.probe.port};
  if (shown_ != shown) {
    shown_ = shown;
    actions.push_back(
        {WatchdogAction::Kind::TrayText, trayStatusText(seen.probe, english_), false, 0});
  }
  if (seen.paused) {
    // Time spent paused counts towards no wait: if the pause ends, both waits begin at the first
    // tick that needs them.
    downSince_.reset();
    hungSince_.reset();
    return actions;
  }

  switch (seen.probe.kind) {
    case ProbeKind::None: {
      // Set ahead of the grace check, so an outage that fits inside the grace still ends in a
      // Reconnect.
      wasUnanswered_ = true;
      if (seen.lastStart && (now < *seen.lastStart || now - *seen.lastStart < limits_.startGrace)) {
        // The restart wait begins only after the grace: a start at 10 s with a streak of 1 spawns
        // again at 70 s, after 30 s of grace and 30 s of waiting.
        downSince_.reset();
        hungSince_.reset();
        break;
      }
      if (seen.nodeAlive) {
        downSince_.reset();
        if (!hungSince_) hungSince_ = now;
        const std::int64_t silence = secondsSince(hungSince_, now);
        if (silence < limits_.hang.count()) {
          if (!toldWaiting_) {
            toldWaiting_ = true;
            actions.push_back(logLine("노드 프로세스는 살아 있는데 답하지 않아요 (" +
                                      std::to_string(limits_.hang.count()) + "초까지 기다려요)"));
          }
        } else if (run_.busy && *run_.busy > 0) {
          // This is the last count taken while the node answered. A missing count is treated like
          // 0 and leads to the record.
          if (!toldBusy_) {
            toldBusy_ = true;
            actions.push_back(logLine("노드가 " + std::to_string(limits_.hang.count()) +
                                      "초 넘게 답하지 않지만 작업 중인 세션 " +
                                      std::to_string(*run_.busy) +
                                      "개가 있어 끄지 않고 기다려요"));
          }
        } else {
          // Restarting the timer makes a node that stays silent wait another full hang limit
          // before its next record, instead of getting one on every tick.
          hungSince_ = now;
          run_.busy.reset();
          actions.push_back({WatchdogAction::Kind::RecordHang, "", false, silence});
        }
        break;
      }
      hungSince_.reset();
      // The next node's first answer brings its own count.
      run_ = {};
      if (!downSince_) downSince_ = now;
      // Streaks 0 and 1 pick the first two delays; the cap keeps every longer streak on the third.
      const auto delay = limits_.restartDelays[std::min<std::uint64_t>(restartStreak_, 2)];
      if (secondsSince(downSince_, now) < delay.count()) break;
      // Raised before the outcome is known, so a start that fails lengthens the next wait too.
      ++restartStreak_;
      downSince_ = now;
      actions.push_back({WatchdogAction::Kind::Spawn, "", false, 0});
      break;
    }
    case ProbeKind::Other:
      hungSince_.reset();
      downSince_.reset();
      break;
    case ProbeKind::Ours: {
      hungSince_.reset();
      // Has to come before the increment below, or wantsBusyCount would answer differently from
      // when the caller asked it for this tick.
      if (wantsBusyCount(seen.probe)) run_.busy = seen.busy;
      ++run_.answerTicks;
      downSince_.reset();
      if (!run_.upSince) run_.upSince = now;
      // upSince survives silent spells of a live process, so the uptime runs from the first answer
      // of this run.
      if (secondsSince(run_.upSince, now) >= limits_.stayedUp.count()) restartStreak_ = 0;
      toldWaiting_ = toldBusy_ = false;
      if (wasUnanswered_) {
        wasUnanswered_ = false;
        actions.push_back({WatchdogAction::Kind::Reconnect, "", false, seen.probe.port});
      }
      break;
    }
  }
  return actions;
}

// After an error downSince_ stays at the attempt: a first start failing at 5 s is retried at 35 s.
// A skip clears it but keeps the raised streak, and only a real start adds to restartCount_.
std::vector<WatchdogAction> Watchdog::afterSpawn(const base::Result<SpawnOutcome>& outcome) {
  if (outcome.isError())
    return {logLine("노드가 꺼져 있어 다시 켜려 했지만 켜지 못했어요: " + outcome.error().text())};
  if (outcome.value() == SpawnOutcome::Skipped) {
    downSince_.reset();
    return {};
  }
  ++restartCount_;
  return {logLine("노드가 꺼져 있어 다시 켰어요 (" + std::to_string(restartCount_) +
                  "번째, 잇따라 " + std::to_string(restartStreak_) + "번째)")};
}

std::vector<WatchdogAction> Watchdog::afterHang(std::int64_t seconds, std::string_view result) {
  return {logLine("노드가 " + std::to_string(seconds) +
                      "초 동안 답하지 않아 기록을 남기고 다시 켜요: " + std::string(result),
                  true)};
}

}  // namespace varnel::desktop
