#include "node/kit/hooks/hook_lanes.h"

#include <array>
#include <string_view>

namespace varnel::kit {

namespace {

bool isStatusLine(const core::RoutedMessage& message) {
  return message.payload.is<core::RoutedMessage::Payload::StatusLine>();
}

const base::WireJSON& statusValue(const core::RoutedMessage& message) {
  return message.payload.as<core::RoutedMessage::Payload::StatusLine>()->value;
}

}  // namespace

std::shared_ptr<HookLanes> HookLanes::create(base::Executor& executor, Handler handler) {
  return std::shared_ptr<HookLanes>(new HookLanes(executor, std::move(handler)));
}

HookLanes::HookLanes(base::Executor& executor, Handler handler)
    : executor_(executor), handler_(std::move(handler)) {}

bool HookLanes::sameStatusKey(const base::WireJSON& a, const base::WireJSON& b) {
  static constexpr std::array<std::string_view, 3> keys{"session_name", "transcript_path",
                                                        "rate_limits"};
  for (std::string_view key : keys) {
    const base::WireJSON* left = a[key];
    const base::WireJSON* right = b[key];
    if ((left == nullptr) != (right == nullptr)) return false;
    if (left && !(*left == *right)) return false;
  }
  return true;
}

void HookLanes::push(core::RoutedMessage message, std::shared_ptr<http::HTTPConnection> held,
                     Done done) {
  const base::Uuid route = message.routeID;
  bool idle = false;
  {
    std::lock_guard guard(lock_);
    auto [lane, inserted] = queues_.try_emplace(route);
    idle = inserted;
    lane->second.push_back(Work{std::move(message), std::move(held), std::move(done)});
  }
  if (!idle) return;  // the lane's drain reaches the new work in turn
  base::Job drain = [weak = weak_from_this(), route] {
    if (auto lanes = weak.lock()) lanes->drainOne(route);
  };
  // An idle node handles the message on this thread: the agent's answer, given from `done`,
  // then waits for no switch to the node's thread and back.
  if (!executor_.runHereIfIdle(drain)) executor_.post(std::move(drain));
}

std::size_t HookLanes::laneCount() const {
  std::lock_guard guard(lock_);
  return queues_.size();
}

std::optional<HookLanes::Work> HookLanes::next(const base::Uuid& route,
                                               std::vector<Done>& dropped) {
  std::lock_guard guard(lock_);
  const auto lane = queues_.find(route);
  if (lane == queues_.end()) return std::nullopt;
  std::deque<Work>& list = lane->second;
  if (list.empty()) {
    queues_.erase(lane);
    return std::nullopt;
  }
  Work taken = std::move(list.front());
  list.pop_front();
  while (isStatusLine(taken.message)) {
    // The first status line still queued (hooks before it are passed over, not taken).
    const auto later = std::find_if(list.begin(), list.end(),
                                    [](const Work& w) { return isStatusLine(w.message); });
    if (later == list.end()) break;
    if (!sameStatusKey(statusValue(taken.message), statusValue(later->message))) break;
    if (taken.done) dropped.push_back(std::move(taken.done));
    taken = std::move(list.front());
    list.pop_front();
  }
  return taken;
}

// One work per job, so that the lanes of other sessions and the actor's other work get
// their turn between two messages of a busy lane.
void HookLanes::drainOne(const base::Uuid& route) {
  std::vector<Done> dropped;
  std::optional<Work> work = next(route, dropped);
  for (Done& done : dropped) done();
  if (!work) return;  // the lane is gone; the next push starts a new drain
  handler_(std::move(work->message), std::move(work->held));
  if (work->done) work->done();
  if (closeIfEmpty(route)) return;
  executor_.post([weak = weak_from_this(), route] {
    if (auto lanes = weak.lock()) lanes->drainOne(route);
  });
}

// The lane's next look, taken at once: a lane left empty (the usual case, one message at a
// time) ends here rather than in one more job.
bool HookLanes::closeIfEmpty(const base::Uuid& route) {
  std::lock_guard guard(lock_);
  const auto lane = queues_.find(route);
  if (lane == queues_.end()) return true;
  if (!lane->second.empty()) return false;
  queues_.erase(lane);
  return true;
}

}  // namespace varnel::kit
