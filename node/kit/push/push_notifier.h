#pragma once
// PushNotifier: the queue between the push decision and the hosted service. It collects
// pushes for a short while (the debounce), keeps one per session and kind (the newest by
// sequence), sends what is left one at a time, oldest first, and stops sending for a long
// while when the service says it cannot deliver pushes (not configured: 30 minutes; too old
// to know the push call: 6 hours, with the node's timing). A push whose send failed, or that
// the service refused, is logged with its outcome and never sent again.
//
//   auto push = PushNotifier::create({.executor = pushExecutor, .log = log,
//                                     .post = [net](PushEvent e) { return send(net, e); },
//                                     .timing = {}});
//   push->enqueue(events);   // from any thread; returns at once
//
// Log lines name a push by its label (push_body.h) only, never by its title or folder.
//
// Thread safety: `enqueue` is thread-safe (it hops onto the queue's executor); every field
// is touched only on that executor. The flush holds the queue while it runs; the executor
// must outlive the queue's roots (its destructor waits for them).

#include <functional>
#include <map>
#include <string>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "base/async/task.h"
#include "base/uuid.h"
#include "node/kit/push/push_decision.h"
#include "node/kit/settings/notice_book.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

class PushNotifier : public std::enable_shared_from_this<PushNotifier> {
 public:
  // What one send gave.
  enum class Outcome { Sent, NotConfigured, Unsupported, SignedOut, Failed };

  struct Timing {
    double debounce = 2;
    double notConfiguredPause = 1800;
    double unsupportedPause = 21600;
    bool operator==(const Timing&) const = default;
  };

  struct Services {
    // The queue's own executor (not the node's): waiting for the service never holds up
    // the node. Its clock gives the debounce's sleep and the pause's wall time.
    base::Executor& executor;
    platform::LogLines log;
    // Sends one push and waits for the outcome without blocking; never fails itself.
    std::function<base::Task<Outcome>(PushEvent)> post;
    Timing timing;
    // Tells the service a pushed notice was seen (its outcome is not looked at).
    std::function<base::Task<void>(base::Uuid, std::string)> seen;
  };

  static constexpr std::string_view kNotConfiguredReason =
      "서비스가 아직 iPhone 알림을 준비하지 않았어요";
  static constexpr std::string_view kUnsupportedReason = "서비스가 아직 iPhone 알림을 받지 않아요";

  static std::shared_ptr<PushNotifier> create(Services services);
  // The sends as Services' `post` and `seen` say, through a way this folder does not reach
  // (the device network's remembered sign-in).
  class Sends {
   public:
    virtual ~Sends() = default;
    virtual base::Task<Outcome> post(PushEvent event) = 0;
    virtual base::Task<void> seen(base::Uuid node, std::string id) = 0;
  };
  // The queue over `sends`, held as long as the queue.
  struct Areas {
    base::Executor& executor;
    platform::LogLines log;
    Timing timing;
    std::shared_ptr<Sends> sends;
  };
  static std::shared_ptr<PushNotifier> create(Areas areas);
  // The node's pushes: the queue over `sends` on an executor of its own (with the node's
  // blocking pool; it goes before the queue), and the decision that hands the queue its
  // pushes, asking `shares` for a push's share entries.
  struct Made {
    std::unique_ptr<base::SerialExecutor> executor;
    std::shared_ptr<PushNotifier> queue;
    std::shared_ptr<PushDecision> decision;
  };
  static Made create(base::SerialExecutor& node, platform::LogLines log, Timing timing, std::shared_ptr<Sends> sends,
                     std::function<std::vector<PushDecision::ShareEntry>(const PushEvent&)> shares);

  // Hands events to the queue: dropped while paused, else merged and flushed after the
  // debounce. Thread-safe; returns at once.
  void enqueue(std::vector<PushEvent> events);
  // Starts the seen mark of notice `id` on the queue's executor, beside the queue: the
  // pause does not hold it back. Thread-safe; returns at once.
  void sendSeen(base::Uuid node, std::string id);
  // The same as enqueue, for a caller already on the queue's executor that wants it done when it
  // returns (tests).
  void take(std::vector<PushEvent> events);
  // The flush waiting or running is cancelled (a running send still ends); nothing is
  // sent afterwards. Thread-safe; takes effect on the queue's executor.
  void stop();

  static std::string_view logName(Outcome outcome);

  // Read on the executor (tests).
  bool paused() const;
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  explicit PushNotifier(Services services) : services_(std::move(services)) {}

  struct Key {
    base::Uuid session;
    wire::WireNotice::Kind kind;
    auto operator<=>(const Key&) const = default;
  };

  void startFlush();
  base::Task<void> flush();
  void pause(double seconds, std::string_view reason);
  base::Clock::WallTime now() const { return services_.executor.clock().wallNow(); }

  Services services_;
  std::map<Key, PushEvent> pending_;
  base::SpawnHandle flushing_;
  bool flushScheduled_ = false;
  std::optional<base::Clock::WallTime> pausedUntil_;
  bool stopped_ = false;
};

}  // namespace varnel::kit
