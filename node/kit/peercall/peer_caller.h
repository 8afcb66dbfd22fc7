#pragma once
// PeerCaller: the calling side of a tool call to another PC's node without a session there,
// as the commands (`RemoteRuns`) and the copies (`RemoteCopies`) both make it. It holds what
// the remote desk gives both (the Services), and the steps they share:
//
//   PeerCaller peer(services);
//   if (!co_await peer.arrive()) co_return failure(kGone);      // the tool call's first hop
//   auto connecting = peer.connect({.machine = id, .feature = wire::WireFeature::remoteRun, ...});
//   PeerCaller::Connected connected = co_await connecting;      // Ready, or why not
//   auto waiting = peer.wait(call->id, deadline, since);        // false: the caller went
//   PeerCaller::dropEnded(calls, now, services.hosted);         // the tick's step
//   peer.release(call->link);                                   // the call is over: kept or closed
//
// With `keepIdle` set, a link whose call ended soundly (`release`) stays open for that long
// and the next call to the same machine takes it: no new socket through the window, no hello
// awaited, and no settings asked when the link has them (the other node sends its settings to
// every client of its own when they change, so the link's record is current). At most
// kKeptPerMachine wait per machine; one that ended or was refused while waiting is closed
// instead of taken (such links are pinged after kKeptKeepAlive seconds of silence, so one
// whose PC vanished ends too); the tick closes those past their time (`expireKept`). A kept link serves
// one call at a time.
//
// Each step that suspends comes back on the executor and checks the caller's alive mark
// first: once the caller is gone it touches nothing of it and reports that (`Gone`, false),
// closing a link it opened meanwhile.
//
// Thread safety: on the node actor only (the executor of the Services); the steps hop there.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/task.h"
#include "base/async/waiters.h"
#include "base/date.h"
#include "base/json/wire_json.h"
#include "base/uuid.h"
#include "node/kit/net/peer_session.h"
#include "node/wire/net/wire_net.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

class PeerCaller {
 public:
  // A machine of the device network, or the refusal text for the agent.
  using Lookup = std::variant<wire::WireNet::Machine, std::string>;

  static constexpr double kOpenTimeout = 20;  // seconds for the peer session to open
  static constexpr std::chrono::seconds kSettingsWait{5};
  static constexpr double kKeepDelivered = 600;  // seconds an ended call stays, delivered
  static constexpr double kKeepUndelivered = 1800;
  static constexpr std::size_t kKeptPerMachine = 2;  // links kept open between calls
  // A link that may be kept is pinged after this many seconds of silence and closed after as
  // many again: a PC that vanished is not taken for one that waits.
  static constexpr double kKeptKeepAlive = 5;

  struct Services {
    base::Executor& executor;
    base::Clock& clock;
    platform::LogLines log;
    // The wake-ups of waiting tool calls (keyed by call id): the hub's.
    base::Waiters<base::Uuid>& waits;
    // The hub's timing: one tool call's longest stay, the other node's first answer, the
    // waits' re-check interval.
    std::chrono::milliseconds callSlice{45000};
    std::chrono::milliseconds openReply{30000};
    std::chrono::milliseconds waitCheck{1000};
    // Why the calling session may not call other PCs (not hosted, opened by another PC), as
    // the text for the agent; nothing when it may.
    std::function<std::optional<std::string>(const base::Uuid&)> callerRefusal;
    // The machine an agent's "machine" argument names (with the hint for this PC).
    std::function<Lookup(std::string_view machine, std::string_view hereHint)> machine;
    // A peer session to that machine's node, `timeout` seconds for it to open.
    std::function<base::Task<PeerSession::Opened>(std::string machine, double timeout)> open;
    // This node's name, sent with each call.
    std::function<std::string()> nodeName;
    // Whether a session is hosted here (calls of one that is not leave with the tick).
    std::function<bool(const base::Uuid&)> hosted;
    // How long a link whose call ended stays open for the next call to its machine; zero:
    // every call opens a link of its own and `release` closes it.
    std::chrono::milliseconds keepIdle{0};
  };

  // Where the settings wait ends: within the call's deadline, or also within the first
  // answer's (the deadline the hello was awaited by).
  enum class SettingsBy { Deadline, FirstReply };

  struct Attempt {
    std::string machine;  // the device-network id
    std::string_view feature;  // the hello must list it
    base::Clock::SteadyTime deadline;
    SettingsBy settingsBy = SettingsBy::Deadline;
    // Keeps the opened link in the call and says where its events go.
    std::function<PeerSession::Handler(const std::shared_ptr<PeerLink>&)> attach;
    // Whether the call is still filed once the link opened.
    std::function<bool()> filed;
    // The hello came: the call takes the other node's name (before anything suspends again).
    std::function<void(const wire::WireHello&)> greeted;
    // Whether the call already ended once the hello came: the settings are not asked then.
    std::function<bool()> ended;
  };

  struct Connected {
    enum class Step {
      Gone,         // the caller went meanwhile (a link it opened is closed)
      Unreachable,  // no link opened: `reason`
      NotFiled,     // the call left its map while the link opened
      NoHello,      // no hello by the first answer's deadline: `received` says what came
      Older,        // the hello lacks the feature
      ShellsOff,    // the other PC does not allow shells from other devices
      Ready,        // hello and settings fit (or the call ended before the settings)
    };
    Step step = Step::Gone;
    std::string reason;
    std::shared_ptr<PeerSession> session;
    PeerSession::Received received;
    // When the first answer was due: min(deadline, link open + openReply).
    base::Clock::SteadyTime replyBy{};
  };

  explicit PeerCaller(Services services);
  ~PeerCaller();
  PeerCaller(const PeerCaller&) = delete;
  PeerCaller& operator=(const PeerCaller&) = delete;

  const Services& services() const { return services_; }

  // Hops onto the executor; false when the caller went while the hop was queued.
  base::Task<bool> arrive();
  // Opens the peer session of `attempt` (or takes a kept one) and checks the other node; see
  // Connected.
  base::Task<Connected> connect(Attempt attempt);
  // The call of `link` (one `connect` gave) is over and sent nothing the other node still
  // answers: kept for the next call when keeping is on and the link is sound, else closed.
  void release(const std::shared_ptr<PeerLink>& link);
  // The tick's step: kept links idle for `keepIdle` are closed.
  void expireKept();
  // Node stop: every kept link is closed.
  void closeKept();
  // Waits for a notify of `id` (or the re-check) until `deadline`, counting from `since`;
  // false when the caller went meanwhile.
  base::Task<bool> wait(base::Uuid id, base::Clock::SteadyTime deadline, std::int64_t since);

  // The slice a wait tool waits: the call slice, shorter when "timeoutSeconds" (a number,
  // at least 1) asks.
  std::chrono::milliseconds waitSlice(const base::WireJSON& arguments) const;
  base::Date now() const;

  // How many calls of `caller` are running.
  template <class Call>
  static std::ptrdiff_t runningOf(const std::map<base::Uuid, std::shared_ptr<Call>>& calls, const base::Uuid& caller) {
    return std::count_if(calls.begin(), calls.end(), [&](const auto& entry) {
      return entry.second->caller == caller && entry.second->running();
    });
  }
  // The tick's step: ended calls leave kKeepDelivered seconds after delivery,
  // kKeepUndelivered after their end without, at once when their calling session is no
  // longer hosted.
  template <class Call>
  static void dropEnded(std::map<base::Uuid, std::shared_ptr<Call>>& calls, base::Date now,
                        const std::function<bool(const base::Uuid&)>& hosted) {
    std::erase_if(calls, [&](const auto& entry) {
      const Call& call = *entry.second;
      if (call.running()) return false;
      const double age = call.endedAt ? now.secondsSince1970() - call.endedAt->secondsSince1970() : 0;
      const bool old = age >= (call.delivered ? kKeepDelivered : kKeepUndelivered);
      return old || (hosted && !hosted(call.caller));
    });
  }
  // Node stop: every call's link is closed.
  template <class Call>
  static void closeLinks(const std::map<base::Uuid, std::shared_ptr<Call>>& calls) {
    for (const auto& [id, call] : calls)
      if (call->link) call->link->close();
  }

 private:
  // Where a link's events go now: the handler of the call that holds it, or nowhere while
  // it is kept.
  struct Route {
    PeerSession::Handler handler;
  };
  struct Kept {
    std::string machine;
    std::shared_ptr<PeerSession> session;
    std::shared_ptr<Route> route;
    base::Clock::SteadyTime since{};
  };
  // The most recently kept sound link to `machine`, moved to the lent ones; none: open one.
  std::optional<Kept> takeKept(const std::string& machine);
  // The link ended: it is neither lent nor kept any more.
  void forget(const PeerLink* link);
  static bool sound(const PeerSession& session);

  Services services_;
  // With keeping on: the links calls hold now and the idle ones per machine (most recent
  // last). On the executor only.
  std::map<const PeerLink*, Kept> lent_;
  std::map<std::string, std::vector<Kept>> kept_;
  // Held weakly by the steps: once the caller is gone they touch nothing.
  std::shared_ptr<PeerCaller*> self_;
};

}  // namespace varnel::kit
