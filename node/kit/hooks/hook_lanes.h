#pragma once
// HookLanes: one first-in-first-out lane per agent session (route id) between the hook
// route on the reactor and the node's actor. Each busy lane is drained by one job at a time
// on the actor, which hands the lane's messages to the node strictly in arrival order;
// lanes of different sessions interleave. A status line that a later status line of the
// same lane with the same "session_name", "transcript_path" and "rate_limits" supersedes
// is dropped before it reaches the node, so a backlog behind slow node work cannot grow.
//
//   auto lanes = HookLanes::create(node.executor(), [&desk](auto message, auto held) {
//     return desk.handleAnswerFirst(std::move(message), std::move(held));   // on the actor
//   });
//   lanes->push(message, nullptr, [connection](const HookLanes::FollowUp& after) {   // any thread
//     connection->respondThen(ok, after);
//   });
//
// `done` runs once the message has been handed to the node or dropped (on the actor); the
// route answers the agent from it. The handler may return what is left of the node's work
// that the answer does not wait for (a follow-up): `done` gets it and runs it once, after
// the answer (HTTPConnection::respondThen); without a `done` the lanes run it. It runs in
// the same job of the executor, before the lane's next message.
//
// A lane is bounded (`Bound`: 64 messages or 16 MiB of bodies waiting). The bound never
// drops a message: a push that finds its lane full is still queued, and says so (`Full`),
// so that its agent is answered only once the node has handled it. The agent waits for
// that answer before it sends its next hook, so a slow node holds back the agents that
// fill their lanes instead of letting the lanes grow: past the bound a lane grows only by
// the requests its agent has open at once (the server caps open connections).
//
// A push that finds its lane and the node's executor idle hands the message over before it
// returns, on the pushing thread lent to the executor (Executor::runHereIfIdle), so an
// idle node answers without a thread switch.
//
// Thread safety: push, laneCount and queued are thread-safe. The handler and `done` run on
// the executor (or on the pushing thread while the executor is lent to it). Jobs hold the lanes weakly: dropping the lanes drops what is queued (its
// `done` never runs; a held connection left unanswered is answered by the server).

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/executor.h"
#include "base/uuid.h"
#include "http/server/http_connection.h"
#include "node/core/launch/hook_router.h"

namespace varnel::kit {

class HookLanes : public std::enable_shared_from_this<HookLanes> {
 public:
  using FollowUp = std::function<void()>;
  using Handler =
      std::function<FollowUp(core::RoutedMessage, std::shared_ptr<http::HTTPConnection> held)>;
  // Gets the handler's follow-up (empty for a dropped message or when there is none) and
  // must run it once.
  using Done = std::function<void(const FollowUp& followUp)>;

  // What a lane holds before its pushes are `Full`.
  struct Bound {
    std::size_t messages = 64;
    std::size_t bytes = 16 << 20;
  };
  // Room in the lane after a push: `Full` when the lane had reached its bound (the
  // message is queued all the same).
  enum class Room { Free, Full };

  static std::shared_ptr<HookLanes> create(base::Executor& executor, Handler handler);
  static std::shared_ptr<HookLanes> create(base::Executor& executor, Handler handler,
                                           Bound bound);

  // Queues the message on its route's lane; starts the lane's drain when it was idle.
  // Never waits for the executor: when it is busy the drain is posted to it. `bytes` is
  // what the message weighs against the lane's bound (its request body).
  Room push(core::RoutedMessage message, std::shared_ptr<http::HTTPConnection> held, Done done,
            std::size_t bytes = 0);

  // Lanes that have a drain running (for tests).
  std::size_t laneCount() const;
  // Messages waiting in the route's lane, the one being handled not counted (for tests).
  std::size_t queued(const base::Uuid& route) const;

  // True when the two status lines have the same key: "session_name", "transcript_path"
  // and "rate_limits", each compared as an optional JSON value.
  static bool sameStatusKey(const base::WireJSON& a, const base::WireJSON& b);

 private:
  struct Work {
    core::RoutedMessage message;
    std::shared_ptr<http::HTTPConnection> held;
    Done done;
    std::size_t bytes = 0;
  };
  struct Lane {
    std::deque<Work> works;
    std::size_t bytes = 0;  // of `works`
  };
  HookLanes(base::Executor& executor, Handler handler, Bound bound);
  // Takes the lane's first work (lock held).
  static Work takeFront(Lane& lane);
  // The lane's next work, with superseded status lines dropped (their `done` returned in
  // `dropped`); none removes the lane.
  std::optional<Work> next(const base::Uuid& route, std::vector<Done>& dropped);
  void drainOne(const base::Uuid& route);
  // Removes the lane when it has no work left; true when the lane is gone.
  bool closeIfEmpty(const base::Uuid& route);

  base::Executor& executor_;
  const Handler handler_;
  const Bound bound_;
  mutable std::mutex lock_;
  std::map<base::Uuid, Lane> queues_;  // guarded by lock_
};

}  // namespace varnel::kit
