#pragma once
// SessionGroupsHub: the session groups of the signed-in account, as the hosted service keeps
// them, shown to the node's watching clients.
//
//   auto hub = SessionGroupsHub::create({.executor = groupsExecutor, .source = source,
//                                        .timing = {.stale = 15, .poll = 60}});
//   co_await hub->subscribe(client, send);   // the cached state at once, a fetch when stale
//   hub->unsubscribe(client);                // on the hub's executor
//
// The list is never written to disk: a node starts without one and fetches it when a client
// first watches. Fetch failures become a state to show ({signedOut} or {unavailable} with the
// last good list of the same account and a Korean sentence); an answer that arrives after the
// account changed is dropped.
//
// Thread safety: affine to its executor: every operation runs there (the Tasks hop there
// first; `unsubscribe`, `stop` and the plain calls must be called there). Roots hold the hub
// weakly; the executor must outlive them.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "base/async/task.h"
#include "base/uuid.h"
#include "node/kit/account/account_service.h"
#include "node/kit/net/net_account.h"
#include "node/wire/message/server_message.h"
#include "node/wire/session/wire_session_groups.h"

namespace varnel::kit {

class NetSupervisor;

class SessionGroupsHub : public std::enable_shared_from_this<SessionGroupsHub> {
 public:
  struct Timing {
    double stale = 15;
    double poll = 60;
    bool operator==(const Timing&) const = default;
  };
  template <class T>
  using Outcome = base::Result<T, AccountFailure>;
  // The service as the hub reaches it (the node binds these to the network supervisor).
  struct Source {
    std::function<base::Task<std::optional<std::string>>()> account;
    std::function<base::Task<Outcome<wire::WireSessionGroups>>()> fetch;
    std::function<base::Task<Outcome<AccountService::GroupsSave>>(
        std::vector<wire::WireSessionGroups::Group>, std::int64_t)>
        save;
  };
  // The source through the device network's remembered sign-in, the supervisor held weakly
  // (none: signed out).
  static Source through(std::weak_ptr<NetSupervisor> net);
  struct Services {
    base::Executor& executor;
    Source source;
    Timing timing;
  };
  // Sends one message to a client while it exists (holds it weakly).
  using Send = std::function<void(const wire::ServerMessage&)>;

  static constexpr std::string_view kSuspended = "관리자가 계정을 정지해서 지금은 그룹을 쓸 수 없어요.";
  static constexpr std::string_view kNetwork = "인터넷에 연결하지 못했어요. 연결을 확인하고 다시 해 주세요.";
  static constexpr std::string_view kUnsupported = "서비스가 아직 그룹을 받지 않아요. 잠시 뒤에 다시 해 주세요.";
  static constexpr std::string_view kFetchFailed = "지금은 그룹을 받을 수 없어요. 잠시 뒤에 다시 해 주세요.";
  static constexpr std::string_view kSaveSignIn = "로그인이 끝났어요. 다시 로그인해 주세요.";
  static constexpr std::string_view kSaveFailed = "지금은 그룹을 바꿀 수 없어요. 잠시 뒤에 다시 해 주세요.";

  static std::shared_ptr<SessionGroupsHub> create(Services services);
  // The node's hub: on an executor of its own (with the node's blocking pool; it goes before
  // the hub), its source through the device network (`through`).
  struct Made {
    std::unique_ptr<base::SerialExecutor> executor;
    std::shared_ptr<SessionGroupsHub> hub;
  };
  static Made create(base::SerialExecutor& node, std::weak_ptr<NetSupervisor> net, Timing timing);

  // Runs `work` on the hub's executor while the hub exists. Thread-safe; returns at once.
  void later(std::string name, std::function<base::Task<void>(SessionGroupsHub&)> work);
  base::Executor& executor() const { return services_.executor; }

  // Registers a watching client and sends it the cached state; starts polling; waits for a
  // fetch when the cache is stale. A client that already left is not registered.
  base::Task<void> subscribe(base::Uuid client, Send send);
  void unsubscribe(const base::Uuid& client);
  // For good: polling ends, clients are forgotten, nothing is fetched any more.
  void stop();
  // The signed-in account (none: signed out) as the device network reports it.
  base::Task<void> accountChanged(std::optional<std::string> account);
  // One fetch, or the one running.
  base::Task<void> refresh();
  // "groups.refresh": a fetch; a client that does not watch gets the state even unchanged.
  base::Task<void> refreshFor(base::Uuid client, Send send);
  // "groups.set": saved with the client's base version; the client is told of a refusal.
  base::Task<void> change(std::vector<wire::WireSessionGroups::Group> groups, std::int64_t baseVersion,
                          Send send);

  // Read on the executor (tests).
  const std::optional<wire::WireSessionGroupsState>& state() const { return state_; }
  bool polling() const { return !poller_.isFinished() && pollerSet_; }

 private:
  explicit SessionGroupsHub(Services services) : services_(std::move(services)) {}

  base::Task<bool> fetchOnce();
  void remember(const wire::WireSessionGroups& groups, const std::string& account);
  wire::WireSessionGroupsState failed(const AccountFailure& failure, const std::string& account);
  void apply(wire::WireSessionGroupsState state);
  void deliver(const base::Uuid& client);
  void startPolling();
  bool isStale() const;

  struct Last {
    std::string account;
    wire::WireSessionGroups groups;
  };
  enum class Known { Unset, SignedOut, Account };

  Services services_;
  std::map<base::Uuid, Send> subscribers_;
  std::map<base::Uuid, wire::WireSessionGroupsState> sent_;
  std::optional<wire::WireSessionGroupsState> state_;
  std::optional<Last> last_;
  std::optional<base::Clock::SteadyTime> fetchedAt_;
  SharedFlight<bool> fetching_{services_.executor.clock()};
  base::SpawnHandle poller_;
  bool pollerSet_ = false;
  std::set<base::Uuid> departed_;
  Known known_ = Known::Unset;
  std::string knownAccount_;
  bool stopped_ = false;
};

}  // namespace varnel::kit
