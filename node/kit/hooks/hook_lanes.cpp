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
  return create(executor, std::move(handler), Bound{});
}

std::shared_ptr<HookLanes> HookLanes::create(base::Executor& executor, Handler handler,
                                             Bound bound) {
  return std::shared_ptr<HookLanes>(new HookLanes(executor, std::move(handler), bound));
}

HookLanes::HookLanes(base::Executor& executor, Handler handler, Bound bound)
    : executor_(executor), handler_(std::move(handler)), bound_(bound) {}

HookLanes::Work HookLanes::takeFront(Lane& lane) {
  Work work = std::move(lane.works.front());
  lane.works.pop_front();
  lane.bytes -= work.bytes;
  return work;
}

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

HookLanes::Room HookLanes::push(core::RoutedMessage message,
                                std::shared_ptr<http::HTTPConnection> held, Done done,
                                std::size_t bytes) {
  const base::Uuid route = message.routeID;
  bool idle = false;
  Room room = Room::Free;
  {
    std::lock_guard guard(lock_);
    auto [lane, inserted] = queues_.try_emplace(route);
    idle = inserted;
    Lane& queued = lane->second;
    if (queued.works.size() >= bound_.messages || queued.bytes + bytes > bound_.bytes)
      room = Room::Full;
    queued.works.push_back(Work{std::move(message), std::move(held), std::move(done), bytes});
    queued.bytes += bytes;
  }
  if (!idle) return room;  // the lane's drain reaches the new work in turn
  base::Job drain = [weak = weak_from_this(), route] {
    if (auto lanes = weak.lock()) lanes->drainOne(route);
  };
  // An idle node handles the message on this thread: the agent's answer, given from `done`,
  // then waits for no switch to the node's thread and back.
  if (!executor_.runHereIfIdle(drain)) executor_.post(std::move(drain));
  return room;
}

std::size_t HookLanes::laneCount() const {
  std::lock_guard guard(lock_);
  return queues_.size();
}

std::size_t HookLanes::queued(const base::Uuid& route) const {
  std::lock_guard guard(lock_);
  const auto lane = queues_.find(route);
  return lane == queues_.end() ? 0 : lane->second.works.size();
}

std::optional<HookLanes::Work> HookLanes::next(const base::Uuid& route,
                                               std::vector<Done>& dropped) {
  std::lock_guard guard(lock_);
  const auto lane = queues_.find(route);
  if (lane == queues_.end()) return std::nullopt;
  std::deque<Work>& list = lane->second.works;
  if (list.empty()) {
    queues_.erase(lane);
    return std::nullopt;
  }
  Work taken = takeFront(lane->second);
  while (isStatusLine(taken.message)) {
    // The first status line still queued (hooks before it are passed over, not taken).
    const auto later = std::find_if(list.begin(), list.end(),
                                    [](const Work& w) { return isStatusLine(w.message); });
    if (later == list.end()) break;
    if (!sameStatusKey(statusValue(taken.message), statusValue(later->message))) break;
    if (taken.done) dropped.push_back(std::move(taken.done));
    taken = takeFront(lane->second);
  }
  return taken;
}

// One work per job, so that the lanes of other sessions and the actor's other work get
// their turn between two messages of a busy lane.
void HookLanes::drainOne(const base::Uuid& route) {
  std::vector<Done> dropped;
  std::optional<Work> work = next(route, dropped);
  for (Done& done : dropped) done(nullptr);
  if (!work) return;  // the lane is gone; the next push starts a new drain
  const FollowUp followUp = handler_(std::move(work->message), std::move(work->held));
  if (work->done)
    work->done(followUp);
  else if (followUp)
    followUp();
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
  if (!lane->second.works.empty()) return false;
  queues_.erase(lane);
  return true;
}

}  // namespace varnel::kit
