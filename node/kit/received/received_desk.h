#pragma once
// ReceivedDesk: the node's side of the sessions other accounts share with this account. It
// keeps the store (ReceivedShares) in step with the hosted service, keeps the network
// helper's share client supplied with the passes that reach the owners' nodes, and serves
// the node's own clients: the rows, notices and seen marks in the state of directly
// connected clients, a notice reported seen, leaving a share.
//
//   desk->tick();                       // once a second: a refresh when one is due
//   desk->sharedNodeRefused(node);      // a 403 from an owner's node: new passes
//   desk->addTo(state);                 // the state for a client connected directly
//   desk->leave(session, client);       // removed at the service, then from the list
//
// Refresh: every 60 s while a client is connected directly to this node, else every 1800 s,
// and at once when the account changes or the helper's window reports a new generation while
// passes are held. Only one refresh runs at a time; a refused pass or a leave queues one
// behind it, the tick never does. Refused passes bring at most one extra refresh per 60 s.
//
// Passes go from the service straight to the helper (PUT /shares); the node keeps none. A
// failed call never takes passes away from the helper: a list that fails keeps the rows, a
// pass fetch or hand-over that fails leaves the helper's passes as they are (they end at
// their own expiry) and the next due refresh tries again; only signing out (or the service
// ending the sign-in) withdraws them.
//
// Thread safety: affine to the node's actor (Services::executor), except
// `sharedNodeRefusedFromAnyThread`. Its tasks hold it weakly and check `stop()` after each wait.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/async/task.h"
#include "base/async/waiters.h"
#include "base/result.h"
#include "base/uuid.h"
#include "node/kit/account/account_failure.h"
#include "node/kit/account/received_row.h"
#include "node/kit/net/window_queries.h"
#include "node/kit/received/received_shares.h"
#include "node/wire/state/wire_state.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

class ClientConnection;
class ClientHub;
class NetSupervisor;

// The owner nodes of the shares received now, for the routes that carry a client to one
// (a machine the network record does not list). Thread-safe.
class SharedNodes {
 public:
  bool has(std::string_view node) const;
  void set(std::set<std::string> nodes);

 private:
  mutable std::mutex lock_;
  std::set<std::string> nodes_;  // lower case
};

class ReceivedDesk : public std::enable_shared_from_this<ReceivedDesk> {
 public:
  static constexpr std::string_view kListFailed = "공유받은 세션 목록을 받지 못했어요. 앞 목록을 둬요: ";
  static constexpr std::string_view kAnnounced = "새로 공유받은 세션을 알려요 (";
  static constexpr std::string_view kPassesFailed = "공유받은 세션의 통행증을 받지 못했어요: ";
  static constexpr std::string_view kPassesHanded = "공유받은 세션의 통행증 ";
  static constexpr std::string_view kPassesHandedEnd = "개를 기기 네트워크 도우미에 넘겼어요";
  static constexpr std::string_view kPassesNotHanded =
      "공유받은 세션의 통행증을 기기 네트워크 도우미에 넘기지 못했어요. 다음에 다시 넘겨요";
  static constexpr std::string_view kRefused =
      "공유받은 세션으로 가는 길이 통행증을 받지 않았어요. 통행증을 새로 받아요";
  static constexpr std::string_view kLeaveFailed = "공유받은 세션을 내 목록에서 빼지 못했어요 (공유 ";
  static constexpr std::string_view kLeaveFailedToClient = "공유받은 세션을 목록에서 빼지 못했어요. ";
  static constexpr std::string_view kLeft = "공유받은 세션을 내 목록에서 뺐어요 (공유 ";

  template <class T>
  using Outcome = base::Result<T, AccountFailure>;

  // The hub's published account: its e-mail and whether a sign-in is remembered.
  struct Account {
    std::optional<std::string> email;
    bool remembered = false;
  };
  // What the desk asks of the device network and, through it, of the hosted service.
  struct Net {
    std::function<Account()> account;
    // The remembered sign-in's e-mail, none without one.
    std::function<base::Task<std::optional<std::string>>()> signInEmail;
    // The helper's local-window generation while the window is known.
    std::function<std::optional<std::int64_t>()> windowGeneration;
    std::function<base::Task<Outcome<std::vector<ReceivedRow>>>()> receivedShares;
    std::function<base::Task<Outcome<std::vector<SharePass>>>(std::string key)> sharePasses;
    std::function<base::Task<Outcome<std::monostate>>(std::string id)> leaveReceived;
    std::function<base::Task<std::optional<std::string>>()> shareWindowKey;
    std::function<base::Task<std::optional<std::vector<SharedNodeStatus>>>(std::vector<std::string>)> setSharePasses;
    std::function<base::Task<std::optional<ShareWindow>>()> shareWindow;
  };
  struct Services {
    base::SerialExecutor& executor;  // the node's
    base::Clock& clock;
    platform::LogLines log;
    Net net;
    // Whether the owner muted a session (its id as upper-case UUID text in the mute list).
    std::function<bool(const base::Uuid&)> muted;
    // Whether a client is connected directly to this node.
    std::function<bool()> watched;
    // The next state to clients carries the change.
    std::function<void()> publish;
    double keepSeen = 600;
  };

  static std::shared_ptr<ReceivedDesk> create(Services services);
  // The calls as the device-network supervisor answers them, holding it weakly (gone: signed
  // out, no window).
  static Net through(const std::shared_ptr<NetSupervisor>& net);
  // The desk over the node's areas: the network `through` the supervisor, and watched while a
  // client is connected directly to the hub (held weakly).
  struct Areas {
    base::SerialExecutor& executor;
    base::Clock& clock;
    platform::LogLines log;
    std::shared_ptr<NetSupervisor> net;
    std::weak_ptr<ClientHub> clients;
    std::function<bool(const base::Uuid&)> muted;
    std::function<void()> publish;
  };
  static std::shared_ptr<ReceivedDesk> create(Areas areas);
  // Ends its tasks' work at their next resume; the node calls it before it drops the desk.
  void stop() { stopped_ = true; }

  const ReceivedShares& store() const { return store_; }
  // The owner nodes of every listed share (active or paused), kept up to date.
  const std::shared_ptr<SharedNodes>& nodes() const { return nodes_; }
  const ReceivedShares::Timing& timing() const { return timing_; }

  void tick();
  void requestRefresh(bool passes);
  // The gateway's report that an owner's node refused this PC's pass (HTTP 403).
  void sharedNodeRefused(const std::string& node);
  // The same report from any thread: it is taken on the actor, while the desk stands.
  void sharedNodeRefusedFromAnyThread(std::string node);
  // The rows, notices and seen marks added to a state for directly connected clients.
  void addTo(wire::WireState& state) const;
  // A client's "seen" of a received-share notice; false lets the caller take the id as one
  // of the node's own notices. Guests and clients from other PCs close nothing.
  bool noticeSeen(const std::string& id, const ClientConnection& client);
  // A client of this PC leaves the received share of `session`; guests and other PCs'
  // clients are ignored, a failure goes back to the client as an error.
  void leave(const base::Uuid& session, std::shared_ptr<ClientConnection> client);
  // The owner muted sessions: their received-share notices close.
  void closeMuted();
  // Whether the node's tick has work here: signed in, or something left to clear.
  bool wantsTicks() const;
  // Whether a refresh runs or waits.
  bool refreshing() const { return pumping_; }
  // Waits until no refresh runs or waits, or `deadline`; whether none does.
  base::Task<bool> settled(base::Clock::SteadyTime deadline);

 private:
  explicit ReceivedDesk(Services services) : services_(std::move(services)) {}

  struct Views {
    std::optional<std::vector<wire::WireReceivedShare>> rows;
    std::optional<std::vector<wire::WireNotice>> notices;
    std::optional<std::vector<std::string>> seen;
    bool operator==(const Views&) const = default;
  };
  Views views() const { return {store_.wire(), store_.wireNotices(), store_.wireSeen()}; }
  base::Date date() const;
  bool passesExpired() const;  // the earliest held pass has expired by the wall clock
  static base::Task<void> pump(std::weak_ptr<ReceivedDesk> weak);
  base::Task<void> fetch();
  base::Task<void> refresh(bool passes);
  base::Task<void> clear();
  base::Task<void> handOver(std::set<std::string> nodes, std::optional<std::int64_t> generation,
                            base::Clock::SteadyTime now);
  base::Task<void> refreshOnline();
  base::Task<void> leaveShare(std::string id, std::shared_ptr<ClientConnection> client);

  Services services_;
  ReceivedShares::Timing timing_;
  ReceivedShares store_;
  bool stopped_ = false;
  bool pumping_ = false;   // a refresh runs or waits
  bool queued_ = false;    // another refresh is asked for behind the running one
  bool passesWanted_ = false;
  std::optional<base::Clock::SteadyTime> refusedAt_;
  base::Waiters<int> idle_;
  const std::shared_ptr<SharedNodes> nodes_ = std::make_shared<SharedNodes>();
  void noteNodes();
};

}  // namespace varnel::kit
