#pragma once
// NetSupervisor: the node's device network. An actor on its own SerialExecutor (apart from
// the node's) that runs the helper varnel-net as watched children (`join` on every member
// PC, `control serve` on a control PC), keeps the control-PC settings (`net.json` in the data
// folder), reads the children's event lines, relaunches what ended, and publishes the
// network record (`WireNet`) through its hub.
//
//   auto net = NetSupervisor::create(services);
//   co_await net->start(port);      // launches what net.json and the membership say
//   net->current();                 // the record last published (any thread)
//   co_await net->stop();           // closes every child's input, waits its grace
//
// The mesh secret and an invite reach `join` on its standard input (--secrets-fd=0), never
// in its argv or environment; argument values go as --flag=value. A member whose `join`
// ends is relaunched after 2 s, then 4, 8, 16 and 30 s (back to 2 s on its next "ready"); one
// that asked for a restart after it was ready, after the watchdog's paced pause (at least
// 1 s). A first join with an invite that ends before "ready" removes the `net` folder and
// goes back to off. Launches mark themselves before their first wait, so two cannot race.
// Membership operations are exclusive: while one runs another is refused (kBusy).
//
// While `join` is ready its local window is polled every 3 s on the supervisor's clock: the
// answer rebuilds the machines, this PC's mesh name and id and the hardware tags, prunes
// the wake book, and feeds the watchdog; a stuck verdict restarts `join` (after the control
// server answered, when the window itself still answers). The online computers' names are
// asked at most every 60 s (kept in peers.json), their LAN interfaces every 300 s or when
// they come back online (the wake book). A late answer of a replaced join is dropped.
//
// The hosted account is behind `Services::account`, which knows none: the sign-in, the
// remembered sign-in and the rejoin through it are not run, and perform() refuses the
// account commands.
//
//   auto outcome = co_await net->perform({wire::NetCommand::Invite{}});
//   std::get<NetSupervisor::Reply>(outcome).invite   // the new code, on a control PC
//
// Threading contract: the Tasks hop to the supervisor's executor; `current()`, `mark()` and
// `window()` are thread-safe. Destroy it off its executor, after stop().

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "base/async/task.h"
#include "base/async/waiters.h"
#include "node/core/power/wake_book.h"
#include "base/result.h"
#include "base/uuid.h"
#include "node/kit/account/account_service.h"
#include "node/kit/net/join_watchdog.h"
#include "node/kit/net/mesh_mark.h"
#include "node/kit/net/net_account.h"
#include "node/kit/net/net_child.h"
#include "node/kit/net/net_records.h"
#include "node/kit/net/window_queries.h"
#include "node/kit/settings/write_turns.h"
#include "node/wire/message/net_command.h"
#include "node/wire/net/wire_net.h"
#include "node/wire/net/wire_net_invite.h"
#include "platform/instance/log_lines.h"

namespace varnel::platform {
class IdentityStore;
}  // namespace varnel::platform

namespace varnel::core {
class PowerHub;
}  // namespace varnel::core

namespace varnel::kit {

class ClientHub;

class NetSupervisor : public std::enable_shared_from_this<NetSupervisor> {
 public:
  // Its roots (child watches, relaunches) run on its own executor, which its destructor
  // ends: they hold it plainly, never a share (spawn refuses one as an argument).
  static constexpr bool kHeldWeaklyByRoots = true;
  static constexpr std::string_view kBusy =
      "기기 네트워크 작업이 이미 진행 중이에요. 잠시 뒤에 다시 해 주세요.";
  static constexpr std::chrono::seconds kStopGrace{5};
  static constexpr std::chrono::seconds kJoinWait{90};

  // The hosted account: its service client and this node's name and id for the device
  // connection. Without a service the node runs no account (its commands are refused).
  struct AccountSeam {
    std::optional<AccountService> service;
    struct Device {
      std::string name;
      base::Uuid id;
    };
    std::function<Device()> device;
  };

  struct Services {
    base::Clock& clock;
    base::BlockingPool& pool;
    platform::LogLines log;
    NetChild::Services children;
    const MeshMark& mark;
    std::filesystem::path dataDirectory;
    // This PC's name in the mesh ("varnel-" and the start of the node's id).
    std::string hostname;
    // The helpers' environment (the node's own).
    std::map<std::string, std::string> environment;
    std::function<std::optional<std::string>()> locateHelper;
    // Whether other machines may reach this PC's forwarded ports; none: they may.
    std::function<bool()> allowsIncomingPorts;
    // Every new record, in order, from the supervisor's executor.
    std::function<void(const wire::WireNet&)> deliver;
    AccountSeam account;
    // The other PCs' LAN interfaces for waking them: pruned to the listed machines, fed
    // by the peers' answers, and read into the published machines. None: not kept.
    core::WakeBook* wakeBook = nullptr;
    // This PC's own LAN interfaces (the first possible sender of a wake packet).
    std::function<std::vector<wire::WireLAN>()> localLAN;
  };

  static constexpr std::chrono::seconds kPollEvery{3};
  static constexpr std::chrono::seconds kNamesEvery{60};
  static constexpr std::chrono::seconds kWakeEvery{300};

  struct Failure {
    std::string message;
    bool operator==(const Failure&) const = default;
  };
  // What a command that went through gives back: the new invite, or nothing ("done").
  struct Reply {
    std::optional<wire::WireNetInvite> invite;
    bool operator==(const Reply&) const = default;
  };
  using Outcome = std::variant<Reply, Failure>;

  static constexpr std::chrono::seconds kControlWait{60};
  // The longest a helper's one-off command (an invite, the relay key) may take.
  static constexpr std::chrono::seconds kRunOnceWait{60};
  static constexpr std::string_view kWebKeyFailed =
      "홈페이지에서 쓰기용 키를 만들지 못했어요 (varnel-net relay key)";

  static std::shared_ptr<NetSupervisor> create(Services services);

  // This PC's forwarded ports as the supervisor asks and tells them (the port service).
  class IncomingPorts {
   public:
    virtual ~IncomingPorts() = default;
    // Whether other machines may reach this PC's forwarded ports.
    virtual bool allowsIncoming() const = 0;
    // Each new record, on the supervisor's executor, in order.
    virtual void networkChanged(const wire::WireNet& record) = 0;
  };
  // What the node hears of each record, on its own executor, in order.
  class Records {
   public:
    virtual ~Records() = default;
    // Every record, before the clients are sent it.
    virtual void seen(const wire::WireNet& record) = 0;
    // A sign-in or sign-out: the state's onboarding step changed.
    virtual void accountCameOrWent() = 0;
  };
  // The supervisor over the node's areas: its name and device from the identity, the
  // helper's usual places, the hosted service over curl on the pool, each record handed to
  // the ports on the supervisor's executor and to the logged-in clients and `records` on
  // `executor` (the clients held weakly: the supervisor goes first when the node ends).
  struct Areas {
    // The node's executor; its clock is the supervisor's.
    base::Executor& executor;
    base::BlockingPool& pool;
    platform::LogLines log;
    // The helper child is started on the spawner and watched on the reactor.
    platform::ProcessSpawner& spawner;
    http::IoReactor& reactor;
    const MeshMark& mark;
    std::filesystem::path dataDirectory;
    // Thread-safe; read for the hostname once and for the device name at each connection.
    std::shared_ptr<platform::IdentityStore> identity;
    std::map<std::string, std::string> environment;
    // The helper's configured place; the usual places when absent.
    std::optional<std::string> helperPath;
    std::weak_ptr<ClientHub> clients;
    core::WakeBook* wakeBook = nullptr;
    // Thread-safe; its LAN interfaces are this PC's own.
    std::shared_ptr<core::PowerHub> power;
    // Filled once the port service stands, before the supervisor starts; empty: the ports
    // may be reached.
    std::shared_ptr<std::weak_ptr<IncomingPorts>> ports;
    std::shared_ptr<Records> records;
  };
  static std::shared_ptr<NetSupervisor> create(Areas areas);
  ~NetSupervisor();

  base::SerialExecutor& executor() { return *executor_; }
  const MeshMark& mark() const { return services_.mark; }
  // The record last published; WireNet::off() before the first.
  wire::WireNet current() const;
  // The local window while `join` is ready.
  std::optional<NetWindow> window() const;
  // The local window's generation while it is known (it grows by one each time `join` reports
  // its window): a share client that restarted holds no passes. Thread-safe.
  std::optional<std::int64_t> windowGeneration() const;
  // The reactor its children run on; links to other nodes use it too.
  http::IoReactor& reactor() const { return services_.children.reactor; }
  base::Clock& clock() const { return services_.clock; }
  const platform::LogLines& log() const { return services_.log; }
  // The other machines' hardware tags by machine id, as the last accepted status gave them.
  std::map<std::string, std::string> hardware() const;

  // The share client's window, its key (none when empty) and the passes it should hold:
  // none without a window or an answer. They never enter the supervisor's executor.
  base::Task<std::optional<ShareWindow>> shareWindow();
  base::Task<std::optional<std::string>> shareWindowKey();
  base::Task<std::optional<std::vector<SharedNodeStatus>>> setSharePasses(std::vector<std::string> passes);
  // The service's calls for shares this account received, through the remembered sign-in
  // (SignIn without one; one retry with a new token, as every call through it).
  base::Task<base::Result<std::vector<ReceivedRow>, AccountFailure>> receivedShares();
  base::Task<base::Result<std::vector<SharePass>, AccountFailure>> sharePasses(std::string key);
  base::Task<base::Result<std::monostate, AccountFailure>> leaveReceived(std::string id);

  // Reads net.json, launches `control serve` on a control PC and `join` on a member (the
  // membership file control.json in the `net` folder), then publishes.
  base::Task<void> start(std::uint16_t nodePort);
  // For good: relaunches cancelled, every child's input closed and its grace waited.
  base::Task<void> stop();
  // Joins a network with an invite: refused while another membership operation runs;
  // waits up to kJoinWait for `join` to be ready. Nothing on success.
  base::Task<std::optional<Failure>> joinWithInvite(std::string invite);

  // One command of a client or the admin routes. The hosted-account commands are refused:
  // this node runs no account (kNoAccount).
  base::Task<Outcome> perform(wire::NetCommand command);
  // perform() as a root of the supervisor's own executor; `answer` gets its outcome there.
  void performThen(wire::NetCommand command, std::function<void(Outcome)> answer);

  // The checks of a join command (trimmed, "varnel1.", busy, already a member), then
  // joinWithInvite.
  base::Task<std::optional<Failure>> join(std::string invite);
  // Stops both children and removes the `net` folder and net.json; a folder that stays is a
  // failure (the PC would join again at its next start).
  base::Task<std::optional<Failure>> leave();
  base::Task<std::optional<Failure>> startControl(std::optional<std::string> url, wire::WireNet::Scope scope,
                                                  std::optional<std::string> stun = std::nullopt);
  base::Task<std::optional<Failure>> stopControl();
  // A new invite from the ready control server (varnel-net control invite).
  base::Task<base::Result<wire::WireNetInvite, Failure>> createInvite();
  // The relay key's public half, asked of the helper once per start (varnel-net relay key);
  // a second caller while the first one runs waits for its answer.
  base::Task<void> loadWebKey();
  // Whether a relay certificate is for this PC's relay key; changes nothing.
  std::optional<Failure> checkCertificate(const std::string& certificate) const;
  // relay.cert written (a failed write is a failure) or removed; nothing published.
  base::Task<std::optional<Failure>> storeCertificate(std::string certificate);
  base::Task<std::optional<Failure>> removeCertificate();
  // A new `join` for a changed certificate: now when it is ready, after its ready line when
  // it is still starting.
  void restartJoinForWeb();
  // Returns once no membership operation runs.
  base::Task<void> waitUntilIdle();

  // account.json written, then the account held; a failed write is a failure and changes
  // nothing. Nothing published.
  // A change of account.json or account-session.json off the actor: its failure logged.
  base::Task<std::optional<Failure>> changeAccountFile(std::function<std::optional<std::string>()> change,
                                                       std::string failed);
  base::Task<std::optional<Failure>> storeAccount(AccountRecord record);
  // account.json removed, then the account dropped; one that stays on disk is a failure (the
  // PC would be signed in again at its next start) and the account stays.
  base::Task<std::optional<Failure>> forgetAccount();

  // ---- the hosted account (net_login.cpp) ----
  template <class T>
  using AccountOutcome = base::Result<T, AccountFailure>;
  struct Access {
    std::string token;
    base::Clock::SteadyTime until;
  };
  static constexpr std::string_view kSignInEnded = "기억한 로그인이 끝나 지웠어요: ";
  static constexpr std::string_view kSignInForgotten = "기억한 로그인을 지웠어요: ";
  static constexpr std::string_view kNoRemembered = "기억한 로그인이 없어요. Varnel Code 계정으로 다시 로그인해 주세요.";
  static constexpr std::string_view kBadAccount = "Varnel Code 계정 정보가 이상해요. 다시 로그인해 주세요.";
  static constexpr std::chrono::hours kLocalCheckEvery{6};

  // Whether a hosted-account service is configured; the account commands are refused without.
  bool servesAccount() const { return services_.account.service.has_value(); }
  // Joins the account's network (trimmed invite, checked e-mail and network name, busy,
  // certificate), leaving the network this PC ran or joined on its own; with `session` the
  // sign-in to remember is adopted from it, else `keep`.
  base::Task<std::optional<Failure>> login(std::string invite, std::string email, std::string network,
                                           std::optional<std::string> cert,
                                           std::optional<wire::WireAccountSession> session,
                                           std::optional<RememberedSignIn> keep, bool lost);
  base::Task<std::optional<Failure>> loginLocal(std::string email, std::optional<wire::WireAccountSession> session,
                                                std::optional<RememberedSignIn> keep);
  // A sign-in a client handed over, as one to remember: a refresh token is taken with the
  // given e-mail (checked against the first refresh's), a one-time code is exchanged.
  base::Task<std::optional<RememberedSignIn>> adopt(wire::WireAccountSession session, std::string email);
  base::Task<std::optional<Failure>> logout();
  base::Task<std::optional<Failure>> reconnectAccount();
  // A valid access token of the remembered sign-in: the cached one, or the one refresh in
  // flight, which every caller shares.
  base::Task<AccountOutcome<std::string>> accessToken();
  // This PC registered again with the remembered account (one retry with a new token).
  base::Task<AccountOutcome<AccountService::Connection>> connectRemembered();
  // A one-time signed-in link to a page of the service's site: the url, or the error text.
  struct Link {
    std::optional<std::string> url;
    std::optional<std::string> error;
  };
  base::Task<Link> accountLink(std::string next);
  // accountLink() as a root of the supervisor's own executor; `answer` gets the link there.
  void accountLinkThen(std::string next, std::function<void(Link)> answer);
  static bool isPagePath(std::string_view next);
  // account-session.json written, then the sign-in held (its cached token dropped when it
  // differs); removed, then dropped. A failure changes nothing and is said.
  base::Task<std::optional<Failure>> storeSignIn(RememberedSignIn signIn);
  base::Task<std::optional<Failure>> forgetSignIn();
  std::optional<RememberedSignIn> signIn() const { return signIn_; }  // on the executor
  std::optional<AccountRecord> account() const { return account_; }   // on the executor

  // ---- the owner's share calls through the remembered sign-in (net_shares.cpp) ----
  // Whether this node can share its sessions now: a sign-in is remembered and relay.cert
  // (browser access, which a guest comes through) exists in the data folder.
  base::Task<bool> canShare();
  // The account behind an e-mail address; not signed in: the AccountFailure SignIn.
  base::Task<base::Result<ShareLookup, ShareLookupFailure>> lookupShare(std::string email);
  // One session's whole list sent; SignIn when not signed in.
  base::Task<AccountOutcome<ShareSyncReply>> syncShares(ShareSync sync);
  // Every share the service holds for the node id; SignIn when not signed in.
  base::Task<AccountOutcome<OwnerShares>> ownerShares(std::string node);
  // ---- the app calls of pushes, session groups and feedback (net_app_calls.cpp) ----
  // Each runs one call of the hosted service with the remembered sign-in (SignIn at once
  // without one, or without a service) and waits without blocking its caller.
  // One push (its body as pushBody makes it); the service's answer line goes to the log.
  base::Task<AccountOutcome<AccountService::PushReply>> sendPush(base::WireJSON body);
  // The notice `id` of node `node` was seen: the phones may clear it.
  base::Task<AccountOutcome<AccountService::PushReply>> sendPushSeen(base::Uuid node, std::string id);
  base::Task<AccountOutcome<wire::WireSessionGroups>> sessionGroups();
  base::Task<AccountOutcome<AccountService::GroupsSave>> saveSessionGroups(
      std::vector<wire::WireSessionGroups::Group> groups, std::int64_t baseVersion);
  // Without a remembered sign-in: {ok false, code "signIn"} without a request.
  base::Task<AccountService::FeedbackOutcome> sendFeedback(wire::WireFeedback feedback);
  // The e-mail of the remembered sign-in, or none.
  base::Task<std::optional<std::string>> signedInEmail();

  // The sign-in, sign-out and account-link commands, which only the hosted account answers.
  static bool isHostedAccountCommand(const wire::NetCommand& command);
  static constexpr std::string_view kNoAccount =
      "이 노드는 Varnel Code 계정을 쓰지 않아요. 계정 없이 초대 코드로 들어와 주세요.";

  // The exact argument lists of the two children, as launched now.
  std::vector<std::string> joinArguments() const;
  std::vector<std::string> serveArguments() const;

  std::filesystem::path netDirectory() const { return services_.dataDirectory / "net"; }

  // One running child and what it said.
  struct Running {
    std::shared_ptr<NetChild> child;
    std::optional<std::string> invite;
    bool ready = false;
    std::optional<std::string> lastError;
    std::optional<std::string> restartReason;
  };

 private:
  explicit NetSupervisor(Services services);

  base::Task<void> launchJoin(std::optional<std::string> invite);
  base::Task<void> launchServe();
  base::Task<std::shared_ptr<NetChild>> launch(std::vector<std::string> arguments,
                                               std::vector<std::string> environment,
                                               std::string label, std::string input);
  void watch(const std::shared_ptr<NetChild>& child);
  static base::Task<void> watchChild(NetSupervisor* self, std::shared_ptr<NetChild> child);
  void received(const NetChild::Event& event, const std::shared_ptr<NetChild>& child);
  void joinSaid(const HelperLine& line);
  void serveSaid(const HelperLine& line);
  void joinExited(int code);
  void serveExited(int code);
  void relaunchJoinAfter(base::Clock::Duration delay);
  // Stops `old` (a join already taken out), then launches `join` again if this PC is still a
  // member and no join runs: a leave or stop meanwhile cancels it like any join relaunch.
  void relaunchJoinAfterStopping(std::shared_ptr<NetChild> old);
  void relaunchServeAfter(base::Clock::Duration delay);
  void publish();
  bool joinReady() const;
  std::shared_ptr<NetChild> joinChild() const;  // none without a join record
  // The join record out with its window and polling (a late answer of it finds neither); its
  // child kept for the caller to stop.
  std::shared_ptr<NetChild> takeJoin();
  // Polling the local window while `join` is ready.
  void startPolling();
  void stopPolling();
  static base::Task<void> pollLoop(NetSupervisor* self, std::int64_t generation);
  base::Task<void> poll();
  base::Task<void> restartStuckJoin(std::string reason, bool needsControl);
  void accept(const WindowStatus& status);
  void refreshPeerNames(const std::vector<std::string>& ids, const NetWindow& window);
  void refreshWake(const std::vector<std::string>& ids, const NetWindow& window);
  void learnPeerNames(const std::map<std::string, std::string>& names);
  void writePeerNames();
  void learnWake(const std::map<std::string, std::vector<wire::WireLAN>>& lans);
  std::map<std::string, std::string>& peerNames();
  void changed() { changes_.notify(0); }
  bool isMember() const;
  void removeNetDirectory();
  // A control start that did not come up: its child, net.json and settings go.
  base::Task<Failure> abandonControl(std::string reason);
  // The join itself, by a caller that holds `busy_`.
  base::Task<std::optional<Failure>> joinHeld(std::string invite);
  // Waits on the change counter until `settled` holds or `deadline` passes.
  base::Task<void> waitFor(std::function<bool()> settled, base::Clock::SteadyTime deadline);
  // The polling state (machines refresh, wake checks, peers seen online) a leave forgets.
  void forgetPolling();
  std::filesystem::path controlDirectory() const { return services_.dataDirectory / "control"; }
  // One short helper command to its end: its first non-empty output line and exit code.
  struct OneLine {
    std::string line;
    int code = 0;
  };
  base::Task<base::Result<OneLine, Failure>> runHelperOnce(std::string path, std::vector<std::string> arguments,
                                                         std::string label);
  std::vector<std::string> helperEnvironment() const;

  Services services_;
  mutable std::mutex hubLock_;
  wire::WireNet state_;                 // guarded by hubLock_
  std::optional<NetWindow> window_;     // guarded by hubLock_
  std::int64_t windowGeneration_ = 0;   // guarded by hubLock_
  std::map<std::string, std::string> hardware_;  // guarded by hubLock_

  // On the executor only:
  std::uint16_t nodePort_ = 0;
  bool stopped_ = false;
  bool busy_ = false;
  bool launchingJoin_ = false;
  bool launchingServe_ = false;
  std::optional<NetSettings> settings_;
  std::unique_ptr<Running> join_;
  std::unique_ptr<Running> serve_;
  base::Waiters<int> changes_;
  base::Clock::Duration joinBackoff_ = std::chrono::seconds(2);
  base::Clock::Duration serveBackoff_ = std::chrono::seconds(2);
  base::SpawnHandle joinRetry_;
  base::SpawnHandle serveRetry_;
  std::optional<std::string> serveFailure_;
  struct Served {
    std::optional<std::string> localURL;
    std::optional<bool> mapped, loopback;
  };
  std::optional<Served> served_;
  std::optional<std::string> previousURL_;
  JoinWatchdog watchdog_;
  wire::WireNet::Phase phase_ = wire::WireNet::Phase::Off;
  std::optional<std::string> joinMessage_;
  std::optional<std::string> serveMessage_;
  std::optional<std::string> name_;
  std::optional<std::string> selfID_;
  std::vector<wire::WireNet::Machine> machines_;
  // The running join's control link, from its window's last answer; none without a join.
  std::optional<wire::WireNet::ControlLink> controlLink_;
  std::optional<std::string> webKey_;
  bool webRestartPending_ = false;
  base::SpawnHandle webKeyTask_;
  bool webKeyTried_ = false;
  bool webKeyLoading_ = false;
  std::optional<wire::WireNet::Web::Status> webStatus_;
  std::optional<std::string> webMessage_;
  std::int64_t failedJoins_ = 0;
  // The hosted account: the one committed with account.json, the one of a login whose join
  // is not ready yet, and what the rejoin last heard from the service.
  std::optional<AccountRecord> account_;
  std::optional<AccountRecord> pendingAccount_;
  std::optional<std::string> accountProblem_;
  std::optional<base::Clock::SteadyTime> lastRejoin_;
  // While the supervisor itself takes its join down for the account: that exit is no failure.
  bool loggingOut_ = false;
  base::SpawnHandle poller_;
  std::int64_t pollGeneration_ = 0;  // a loop of an older generation ends
  bool watchdogChecking_ = false;
  std::optional<std::map<std::string, std::string>> peerNames_;  // peers.json, read on first use
  bool peerNamesWriting_ = false;  // a write of peers.json is under way
  bool peerNamesOwed_ = false;     // the names changed since it began
  std::map<std::string, base::Clock::SteadyTime> peerNamesCheckedAt_;
  std::map<std::string, base::Clock::SteadyTime> wakeCheckedAt_;
  std::set<std::string> onlineBefore_;

  // The account side (net_login.cpp).
  bool hasSignIn() const { return signIn_.has_value(); }
  // account.json and account-session.json as start() finds them; what does not read is none.
  void loadAccount();
  void commitPendingAccount();
  void dropPendingAccount();
  void startRejoin();
  base::Task<void> rejoin();
  base::Task<std::optional<Failure>> joinForAccount(std::string invite, AccountRecord record,
                                                    std::optional<RememberedSignIn> keep);
  base::Task<std::optional<std::string>> networkUser();
  base::Task<void> logoutFromControl(std::string saying);
  base::Task<AccountOutcome<std::string>> refreshOnce(RememberedSignIn old);
  void watchLocalAccount(bool checkNow);
  base::Task<bool> checkLocalAccount();
  template <class T>
  base::Task<AccountOutcome<T>> withRememberedSignIn(
      std::function<base::Task<AccountOutcome<T>>(const AccountService&, std::string, std::string)> body,
      bool logForget);
  // A refusal of the sign-in in use ends it, when it is still the remembered one.
  base::Task<void> endRefusedSignIn(const RememberedSignIn& used, const AccountFailure& failure, bool log);

  std::optional<RememberedSignIn> signIn_;
  // account-session.json's changes take turns in the order they were given on the actor, one
  // off it at a time, so the file ends as the last word said however the pool orders them.
  WriteTurns signInTurns_;
  base::Task<std::optional<Failure>> changeSignInFile(std::function<std::optional<std::string>()> change,
                                                      std::string failed);
  std::optional<RememberedSignIn> pendingSignIn_;
  std::optional<Access> access_;
  SharedFlight<AccountOutcome<std::string>> refresh_{services_.clock};
  // A sign-in adopted with a refresh token carries the e-mail the client gave: its first
  // refresh says whose the token is.
  std::optional<RememberedSignIn> unchecked_;
  bool reconnecting_ = false;
  bool committing_ = false;  // a ready join's pending account is being written
  std::optional<Failure> commitFailure_;
  base::SpawnHandle localCheck_;
  bool localChecking_ = false;

  std::unique_ptr<base::SerialExecutor> executor_;  // last: its roots end before the rest goes
};

}  // namespace varnel::kit
