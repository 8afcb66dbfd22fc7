#pragma once
// PublishSchedule: what the node's clients must be sent next, gathered and sent once.
//
// Changes on the node actor mark the node state, a session's chat or a session's detail
// as changed; the marks pile up in one `PublishMarks` record and a single publish follows
// 0.1 s after the first mark (`kDelay`), whatever number of marks came in between. The
// publish hands the gathered marks to the `Publisher` (the clients' fan-out) and starts
// a new record. A client message handled on the actor may ask for the pending publish
// at once (`publishNow`).
//
//   PublishSchedule schedule(executor);
//   schedule.markChat(sessionID);   // a timer 0.1 s out
//   schedule.markDetails(sessionID); // the same timer
//   // 0.1 s later: publisher->publish({.state = false, .chats = {id}, .details = {id}})
//
// Until a publisher is set the marks are dropped when the timer fires: nothing sends.
//
// While the hold set by `holdStateWhile` answers true, a publish keeps the state mark
// pending and sends the rest: the node's state is shown only once the change it carries is
// on disk. Whoever ends the hold publishes again.
//
// Thread safety: affine to the executor it was given (the node actor): use only there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/uuid.h"

namespace varnel::kit {

struct PublishMarks {
  bool state = false;
  std::set<base::Uuid> chats;
  std::set<base::Uuid> details;
  bool empty() const { return !state && chats.empty() && details.empty(); }
  bool operator==(const PublishMarks&) const = default;
};

// The clients' side of publishing: told once per coalesced publish what changed. Called
// on the node actor.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void publish(const PublishMarks& marks) = 0;
};

class PublishSchedule {
 public:
  static constexpr base::Clock::Duration kDelay = std::chrono::milliseconds(100);

  explicit PublishSchedule(base::Executor& executor);
  ~PublishSchedule();
  PublishSchedule(const PublishSchedule&) = delete;
  PublishSchedule& operator=(const PublishSchedule&) = delete;

  // The sink of later publishes; null drops them.
  void setPublisher(std::shared_ptr<Publisher> publisher) { publisher_ = std::move(publisher); }
  // Set once, before anything publishes.
  void holdStateWhile(std::function<bool()> held) { stateHeld_ = std::move(held); }

  void markState();
  void markChat(const base::Uuid& session);
  void markDetails(const base::Uuid& session);
  // State, chat and detail of one session: what a launch or an exit changes.
  void markSession(const base::Uuid& session);

  // Sends what is pending now (nothing when nothing is) and drops the timer.
  void publishNow();
  // The node stops: what is pending is dropped with its timer, and later marks set none,
  // so no timer of the schedule outlives the stop.
  void stop();
  const PublishMarks& pending() const { return pending_; }
  // How many publishes handed the state to the publisher so far: whether a change of the
  // state marked earlier has gone out since.
  std::uint64_t statesPublished() const { return statesPublished_; }

 private:
  void schedule();

  base::Executor& executor_;
  std::shared_ptr<Publisher> publisher_;
  std::function<bool()> stateHeld_;
  PublishMarks pending_;
  std::optional<base::TimerId> timer_;
  bool stopped_ = false;
  std::uint64_t statesPublished_ = 0;
  // The timer's job reaches the schedule through this; cleared by the destructor.
  std::shared_ptr<PublishSchedule*> self_;
};

}  // namespace varnel::kit
