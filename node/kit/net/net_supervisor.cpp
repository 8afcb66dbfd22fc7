/*
 * Starts, watches and restarts the helper's two children, `control serve` and `join`, and turns
 * what they say into the one record that readers get. Each child has a watch task that hands its
 * lines and its exit to received(); the handlers behind it change the fields and call publish().
 * The fields belong to the serial executor, and since each wait lets other work in, stopped_,
 * join_ and serve_ are checked again afterwards. What other threads read is copied out under
 * hubLock_. start() has to come first, because it supplies the port that joinArguments() passes
 * on.
 */
#include "node/kit/net/net_supervisor.h"

#include <algorithm>
#include <utility>

#include "base/async/sleep.h"
#include "platform/instance/node_paths.h"
#include "platform/instance/state_files.h"

namespace varnel::kit {

namespace {

using Phase = wire::WireNet::Phase;

// The cap of the doubling back-off of both children, which begins again at two seconds once a
// child is ready.
constexpr base::Clock::Duration kLongestBackoff = std::chrono::seconds(30);

const std::string kLongOffline = "제어 서버와 오래 끊겨 있어요";
const std::string kNoWindow = "varnel-net이 로컬 창구 주소를 알리지 않았어요";
const std::string kJoinFailed = "기기 네트워크에 들어가지 못했어요";
const std::string kJoinSlow = "기기 네트워크에 들어가는 데 너무 오래 걸려요. 계속 시도하는 중이에요.";

std::string seconds(std::optional<std::int64_t> value) { return std::to_string(value.value_or(0)); }

}  // namespace

std::shared_ptr<NetSupervisor> NetSupervisor::create(Services services) {
  return std::shared_ptr<NetSupervisor>(new NetSupervisor(std::move(services)));
}

NetSupervisor::NetSupervisor(Services services)
    : services_(std::move(services)),
      executor_(std::make_unique<base::SerialExecutor>("varnel-net", services_.clock)) {
  executor_->useBlockingPool(services_.pool);
}

// The executor goes first (declared last): its roots (watches, relaunches) end before the
// fields they touch.
NetSupervisor::~NetSupervisor() = default;

// Returns a copy under the lock, so it can be called from any thread.
wire::WireNet NetSupervisor::current() const {
  std::lock_guard guard(hubLock_);
  return state_;
}

std::optional<NetWindow> NetSupervisor::window() const {
  std::lock_guard guard(hubLock_);
  return window_;
}

// Tells two joins apart that happen to use the same address: the number grows with each ready
// join, while the address may repeat. There is none without a window.
std::optional<std::int64_t> NetSupervisor::windowGeneration() const {
  std::lock_guard guard(hubLock_);
  if (!window_) return std::nullopt;
  return windowGeneration_;
}

// Reads join_ without a lock, so it is for code on the executor.
bool NetSupervisor::joinReady() const { return join_ && join_->ready; }

std::shared_ptr<NetChild> NetSupervisor::joinChild() const { return join_ ? join_->child : nullptr; }

// Lets go of the join and hands its child to the caller, still running; the caller has to stop it.
// As join_ is empty from here on, received() ignores the child's remaining lines and its exit.
std::shared_ptr<NetChild> NetSupervisor::takeJoin() {
  std::shared_ptr<NetChild> child = joinChild();
  join_.reset();
  controlLink_.reset();
  // Wakes those waiting on the children, such as joinHeld(), whose condition also holds once join_
  // is gone.
  changed();
  {
    std::lock_guard guard(hubLock_);
    window_.reset();
  }
  stopPolling();
  return child;
}

// Membership is the presence of control.json, nothing else. A failed check counts as not a member,
// so no join is launched for it.
bool NetSupervisor::isMember() const {
  std::error_code error;
  return std::filesystem::exists(netDirectory() / "control.json", error);
}

// Also ends the membership, because control.json lies in this folder. Errors are ignored, so a
// folder that cannot be removed is not reported.
void NetSupervisor::removeNetDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(netDirectory(), ignored);
}

std::vector<std::string> NetSupervisor::helperEnvironment() const {
  // The secret and an invite go on the child's input: an environment is readable in /proc.
  std::vector<std::string> environment;
  for (const auto& [key, value] : services_.environment)
    if (key != "VARNEL_MESH_SECRET" && key != "VARNEL_INVITE") environment.push_back(key + "=" + value);
  return environment;
}

std::vector<std::string> NetSupervisor::joinArguments() const {
  const std::filesystem::path& data = services_.dataDirectory;
  std::vector<std::string> arguments = {"join", "--dir=" + netDirectory().string(),
                                        "--name=" + services_.hostname,
                                        "--node=127.0.0.1:" + std::to_string(nodePort_)};
  // A control PC joins its own coordination server over its own address.
  if (settings_)
    if (auto url = ControlAddress::selfURL(NetSettings::listenOf(*settings_)))
      arguments.push_back("--control-url=" + *url);
  // With no callback set, incoming ports count as allowed and join is given no flag.
  if (services_.allowsIncomingPorts && !services_.allowsIncomingPorts())
    arguments.push_back("--tunnel-port=0");
  std::error_code error;
  // The two files go together: a certificate without its key adds neither flag.
  if (std::filesystem::exists(data / "relay.cert", error) && std::filesystem::exists(data / "relay.key", error)) {
    arguments.push_back("--relay-cert-file=" + (data / "relay.cert").string());
    arguments.push_back("--relay-key-file=" + (data / "relay.key").string());
  }
  // Where the relay is: both the relay agent and the share client need it, so it goes with
  // or without a certificate. Unset, join falls back on its own defaults.
  for (std::string& argument : RelayEndpoint::fromEnvironment(services_.environment).joinArguments())
    arguments.push_back(std::move(argument));
  // The share client's key: the passes of sessions other accounts share with this one are
  // issued for it (made by join on first use).
  arguments.push_back("--share-key-file=" + (netDirectory() / "share.key").string());
  // The secrets are read from descriptor 0, the input on which launchJoin() sends the mesh secret
  // and the invite.
  arguments.insert(arguments.end(), {"--json", "--parent-stdin", "--secrets-fd=0"});
  return arguments;
}

std::vector<std::string> NetSupervisor::serveArguments() const {
  if (!settings_) return {};
  const bool internet = settings_->scope == wire::WireNet::Scope::Internet;
  // With the internet scope the server is told "public" even when settings_ already holds an
  // address from an earlier run. The ready line then brings the current address, and serveSaid()
  // compares it with the stored one.
  std::vector<std::string> arguments = {
      "control", "serve", "--dir=" + (services_.dataDirectory / "control").string(),
      "--url=" + (internet ? std::string("public") : settings_->controlURL),
      "--listen=" + NetSettings::listenOf(*settings_)};
  if (settings_->stun) arguments.push_back("--stun=" + *settings_->stun);
  arguments.insert(arguments.end(), {"--json", "--parent-stdin"});
  return arguments;
}

base::Task<void> NetSupervisor::start(std::uint16_t nodePort) {
  co_await *executor_;
  if (stopped_) co_return;
  // Stored before any launch, because joinArguments() puts it in the --node flag.
  nodePort_ = nodePort;
  // A missing or damaged net.json leaves this PC no control PC; nothing is reported.
  auto read = platform::readStateFile(services_.dataDirectory / "net.json");
  if (read.isOk() && read.value()) settings_ = NetSettings::decode(*read.value());
  // Likewise the account files: what is missing or does not read signs this PC in to nothing.
  if (servesAccount()) loadAccount();
  // The control server is launched ahead of the join, since this PC's own join connects to it.
  // What is awaited is the launch of the child, not its ready line.
  if (settings_) {
    auto serving = launchServe();
    co_await serving;
  }
  if (isMember()) {
    auto joining = launchJoin(std::nullopt);
    co_await joining;
  }
  publish();
  webKeyTask_ = base::spawn(*executor_, "relay key", [this]() -> base::Task<void> {
    auto loading = loadWebKey();
    co_await loading;
  });
  watchLocalAccount(true);
}

base::Task<void> NetSupervisor::stop() {
  co_await *executor_;
  // Set before anything is awaited: launches under way, relaunches and exit handlers all check it
  // and then start nothing new.
  stopped_ = true;
  webKeyTask_.cancel();
  localCheck_.cancel();
  joinRetry_.cancel();
  serveRetry_.cancel();
  std::vector<std::shared_ptr<NetChild>> children;
  // Both children leave their fields before the first wait, so their exits are not taken for
  // failures and bring no relaunch.
  if (std::shared_ptr<NetChild> child = takeJoin()) children.push_back(std::move(child));
  if (serve_) children.push_back(serve_->child);
  serve_.reset();
  changed();
  for (const auto& child : children) {
    auto stopping = child->stop(kStopGrace);
    co_await stopping;
  }
  // A launch under way ends its child itself once started; its wait is bounded the same way.
  const auto deadline = services_.clock.steadyNow() + 2 * kStopGrace + NetChild::kKillWait;
  while ((launchingJoin_ || launchingServe_) && services_.clock.steadyNow() < deadline) {
    const auto since = changes_.notifiedCount();
    if (!launchingJoin_ && !launchingServe_) break;
    auto waiting = changes_.wait(0, deadline, base::WaitOptions{.since = since});
    co_await waiting;
  }
}

// busy_ is held through all the waits of the join, so a second command is refused at once instead
// of changing the same join.
base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::joinWithInvite(std::string invite) {
  co_await *executor_;
  if (busy_) co_return Failure{std::string(kBusy)};
  busy_ = true;
  auto joining = joinHeld(std::move(invite));
  std::optional<Failure> failure = co_await joining;
  busy_ = false;
  // Lets whoever waits for the command to end look at busy_ again.
  changed();
  co_return failure;
}

base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::joinHeld(std::string invite) {
  joinMessage_.reset();
  // On a control PC the server's message stays, because it is about a server that this new join
  // does not replace.
  if (!settings_) serveMessage_.reset();
  machines_.clear();
  phase_ = Phase::Starting;
  publish();
  auto joining = launchJoin(std::move(invite));
  co_await joining;
  publish();
  // Until `join` is ready or gone, rechecked on every change of the children.
  auto waiting = waitFor([this] { return !join_ || join_->ready; }, services_.clock.steadyNow() + kJoinWait);
  co_await waiting;
  if (join_ && join_->ready) co_return std::nullopt;
  // No join is left: the launch failed or the child has exited. Both paths leave their reason in
  // joinMessage_, which is returned here.
  if (!join_) co_return Failure{joinMessage_.value_or(kJoinFailed)};
  // Only the caller's wait is over. The child keeps running and may still become ready later.
  co_return Failure{kJoinSlow};
}

base::Task<void> NetSupervisor::waitFor(std::function<bool()> settled, base::Clock::SteadyTime deadline) {
  while (!settled() && services_.clock.steadyNow() < deadline) {
    // The count is taken before the condition is tested again. A change that comes between that
    // test and the wait has already moved the count, so the wait ends at once instead of sleeping
    // through it until the deadline.
    const auto since = changes_.notifiedCount();
    if (settled()) break;
    auto waiting = changes_.wait(0, deadline, base::WaitOptions{.since = since});
    co_await waiting;
  }
}

// Gives a null child for either failure. A missing helper leaves its message in the field for the
// label; a program that would not start is just logged, and the caller fills in a general message.
base::Task<std::shared_ptr<NetChild>> NetSupervisor::launch(std::vector<std::string> arguments,
                                                            std::vector<std::string> environment,
                                                            std::string label, std::string input) {
  std::optional<std::string> path = services_.locateHelper ? services_.locateHelper() : std::nullopt;
  if (!path) {
    (label == "join" ? joinMessage_ : serveFailure_) = std::string(NetChild::kHelperMissing);
    services_.log.error(std::string(NetChild::kHelperMissing));
    co_return nullptr;
  }
  NetChild::Spec spec{.helper = *path,
                      .arguments = std::move(arguments),
                      .environment = std::move(environment),
                      .label = label,
                      .input = std::move(input)};
  // Blocks until the program has exec'd: on the pool, never on the actor.
  auto starting = base::offThread(services_.pool, [children = services_.children, spec]() {
    return NetChild::launch(children, spec);
  });
  auto launched = co_await starting;
  if (launched.isError()) {
    services_.log.error("varnel-net " + label + "을 실행하지 못했어요: " + launched.error().text());
    co_return nullptr;
  }
  co_return launched.releaseValue();
}

base::Task<void> NetSupervisor::launchJoin(std::optional<std::string> invite) {
  // Marked before the first wait: a second launch meanwhile finds it and does nothing.
  if (stopped_ || join_ || launchingJoin_) co_return;
  launchingJoin_ = true;
  // Two lines in a fixed order, the secret and then the invite. Without an invite the second line
  // is sent empty.
  const std::string input = services_.mark.secret() + "\n" + invite.value_or("") + "\n";
  auto launching = launch(joinArguments(), helperEnvironment(), "join", input);
  std::shared_ptr<NetChild> child = co_await launching;
  // launchingJoin_ stays set until this child has been stopped, because stop() waits for that flag
  // and could otherwise return with the child still running.
  if (stopped_ && child) {
    // Stopped meanwhile: this child ends here, and the stop waits for it.
    auto stopping = child->stop(kStopGrace);
    co_await stopping;
    launchingJoin_ = false;
    changed();
    co_return;
  }
  launchingJoin_ = false;
  changed();
  if (!child) {
    // A message that launch() has set, such as the missing helper's, is more exact and is kept.
    if (!joinMessage_) joinMessage_ = std::string(NetChild::kNotStarted);
    // With an invite the join was a new one, so its folder goes and the phase returns to Off.
    // Without one this PC is a member and shows Failed.
    if (invite) {
      removeNetDirectory();
      phase_ = Phase::Off;
    } else {
      phase_ = Phase::Failed;
    }
    co_return;
  }
  // Stored before watch() starts below, or the child's first lines would match no held child and
  // be ignored.
  join_ = std::make_unique<Running>(Running{.child = child, .invite = std::move(invite)});
  controlLink_.reset();
  changed();
  // A member shown as Failed stays so through its relaunches until a ready line makes it Joined.
  // joinHeld() sets Starting itself beforehand, so a join by invite is not affected.
  if (phase_ != Phase::Failed) phase_ = Phase::Starting;
  watch(child);
}

base::Task<void> NetSupervisor::launchServe() {
  if (stopped_ || serve_ || !settings_ || launchingServe_) co_return;
  launchingServe_ = true;
  // What stops this launch is told as it is (a missing helper says where to put it).
  const std::optional<std::string> earlier = std::exchange(serveFailure_, std::nullopt);
  auto launching = launch(serveArguments(), helperEnvironment(), "control", "");
  std::shared_ptr<NetChild> child = co_await launching;
  if (stopped_ && child) {
    auto stopping = child->stop(kStopGrace);
    co_await stopping;
    launchingServe_ = false;
    changed();
    co_return;
  }
  launchingServe_ = false;
  changed();
  if (!child) {
    if (!serveFailure_) serveFailure_ = std::string(NetChild::kNotStarted);
    // A message from serveExited() says why the server stopped and is not overwritten by a
    // relaunch that did not start.
    if (!serveMessage_) serveMessage_ = "제어 서버를 켜지 못했어요: " + *serveFailure_;
    co_return;
  }
  // The launch worked, so the earlier reason goes back, unless a newer one was set during the
  // wait.
  if (!serveFailure_) serveFailure_ = earlier;
  serve_ = std::make_unique<Running>(Running{.child = child});
  changed();
  watch(child);
}

void NetSupervisor::watch(const std::shared_ptr<NetChild>& child) {
  base::spawn(*executor_, watchChild, this, child);
}

// A root of the supervisor's own executor, which the supervisor destroys first: the plain
// pointer never outlives it.
base::Task<void> NetSupervisor::watchChild(NetSupervisor* self, std::shared_ptr<NetChild> child) {
  while (true) {
    auto next = child->next();
    std::optional<NetChild::Event> event = co_await next;
    // No event means that the child has nothing more to say, and the watch ends with it.
    if (!event) co_return;
    // The wait may resume elsewhere, and received() changes fields that belong to the executor.
    co_await *self->executor_;
    self->received(*event, child);
    if (event->kind == NetChild::Event::Kind::Exit) co_return;
  }
}

// Children are told apart by the pointer, not by a name, so a late event of a replaced child
// cannot be taken for one of its successor.
void NetSupervisor::received(const NetChild::Event& event, const std::shared_ptr<NetChild>& child) {
  const bool ofJoin = join_ && join_->child == child;
  const bool ofServe = !ofJoin && serve_ && serve_->child == child;
  if (event.kind == NetChild::Event::Kind::Exit) {
    if (ofJoin) joinExited(event.code);
    if (ofServe) serveExited(event.code);
    return;
  }
  // A line of a child the supervisor no longer holds, or no event line, changes nothing.
  if (!ofJoin && !ofServe) return;
  std::optional<HelperLine> line = HelperLine::decode(event.line);
  if (!line) return;
  if (ofJoin) joinSaid(*line);
  if (ofServe) serveSaid(*line);
}

void NetSupervisor::joinSaid(const HelperLine& line) {
  const std::string event = line.event.value_or("");
  // Control lines are just logged here. The link in the record comes from poll(), which reads it
  // from the window.
  if (event == "control") {
    const bool online = line.online.value_or(false);
    if (line.resumed == true) {
      services_.log.info("기기 네트워크 도우미가 잠에서 깨어났어요 (" + seconds(line.slept) +
                         "초 멈춰 있었어요). 제어 서버와 " + (online ? "이어져 있어요" : "끊겨 있어요"));
    } else {
      services_.log.info(online ? "기기 네트워크 도우미가 제어 서버와 이어졌어요"
                                : "기기 네트워크 도우미가 제어 서버와 끊겼어요");
    }
    return;
  }
  if (event == "restart") {
    // Notes the reason and does nothing yet: the child ends by itself, and joinExited() then uses
    // the reason to tell a planned restart from a failure.
    join_->restartReason = line.message.value_or(kLongOffline);
    changed();
    return;
  }
  // Chosen by the member and not by the event name, so a line that carries `relay` ends here even
  // if its event is one handled below.
  if (line.relay) {
    webStatus_ = base::enumFromRaw<wire::WireNet::Web::Status>(*line.relay);
    // The message is kept for the Failed status alone; any other status clears the old one.
    webMessage_ = webStatus_ == wire::WireNet::Web::Status::Failed ? line.message : std::nullopt;
    publish();
    return;
  }
  if (event == "ready") {
    std::optional<NetWindow> window = line.local ? NetWindow::parse(*line.local) : std::nullopt;
    // A join without a usable window address is not ready. The reason is stored and is the one
    // shown if the child then exits.
    if (!window) {
      join_->lastError = kNoWindow;
      changed();
      return;
    }
    join_->ready = true;
    changed();
    joinBackoff_ = std::chrono::seconds(2);
    watchdog_.noteReady(services_.clock.wallNow());
    {
      std::lock_guard guard(hubLock_);
      // The address and its number change under one lock, so a reader that takes both under the
      // lock gets a matching pair.
      window_ = *window;
      ++windowGeneration_;
    }
    phase_ = Phase::Joined;
    joinMessage_.reset();
    if (line.hostname) name_ = line.hostname;
    if (line.id && !line.id->empty()) selfID_ = line.id;
    failedJoins_ = 0;
    accountProblem_.reset();
    // A pending account becomes this PC's account just now, when the join has worked. A first join
    // that ends before this drops it in joinExited().
    commitPendingAccount();
    publish();
    // Comes after the window is stored, because a poll that finds no window returns without asking
    // anything.
    startPolling();
    if (webRestartPending_) {
      // Cleared before the task is started, so the owed restart happens once and not again when
      // the restarted join is ready.
      webRestartPending_ = false;
      // After the command that launched this join has ended, which may be waiting for it.
      base::spawn(*executor_, "owed join restart for the web", [this]() -> base::Task<void> {
        auto idle = waitUntilIdle();
        co_await idle;
        if (!stopped_) restartJoinForWeb();
      });
    }
    services_.log.info("기기 네트워크에 들어갔어요: " + line.hostname.value_or(services_.hostname) +
                       " (기기 ID " + line.id.value_or("?") + ")");
    return;
  }
  if (event == "error") {
    join_->lastError = line.message;
    changed();
  }
}

void NetSupervisor::serveSaid(const HelperLine& line) {
  const std::string event = line.event.value_or("");
  if (event == "error") {
    serve_->lastError = line.message;
    changed();
    return;
  }
  if (event != "ready") return;
  serve_->ready = true;
  changed();
  serveBackoff_ = std::chrono::seconds(2);
  serveMessage_.reset();
  // Replaced as a whole, so nothing from an earlier run of the server remains. An empty local URL
  // counts as none.
  served_ = Served{.localURL = line.localURL && !line.localURL->empty() ? line.localURL : std::nullopt,
                   .mapped = line.mapped,
                   .loopback = line.loopback};
  const bool internet = settings_ && settings_->scope == wire::WireNet::Scope::Internet;
  if (internet) {
    services_.log.info("제어 서버: " + line.url.value_or("?") + " (이 네트워크 " + line.localURL.value_or("?") +
                       ", 공유기 포트 " + (line.mapped == true ? "열림" : "못 엶") + ", 되돌아가기 " +
                       (line.loopback == true ? "됨" : "안 됨") + ")");
  }
  if (line.url && !line.url->empty() && settings_ && *line.url != settings_->controlURL) {
    const std::string old = settings_->controlURL;
    // Just a real address is remembered as the previous one. Going from "public" to address A
    // stores A quietly; a later change from A to B keeps A in previousURL_ and logs that the other
    // machines need a new invitation.
    if (internet && old != "auto" && old != "public") {
      previousURL_ = old;
      services_.log.info("공인 주소가 바뀌었어요: " + old + " → " + *line.url +
                         ". 다른 기기를 다시 초대해야 해요.");
    }
    // Changed before encode() runs below, so the bytes written to net.json already hold the new
    // address.
    settings_->controlURL = *line.url;
    // Written on the pool; a failure is logged and the new address stays in memory.
    base::spawn(*executor_, "net.json", [this, file = services_.dataDirectory / "net.json",
                                         bytes = settings_->encode()]() -> base::Task<void> {
      auto writing = base::offThread(services_.pool, [file, bytes] {
        return platform::replaceStateFile(file, bytes, platform::FileSecrecy::OwnerOnly);
      });
      auto written = co_await writing;
      if (written.isError())
        services_.log.error("제어 PC 설정(net.json)을 쓰지 못했어요: " + written.error().text());
    });
  }
  publish();
}

// Sorts the end of a join into four cases: asked for, so nothing follows; announced by the helper
// after being ready, so it is relaunched without showing a failure; a member's failure, so it is
// shown and retried; and a first join that never became ready, so its traces are removed.
void NetSupervisor::joinExited(int code) {
  // Moved out first, so joinReady(), the waiters and publish() see no join, while the old one can
  // still be read here.
  std::unique_ptr<Running> old = std::move(join_);
  controlLink_.reset();
  changed();
  {
    std::lock_guard guard(hubLock_);
    window_.reset();
  }
  stopPolling();
  if (old->child->stopping() || stopped_ || loggingOut_) return;  // the end was asked for
  if (old->restartReason && old->ready) {
    services_.log.info("기기 네트워크 도우미가 다시 붙으려고 끝났어요: " + *old->restartReason + ". 다시 띄워요");
    // The pause is worked out from the restarts counted so far, before this one is noted, and is
    // at least one second even when the rule gives less.
    const base::Clock::Duration delay =
        std::max<base::Clock::Duration>(JoinWatchdog::restartPause(watchdog_.restarts()), std::chrono::seconds(1));
    watchdog_.noteRestart(services_.clock.wallNow());
    phase_ = Phase::Starting;
    // Armed before the record goes out, so whoever reads it finds the relaunch under way.
    relaunchJoinAfter(delay);
    publish();
    return;
  }
  // The child's own last error is preferred; the exit code is the fallback.
  const std::string message =
      old->lastError.value_or("기기 네트워크 도우미가 끝났어요 (코드 " + std::to_string(code) + ")");
  services_.log.error("기기 네트워크 도우미(join)가 끝났어요: " + message);
  // A join that had an invite but was ready once is a member by now, so it is retried like one
  // started without an invite.
  if (!old->invite || old->ready) {
    // A member that lost its helper: shown, and started again after the back-off.
    phase_ = Phase::Failed;
    joinMessage_ = message;
    // The machines stay listed but go offline, since nothing can be known of them without the
    // helper.
    for (auto& machine : machines_) machine.online = false;
    // Uses the present delay and doubles it afterwards. Failures in a row after a ready join wait
    // 2, 4, 8, 16 and then 30 seconds, as 32 is over the cap.
    relaunchJoinAfter(joinBackoff_);
    joinBackoff_ = std::min(2 * joinBackoff_, kLongestBackoff);
    // Counted before the facts are gathered, so the rejoin rule sees this failure too.
    ++failedJoins_;
    publish();
    const RejoinRule::Facts facts{.account = account_.has_value(),
                                  .signIn = hasSignIn(),
                                  .failedJoins = failedJoins_,
                                  .lastError = old->lastError,
                                  .lastRejoin = lastRejoin_};
    if (RejoinRule::starts(facts, services_.clock.steadyNow())) {
      // Noted before the rejoin starts, so a failure during it is judged against this attempt and
      // not the one before.
      lastRejoin_ = services_.clock.steadyNow();
      startRejoin();
    }
    return;
  }
  // A first join whose invite did not take: nothing of it stays.
  removeNetDirectory();
  dropPendingAccount();
  phase_ = Phase::Off;
  joinMessage_ = message;
  // publish() leaves out the name and id while the phase is Off.
  name_.reset();
  machines_.clear();
  publish();
}

void NetSupervisor::serveExited(int code) {
  std::unique_ptr<Running> old = std::move(serve_);
  changed();
  if (old->child->stopping() || stopped_) return;
  const std::string message =
      old->lastError.value_or("제어 서버가 끝났어요 (코드 " + std::to_string(code) + ")");
  serveFailure_ = message;
  services_.log.error("제어 서버(control serve)가 끝났어요: " + message);
  // Without settings there is no server to run, so the failure is logged and no relaunch is
  // planned.
  if (!settings_) return;
  serveMessage_ = "제어 서버가 멈췄어요: " + message + ". 다시 켜는 중이에요.";
  relaunchServeAfter(serveBackoff_);
  publish();
  serveBackoff_ = std::min(2 * serveBackoff_, kLongestBackoff);
}

// A relaunch replaced by a newer one is let go, not cancelled: if it still fires it finds a
// child running and does nothing.
void NetSupervisor::relaunchJoinAfter(base::Clock::Duration delay) {
  joinRetry_ = base::spawn(*executor_, "join relaunch", [this, delay]() -> base::Task<void> {
    if (co_await base::sleepFor(delay) == base::SleepEnd::Cancelled) co_return;
    // Checked after the sleep, when a command may have started a join or the folder with the
    // membership may be gone.
    if (stopped_ || join_ || !isMember()) co_return;
    auto joining = launchJoin(std::nullopt);
    co_await joining;
    publish();
  });
}

void NetSupervisor::relaunchJoinAfterStopping(std::shared_ptr<NetChild> old) {
  joinRetry_ = base::spawn(*executor_, "join restart", [this, old = std::move(old)]() -> base::Task<void> {
    // The old child is stopped before the new one starts, because both are given the same folder
    // in --dir.
    auto stopping = old->stop(kStopGrace);
    co_await stopping;
    if (stopped_ || join_ || !isMember()) co_return;
    auto joining = launchJoin(std::nullopt);
    co_await joining;
    publish();
  });
}

void NetSupervisor::relaunchServeAfter(base::Clock::Duration delay) {
  serveRetry_ = base::spawn(*executor_, "control relaunch", [this, delay]() -> base::Task<void> {
    if (co_await base::sleepFor(delay) == base::SleepEnd::Cancelled) co_return;
    if (stopped_) co_return;
    // launchServe() itself does nothing when a server is running, is being launched or has no
    // settings, so no check for that is needed here.
    auto serving = launchServe();
    co_await serving;
    publish();
  });
}

// Builds the whole record from the fields each time, so callers change the fields first and then
// call this; no part of the record is edited in place.
void NetSupervisor::publish() {
  wire::WireNet record;
  record.phase = phase_;
  // One message is shown, by rank: an account problem while the phase is Failed, then the join's
  // message, then the server's. A server failure therefore shows once the join has nothing to say.
  record.message = phase_ == Phase::Failed && accountProblem_ ? accountProblem_
                   : joinMessage_                            ? joinMessage_
                                                             : serveMessage_;
  if (phase_ != Phase::Off) {
    record.name = name_;
    record.id = selfID_;
  }
  // "auto" and "public" are not addresses that others could use, so the control part is left out
  // until the server has reported a real URL.
  if (settings_ && settings_->controlURL != "auto" && settings_->controlURL != "public") {
    wire::WireNet::Control control{.url = settings_->controlURL,
                                   .running = serve_ && serve_->ready,
                                   .scope = settings_->scope.value_or(wire::WireNet::Scope::Local),
                                   .previousURL = previousURL_};
    if (served_) {
      control.localURL = served_->localURL;
      control.mapped = served_->mapped;
      control.loopback = served_->loopback;
    }
    record.control = std::move(control);
  }
  // Only a ready join's: a helper starting anew has not read its link yet.
  if (joinReady()) record.controlLink = controlLink_;
  // The wake details are added to the published copy; machines_ itself stays as poll() made it.
  record.machines = services_.wakeBook
                        ? core::WakeBook::decorate(machines_, services_.wakeBook->entries(), selfID_,
                                                   services_.localLAN ? services_.localLAN()
                                                                      : std::vector<wire::WireLAN>{})
                        : machines_;
  std::error_code error;
  // The certificate file decides whether the web part is enabled. With a key alone the part
  // carries just the key, and with neither it is absent.
  if (std::filesystem::exists(services_.dataDirectory / "relay.cert", error)) {
    record.web = wire::WireNet::Web{.key = webKey_, .enabled = true, .status = webStatus_, .message = webMessage_};
  } else if (webKey_) {
    record.web = wire::WireNet::Web{.key = webKey_};
  }
  // Both flags are sent in one state only: `remembered` is true or absent, and `remote` is false
  // or absent.
  if (account_)
    record.account = wire::WireNet::Account{.email = account_->email,
                                            .remembered = hasSignIn() ? std::optional<bool>(true) : std::nullopt,
                                            .remote = account_->thisPCOnly() ? std::optional<bool>(false)
                                                                             : std::nullopt};
  {
    std::lock_guard guard(hubLock_);
    // An unchanged record is not delivered again, so callers may publish freely. The lock ends
    // with this block, so a receiver can call current() during delivery.
    if (record == state_) return;
    state_ = record;
  }
  // Only this executor publishes, so the records leave in the order they were made.
  if (services_.deliver) services_.deliver(record);
}

}  // namespace varnel::kit
