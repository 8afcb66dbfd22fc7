#include "node/kit/net/join_watchdog.h"

#include <algorithm>

namespace varnel::kit {

namespace {

std::int64_t wholeSeconds(base::Clock::WallTime from, base::Clock::WallTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

JoinWatchdog::Seconds JoinWatchdog::restartPause(std::int64_t restarts) {
  if (restarts <= 0) return Seconds(0);
  // 120 * 2^3 = 960 is past the cap already: larger counts never shift further.
  const std::int64_t doublings = std::min<std::int64_t>(restarts - 1, 3);
  return Seconds(std::min<std::int64_t>(120 * (std::int64_t{1} << doublings), 900));
}

JoinWatchdog::Verdict JoinWatchdog::observe(const Reading& reading, Time now) {
  // A gap longer than the poll period by more than 30 s: the PC slept in between.
  if (last_ && (now - *last_) - interval > Seconds(30)) {
    resumedAt_ = now;
    silentSince_.reset();
  }
  last_ = now;
  std::string reason;
  if (!reading.answered) {
    if (!silentSince_) silentSince_ = now;
    const std::int64_t silent = wholeSeconds(*silentSince_, now);
    if (now - *silentSince_ < Seconds(60)) return {};
    reason = "기기 네트워크 도우미가 " + std::to_string(silent) + "초째 답하지 않아요";
  } else {
    silentSince_.reset();
    if (!reading.control) return {};
    const Control& control = *reading.control;
    if (control.online) {
      resumedAt_.reset();
      restarts_ = 0;
      lastRestart_.reset();
      return {};
    }
    if (control.offlineFor && *control.offlineFor >= 240) {
      reason = "기기 네트워크 도우미가 제어 서버와 " + std::to_string(*control.offlineFor) +
               "초째 끊겨 있어요";
    } else {
      if (!resumedAt_ || now - *resumedAt_ < Seconds(90)) return {};
      reason = "잠에서 깨어난 뒤 " + std::to_string(wholeSeconds(*resumedAt_, now)) +
               "초 동안 제어 서버에 다시 붙지 못했어요";
    }
  }
  if (lastRestart_ && now - *lastRestart_ < restartPause(restarts_)) return {};
  return {.restart = true, .reason = std::move(reason), .needsControl = reading.answered};
}

void JoinWatchdog::noteRestart(Time now) {
  if (restarts_ < INT64_MAX) ++restarts_;
  lastRestart_ = now;
}

void JoinWatchdog::noteReady(Time now) {
  last_ = now;
  silentSince_.reset();
  resumedAt_.reset();
}

}  // namespace varnel::kit
