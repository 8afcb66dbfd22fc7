/*
 * Judges from periodic samples whether the control link is up, notices that the process was
 * frozen, and decides when to ask for a reconnect. run() paces the samples, and step() reads the
 * link, passes it to ControlWatch::observe and acts on the result. observe() keeps the history
 * between samples, so they must come in time order from one thread. The published state and the
 * stop flag are shared with other threads under mutex_, which is not held while callbacks run.
 */
#include "net/mesh/control_watch.h"

#include <algorithm>

#include "base/date.h"

namespace varnel::net {

namespace {

using Seconds = std::chrono::seconds;

std::int64_t wholeSeconds(base::Clock::Duration duration) {
  return std::chrono::duration_cast<Seconds>(duration).count();
}

const base::Clock& systemClock() {
  static const base::SystemClock clock;
  return clock;
}

}  // namespace

ControlInstant controlNow(const base::Clock& clock) { return {clock.wallNow(), clock.steadyNow()}; }

base::WireJSON controlStateJSON(const ControlState& state) {
  using base::WireJSON;
  WireJSON record = WireJSON::object();
  record.set("online", WireJSON::boolean(state.online));
  if (state.offlineFor != 0) record.set("offlineFor", WireJSON::integer(state.offlineFor));
  if (!state.resumedAt.empty()) record.set("resumedAt", WireJSON::string(state.resumedAt));
  if (state.slept != 0) record.set("slept", WireJSON::integer(state.slept));
  return record;
}

base::WireJSON controlEventRecord(const ControlState& state, std::string_view reason) {
  using base::WireJSON;
  WireJSON record = WireJSON::object();
  record.set("event", WireJSON::string("control"));
  record.set("online", WireJSON::boolean(state.online));
  if (state.offlineFor != 0) record.set("offlineFor", WireJSON::integer(state.offlineFor));
  // The state keeps the latest wake-up in later samples too, so the reason, not the state, decides
  // whether this event mentions it.
  if (reason == "resumed") {
    record.set("resumed", WireJSON::boolean(true));
    if (state.slept != 0) record.set("slept", WireJSON::integer(state.slept));
  }
  return record;
}

std::string spokenDuration(Seconds duration) {
  std::int64_t total = std::max<std::int64_t>(duration.count(), 0);
  // 3723 s gives 3723 / 3600 = 1 h, 62 % 60 = 2 min and 3 s. A negative duration reads as 0s.
  const std::int64_t hours = total / 3600;
  const std::int64_t minutes = total / 60 % 60;
  const std::int64_t seconds = total % 60;
  if (hours > 0) {
    return std::to_string(hours) + "h" + std::to_string(minutes) + "m" + std::to_string(seconds) +
           "s";
  }
  if (minutes > 0) return std::to_string(minutes) + "m" + std::to_string(seconds) + "s";
  return std::to_string(seconds) + "s";
}

ControlWatch::ControlWatch(ControlWatchSettings settings) : settings_(settings) {}

ControlWatch::Observation ControlWatch::observe(ControlInstant now, MeshHealth link) {
  const bool counted = link.messages >= 0;
  Observation seen;
  if (started_) {
    // A suspend may show on the wall clock alone, so the larger advance counts; a wall clock set
    // back is outweighed by the steady one.
    const auto elapsed =
        std::max(std::chrono::duration_cast<base::Clock::Duration>(now.wall - last_.wall),
                 now.mono - last_.mono);
    if (elapsed > settings_.interval + settings_.jump) {
      resumed_ = true;
      resumedAt_ = now;
      slept_ = elapsed;
      // An unchanged counter proves nothing after a freeze, so the link stays offline until the
      // count changes. A link without a counter (negative messages) is judged by inMapPoll.
      unheard_ = counted;
      offline_ = true;
      // The outage and the closed-poll time start over at the wake-up, so the time asleep is not
      // held against the link.
      offlineSince_ = now.mono;
      pollClosedSince_ = now.mono;
      seen.gap = elapsed;
    }
  }
  if (link.inMapPoll) {
    pollClosed_ = false;
  } else if (!pollClosed_) {
    pollClosed_ = true;
    pollClosedSince_ = now.mono;
  }
  if (counted) {
    if (!counted_) {
      // The first count is a baseline: it starts the quiet period but does not clear unheard_.
      counted_ = true;
      messages_ = link.messages;
      heardAt_ = now.mono;
    } else if (link.messages != messages_) {
      // Any change counts as an answer, also a lower number after the counter restarted.
      unheard_ = false;
      messages_ = link.messages;
      heardAt_ = now.mono;
    }
  }
  started_ = true;
  last_ = now;

  const bool online =
      link.inMapPoll && !unheard_ && (!counted || now.mono - heardAt_ <= settings_.quiet);
  if (online) {
    offline_ = false;
  } else if (!offline_) {
    offline_ = true;
    offlineSince_ = now.mono;
  }
  seen.state.online = online;
  if (resumed_) {
    seen.state.resumedAt =
        base::Date::fromSecondsSince1970(
            static_cast<double>(wholeSeconds(resumedAt_.wall.time_since_epoch())))
            .iso8601();
    seen.state.slept = wholeSeconds(slept_);
  }
  if (!online) {
    const auto down = now.mono - offlineSince_;
    seen.state.offlineFor = wholeSeconds(down);
    // With the defaults the limit drops from 150 s to 65 s for 600 s after a wake-up, and to zero
    // once the poll has been closed for 30 s, which makes an offline link stalled at once.
    base::Clock::Duration limit = settings_.stallAfter;
    if (resumed_ && now.mono - resumedAt_.mono < settings_.resumeWindow) {
      limit = std::min<base::Clock::Duration>(settings_.resumeGrace, settings_.stallAfter);
      if (pollClosed_ && now.mono - pollClosedSince_ >= settings_.pollGrace) limit = {};
    }
    seen.stalled = down >= limit;
  }
  return seen;
}

// clock_ and watch_ read options_, not the moved-from argument, so options_ must stay declared
// before them.
ControlWatcher::ControlWatcher(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : systemClock()),
      watch_(options_.settings) {}

ControlWatcher::Step ControlWatcher::step(ControlInstant now) {
  const MeshHealth link = options_.link ? options_.link() : MeshHealth{};
  const ControlWatch::Observation seen = watch_.observe(now, link);
  ControlState previous;
  bool wasReported = false;
  {
    // Held just for the swap: mutex_ is not recursive, and a callback may call current().
    std::lock_guard lock(mutex_);
    previous = state_;
    wasReported = reported_;
    state_ = seen.state;
    reported_ = true;
  }
  auto log = [&](const std::string& line) {
    if (options_.log) options_.log(line);
  };
  // A wake-up is reported even when online did not change, and takes the place of the change
  // report.
  if (seen.gap > base::Clock::Duration::zero()) {
    // Rounded for the log, while slept is cut: a 35.6 s gap logs 36s but reports 35.
    const auto rounded = std::chrono::round<Seconds>(seen.gap);
    log("잠에서 깨어났어요 (" + spokenDuration(rounded) + " 멈춰 있었어요). 제어 서버와 " +
        (seen.state.online ? "이어져 있어요" : "끊겨 있어요"));
    if (options_.onChange) options_.onChange(seen.state, "resumed");
  } else if (!wasReported || previous.online != seen.state.online) {
    if (options_.onChange) options_.onChange(seen.state, "");
  }
  if (seen.stalled && (!probed_ || now.mono - lastProbe_ >= options_.probeEvery)) {
    probed_ = true;
    lastProbe_ = now.mono;
    const std::string seconds = std::to_string(seen.state.offlineFor);
    if (options_.reachable && options_.reachable()) {
      return {"제어 서버와 " + seconds + "초째 끊겨 있는데 제어 서버는 답해요", true};
    }
    log("제어 서버와 " + seconds +
        "초째 끊겨 있는데 제어 서버에 닿지 않아요. 인터넷 연결을 기다려요");
  }
  return {};
}

std::optional<std::string> ControlWatcher::run() {
  const auto interval =
      std::chrono::duration_cast<base::Clock::Duration>(options_.settings.interval);
  auto next = clock_.steadyNow() + interval;
  (void)step(controlNow(clock_));
  for (;;) {
    {
      // The lock ends with this block because step() takes mutex_ itself.
      std::unique_lock lock(mutex_);
      while (!stopped_ && clock_.steadyNow() < next) clock_.waitUntil(wake_, lock, next);
      if (stopped_) return std::nullopt;
    }
    // A ticker's rhythm: the next tick is a whole interval on, skipping the ones missed.
    const auto now = clock_.steadyNow();
    while (next <= now) next += interval;
    const Step stepped = step(controlNow(clock_));
    if (stepped.restart && options_.selfHeal) {
      if (options_.log) options_.log(stepped.reason + ". 다시 붙어요");
      return std::string(kControlRestartText) + ": " + stepped.reason;
    }
  }
}

void ControlWatcher::stop() {
  {
    // Set under the mutex, so run() cannot miss it between its check and its wait.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

ControlState ControlWatcher::current() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace varnel::net
