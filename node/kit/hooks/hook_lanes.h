#pragma once
// HookLanes: one first-in-first-out lane per agent session (route id) between the hook
// route on the reactor and the node's actor. Each busy lane is drained by one job at a time
// on the actor, which hands the lane's messages to the node strictly in arrival order;
// lanes of different sessions interleave. A status line that a later status line of the
// same lane with the same "session_name", "transcript_path" and "rate_limits" supersedes
// is dropped before it reaches the node, so a backlog behind slow node work cannot grow.
//
//   auto lanes = HookLanes::create(node.executor(), [&node](auto message, auto held) {
//     node.handle(std::move(message), std::move(held));   // on the actor
//   });
//   lanes->push(message, nullptr, [connection] { connection->respond(ok); });   // any thread
//
// `done` runs once the message has been handed to the node or dropped (on the actor); the
// route answers the agent from it. A push that finds its lane and the node's executor idle
// hands the message over before it returns, on the pushing thread lent to the executor
// (Executor::runHereIfIdle), so an idle node answers without a thread switch.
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
#include "http/http_connection.h"
#include "node/core/launch/hook_router.h"

namespace varnel::kit {

class HookLanes : public std::enable_shared_from_this<HookLanes> {
 public:
  using Handler =
      std::function<void(core::RoutedMessage, std::shared_ptr<http::HTTPConnection> held)>;
  using Done = std::function<void()>;

  static std::shared_ptr<HookLanes> create(base::Executor& executor, Handler handler);

  // Queues the message on its route's lane; starts the lane's drain when it was idle.
  // Never waits for the executor: when it is busy the drain is posted to it.
  void push(core::RoutedMessage message, std::shared_ptr<http::HTTPConnection> held,
            Done done);

  // Lanes that have a drain running (for tests).
  std::size_t laneCount() const;

  // True when the two status lines have the same key: "session_name", "transcript_path"
  // and "rate_limits", each compared as an optional JSON value.
  static bool sameStatusKey(const base::WireJSON& a, const base::WireJSON& b);

 private:
  struct Work {
    core::RoutedMessage message;
    std::shared_ptr<http::HTTPConnection> held;
    Done done;
  };
  HookLanes(base::Executor& executor, Handler handler);
  // The lane's next work, with superseded status lines dropped (their `done` returned in
  // `dropped`); none removes the lane.
  std::optional<Work> next(const base::Uuid& route, std::vector<Done>& dropped);
  void drainOne(const base::Uuid& route);
  // Removes the lane when it has no work left; true when the lane is gone.
  bool closeIfEmpty(const base::Uuid& route);

  base::Executor& executor_;
  const Handler handler_;
  mutable std::mutex lock_;
  std::map<base::Uuid, std::deque<Work>> queues_;  // guarded by lock_
};

}  // namespace varnel::kit
