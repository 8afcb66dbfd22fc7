#include "node/kit/node/node.h"

#include <chrono>
#include <set>
#include <vector>

#include "base/async/blocking.h"
#include "base/async/detached_thread.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/books/update_restarts.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/client/hello_features.h"
#include "node/kit/controls/session_controls.h"
#include "node/kit/copy/local_copies.h"
#include "node/kit/dispatch/area_links.h"
#include "node/kit/dispatch/book_links.h"
#include "node/kit/dispatch/client_links.h"
#include "node/kit/dispatch/cross_links.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/dispatch/machine_links.h"
#include "node/kit/dispatch/session_links.h"
#include "node/kit/dispatch/state_parts.h"
#include "node/kit/gates/share_gates.h"
#include "node/kit/history/history_desk.h"
#include "node/kit/hooks/hook_desk.h"
#include "node/kit/memo/memo_editor.h"
#include "node/kit/net/control_check.h"
#include "node/kit/polish/polish_desk.h"
#include "node/kit/ports/port_requests.h"
#include "node/kit/ports/port_service.h"
#include "node/kit/prompt/session_prompts.h"
#include "node/kit/publish/chat_delivery.h"
#include "node/kit/publish/client_publisher.h"
#include "node/kit/publish/guest_desk.h"
#include "node/kit/publish/sender_desk.h"
#include "node/kit/received/received_desk.h"
#include "node/kit/run/local_runs.h"
#include "node/kit/screen/screen_readiness_watch.h"
#include "node/kit/screen/screen_stream.h"
#include "node/kit/shell/shell_command.h"
#include "platform/instance/node_paths.h"

namespace varnel::kit {

namespace {

// How long a stop waits for the agents to take the answers of their held requests; the
// process ends 4 s after the stop began whatever is left.
constexpr std::chrono::milliseconds kHeldAnswerWait{500};
// How long a stop waits for memo writes in flight (each is one small file replace).
constexpr std::chrono::milliseconds kWriteWait{2000};

// What a callback answers once the node dropped the area it reaches.
base::Task<void> nothing() { co_return; }

base::Task<DispatchAreas::Rename> renameRefused() {
  co_return DispatchAreas::Rename{DispatchAreas::RenameOutcome::SaveFailed, {}};
}

}  // namespace

// What only the node knows, as its areas reach it (dispatch/session_links.h), holding the
// node weakly: once it is gone each answer is empty and each action does nothing.
class Node::ForAreas final : public NodeWork {
 public:
  explicit ForAreas(std::weak_ptr<Node> node) : node_(std::move(node)) {}
  // The rows' table holds references into the node: the desk is the node's, so the node
  // stands while a client's message is handled on its actor.
  base::Task<void> dispatch(const wire::ClientMessage& message,
                            std::shared_ptr<ClientConnection> client) override {
    auto owner = node_.lock();
    return owner ? dispatchMessage(*owner->dispatchAreas_, message, std::move(client)) : nothing();
  }
  // Keep-awake follows every state that is published (at least each power loop pass marks
  // one), decided before the state's power record is read.
  std::optional<wire::WireState> publishedState() override {
    return on([](Node& node) -> std::optional<wire::WireState> {
      node.power_->updateKeepAwake();
      return node.published_ = node.stateParts_->state();
    });
  }
  // What a client that logs in now is shown: while a change of the session list waits for its
  // write, the state last published (what is on disk), so that no client sees the change
  // before the others and before a kill could still lose it.
  wire::WireState state() override {
    return on([](Node& node) {
      const bool held = node.published_ && node.sessions_ && node.sessions_->holdsState();
      return held ? *node.published_ : node.stateParts_->state();
    });
  }
  // A hosted session's detail (none when it is not hosted).
  std::optional<wire::WireSessionDetail> detail(const base::Uuid& id) override {
    return on([&](Node& node) { return node.stateParts_->detail(id); });
  }
  std::uint16_t port() override { return on([](Node& node) { return node.port_; }); }
  void restartPushBaseline(PushDecision& decision, bool enabled) override {
    on([&](Node& node) { decision.changed(node.published_, enabled); });
  }
  void markState() override { on([](Node& node) { node.marks_->markState(); }); }
  void publishNow() override { on([](Node& node) { node.marks_->publishNow(); }); }
  void ensureTicking() override { on([](Node& node) { node.ensureTicking(); }); }
  void noteWork(const std::function<std::string()>& label, base::Clock::SteadyTime since) override {
    on([&](Node& node) { if (node.lagWatch_) node.lagWatch_->noteWork(label, since); });
  }

 private:
  template <typename Use, typename Answer = std::invoke_result_t<Use, Node&>>
  Answer on(Use use) {
    auto owner = node_.lock();
    if constexpr (std::is_void_v<Answer>) { if (owner) use(*owner); }
    else return owner ? Answer(use(*owner)) : Answer{};
  }
  const std::weak_ptr<Node> node_;
};

NodeOwner Node::create(NodeFolders folders, Configuration configuration, base::Clock& clock,
                       base::BlockingPool& pool, platform::LogLines logLines) {
  // The program's start fails on a node.json it cannot read (main reads it first); a node made
  // here anyway runs under an id of this run only and leaves the file for a person.
  auto loaded = platform::NodeIdentity::load(folders.dataDirectory, clock.wallNow(), logLines);
  if (loaded.isError()) logLines.error(loaded.error().text() + " (이번 실행만 새 노드 ID를 써요)");
  platform::NodeIdentity identity =
      loaded.isOk() ? loaded.value() : platform::NodeIdentity{base::Uuid::random(), platform::NodeIdentity::defaultName()};
  // ~Node waits on the node's actor: a job there that locked the node's weak handle may hold
  // its last share when the owner lets go meanwhile (base::OwnerHold).
  auto [node, gone] = NodeOwner::share(
      new Node(std::move(folders), std::move(configuration), clock, std::move(logLines), std::move(identity)),
      "node-end");
  Node& n = *node;
  base::SerialExecutor& actor = *n.executor_;
  const platform::LogLines& log = n.log_;
  const NodeFolders& paths = n.folders_;
  const Configuration& config = n.configuration_;
  actor.useBlockingPool(pool);
  n.reactor_ = MUST(http::IoReactor::create());
  n.spawner_ = MUST(platform::ProcessSpawner::create());
  n.marks_ = std::make_unique<PublishSchedule>(actor);
  PublishSchedule& marks = *n.marks_;
  auto keeping = std::make_shared<NodeBookKeeping>(paths.dataDirectory, clock.wallNow(), log, n.identity_->current().id);
  // Each area makes itself from the areas it names, so none can be made before they stand.
  // What an area reaches of one made after it (the hub's listeners, the controls' look at the
  // hook desk) it reaches through a weak handle, or through the links the node fills once
  // every area stands.
  const auto work = std::make_shared<ForAreas>(node);
  const auto& links = n.areaLinks_ = std::make_shared<AreaLinks>();
  n.sessions_ = SessionHub::createHoldingState(
      {.executor = actor, .pool = pool, .log = log, .marks = marks, .terminals = n.terminals_,
       .reactor = *n.reactor_, .spawner = *n.spawner_, .dataDirectory = paths.dataDirectory,
       .settingsDirectory = paths.settingsDirectory, .claudeProjects = paths.claudeProjects,
       .claudePath = config.claudePath, .environment = config.environment, .terminalSize = config.terminalSize,
       .runSecret = n.hookToken_, .asks = hubAsks(links, keeping, work), .events = hubEvents(links, actor, work)});
  n.senders_ = SenderDesk::create(actor, clock, log, *n.sessions_, sharedSessions(links), paths.dataDirectory);
  n.controls_ = SessionControls::create(actor, log, marks, n.sessions_, paths.claudeProjects,
                                        std::make_shared<AroundForControls>(links, log));
  n.prompts_ = SessionPrompts::create(actor, *n.sessions_, *n.controls_, marks, log, paths.claudeProjects, clock);
  n.updates_ = UpdateRestarts::create(log, n.sessions_, std::make_shared<ScreensForRestarts>(n.controls_, n.prompts_),
                                      marks);
  n.push_ = PushNotifier::create(actor, log, config.pushTiming, std::make_shared<SendsForPush>(n.pushNet_),
                                 pushShares(links));
  keeping->push.queue = n.push_.queue;
  n.books_ = BooksDesk::create(
      std::move(keeping),
      {.executor = actor, .clock = clock, .log = log, .sessions = *n.sessions_, .clients = *n.clients_, .marks = marks,
       .updates = *n.updates_, .spawner = n.spawner_, .environment = config.environment, .usageTiming = config.usageTiming,
       .reach = booksReach(links, work, n.push_.decision), .push = n.push_.decision});
  n.chat_ = ChatDelivery::create(actor, n.sessions_, *n.clients_, marks, *n.controls_, clock, n.updates_->notes(),
                                 chatSenders(n.senders_));
  // The destructor takes the publisher from the schedule on the actor while the node stands.
  n.publisher_ = ClientPublisher::create(marks, *n.clients_, clock, n.sessions_, n.chat_, work,
                                         receivedShares(links), guestShares(links));
  n.memos_ = MemoEditor::createWithDesk(actor, paths.dataDirectory, log, clock, *n.sessions_, n.clients_,
                                        [work] { work->markState(); }, chatUpdates(n.chat_));
  n.history_ = HistoryDesk::create(actor, pool, *n.sessions_, *n.memos_.desk, paths.claudeProjects, n.clients_);
  n.polish_ = PolishDesk::create(PolishDesk::Areas{
      .executor = actor, .clock = clock, .log = log, .sessions = *n.sessions_, .clients = *n.clients_,
      .spawner = *n.spawner_, .pool = pool, .environment = config.environment, .timeout = config.polishTimeout,
      .dataFolder = paths.dataDirectory});
  n.screen_ = ScreenStream::create({n.spawner_, config.screenHelperPath, config.environment, actor, log});
  n.screenReadiness_ = ScreenReadinessWatch::create(actor, pool, log, *n.screen_, config.environment,
                                                    [&marks] { marks.markState(); });
  n.powerHub_ = std::make_shared<core::PowerHub>(config.power ? config.power(n.spawner_) : core::PowerSystem::inert(),
                                                 clock);
  n.wakeBook_ = core::WakeBook::load(paths.dataDirectory / "peers-wake.json", log, clock.wallNow());
  const auto records = std::make_shared<RecordsForNode>(work, n.push_.decision, n.books_);
  const auto incoming = std::make_shared<std::weak_ptr<NetSupervisor::IncomingPorts>>();
  n.net_ = NetSupervisor::create(
      {.executor = actor, .pool = pool, .log = log, .spawner = *n.spawner_, .reactor = *n.reactor_, .mark = n.mark_,
       .dataDirectory = paths.dataDirectory, .identity = n.identity_, .environment = config.environment,
       .helperPath = config.netHelperPath, .clients = n.clients_, .wakeBook = n.wakeBook_.get(),
       .power = n.powerHub_, .ports = incoming, .records = records});
  *n.pushNet_ = n.net_;
  *incoming = n.ports_ = PortService::create(clock, log, paths.dataDirectory / "ports.json", n.net_, n.mark_.secret());
  n.portRequests_ = PortRequests::create({.ports = n.ports_, .pool = pool, .log = log});
  // The cross-machine areas' marks on the node's schedule, set while the node stands.
  const auto crossMarks = std::make_shared<CrossMarks>(n.weak_from_this(), marks);
  n.shares_ = ShareDesk::create(
      {.executor = actor, .clock = clock, .pool = pool, .log = log, .dataFolder = paths.dataDirectory,
       .net = n.net_, .sessions = n.sessions_, .clients = n.clients_, .identity = n.identity_,
       .marks = crossMarks, .leaveReceived = receivedLeave(links), .timing = config.shareTiming});
  n.groups_ = SessionGroupsHub::create(actor, n.net_, config.sessionGroupsTiming);
  records->groups = n.groups_.hub;
  n.files_ = FileArea::create(
      {.executor = actor, .pool = pool, .clock = clock, .log = log, .dataFolder = paths.dataDirectory,
       .places = FileArea::places(config.environment, paths.dataDirectory, paths.settingsDirectory,
                                  paths.claudeProjects, config.fileRoots),
       .selfNode = n.identity_->current().id,
       .around = std::make_shared<AroundForFiles>(n.sessions_, n.net_, n.mark_.secret())});
  n.power_ = PowerDesk::create(
      {.executor = actor, .pool = pool, .clock = clock, .log = log, .hub = n.powerHub_,
       .dataFolder = paths.dataDirectory, .books = n.books_, .identity = n.identity_, .wakeBook = n.wakeBook_.get(),
       .around = std::make_shared<AroundForPower>(AroundForPower::Areas{n.net_, n.prompts_, marks})});
  n.controlCheck_ = ControlCheck::create(
      {.executor = actor, .pool = pool, .children = {*n.spawner_, *n.reactor_, log}, .helperPath = config.netHelperPath,
       .environment = config.environment, .net = n.net_, .clients = n.clients_});
  n.remote_ = RemoteDesk::create(
      {.executor = actor, .clock = clock, .log = log, .sessions = n.sessions_, .net = n.net_,
       .secret = n.mark_.secret(), .files = n.files_, .pool = pool, .environment = config.environment,
       .here = std::make_shared<HereForRemote>(n.identity_, n.books_), .marks = crossMarks,
       .dataFolder = paths.dataDirectory});
  n.gates_ = ShareGates::create({.executor = actor, .clock = clock, .log = log, .remote = n.remote_,
                                 .shares = n.shares_, .sessions = n.sessions_, .controls = n.controls_,
                                 .marks = crossMarks});
  n.received_ = ReceivedDesk::create({.executor = actor, .clock = clock, .log = log, .net = n.net_,
                                      .clients = n.clients_, .muted = ownerMuted(n.books_),
                                      .publish = [&marks] { marks.markState(); }});
  n.outside_ = ExternalHub::create(actor, clock, log, {paths.claudeProjects, paths.settingsDirectory},
                                   paths.dataDirectory, *n.sessions_, *n.clients_, marks, n.books_);
  n.hooks_ = createHookDesk({.executor = actor, .log = log, .marks = marks, .sessions = n.sessions_,
                             .controls = n.controls_, .prompts = n.prompts_, .clients = n.clients_,
                             .books = n.books_, .updates = n.updates_, .outside = n.outside_, .node = work});
  n.runs_ = LocalRuns::create(actor, log, *n.clients_, BooksDesk::shellsAllowedBy(n.books_), config.environment,
                              n.spawner_);
  n.copies_ = LocalCopies::create(
      {.executor = actor, .log = log, .clients = *n.clients_, .shellsAllowed = BooksDesk::shellsAllowedBy(n.books_),
       .home = ShellCommand::home(config.environment), .selfNode = n.identity_->current().id, .net = n.net_,
       .secret = n.mark_.secret(), .files = n.files_->service(), .pool = pool, .dataFolder = paths.dataDirectory});
  n.clientDesk_ = ClientDesk::create(
      {.executor = actor, .clock = clock, .log = log, .pairing = n.pairing_, .terminals = n.terminals_,
       .clients = *n.clients_, .hiddenFeatures = featuresNotServed(),
       .sessions = std::make_shared<SessionsForClients>(n.sessions_, n.chat_, n.memos_.editor),
       .hello = std::make_shared<HelloForClients>(HelloForClients::Areas{
           n.identity_, n.books_, n.terminalFonts_, n.files_, n.screenReadiness_}),
       .login = std::make_shared<LoginForClients>(LoginForClients::Areas{
           n.received_, n.net_, n.controlCheck_, n.ports_, n.groups_.hub, n.clients_, n.files_}),
       .work = work});
  n.guests_ = GuestDesk::create(
      {.clock = clock, .log = log, .terminals = n.terminals_, .marks = marks, .sessions = *n.sessions_,
       .shares = *n.shares_, .desk = *n.clientDesk_,
       .state = [weak = n.weak_from_this()] {
         auto owner = weak.lock();
         return owner ? owner->stateParts_->state() : wire::WireState{};
       },
       .publisher = n.publisher_, .notices = guestNotices(n.books_)});
  // Every area stands: the links find them from now on; the rows run while the node stands.
  *links = {n.clients_, n.controls_, n.prompts_, n.remote_, n.gates_.gates, n.outside_, n.books_,
            n.shares_, n.senders_, n.net_, n.received_, n.runs_, n.copies_, n.guests_, n.hooks_};
  n.dispatchAreas_ = std::make_unique<DispatchAreas>(DispatchAreas{
      *n.sessions_, *n.controls_, *n.prompts_, *n.hooks_, *n.chat_, n.terminals_, *n.polish_, *n.history_,
      *n.memos_.editor, *n.books_, *n.clientDesk_, *n.power_, *n.files_, *n.outside_, *n.controlCheck_, *n.net_,
      *n.portRequests_, *n.runs_, *n.copies_, *n.remote_, *n.received_, *n.shares_, *n.groups_.hub,
      [&clock] { return clock.wallDate(); },
      [weak = n.weak_from_this()](std::string name) -> base::Task<Rename> {
        auto owner = weak.lock();
        return owner ? owner->renameNode(std::move(name)) : renameRefused();
      },
      log, n.gates_.gates.get()});
  n.stateParts_ = std::make_unique<const NodeStateParts>(
      NodeStateParts::of(*n.dispatchAreas_, *n.identity_, clock, *n.memos_.desk, *n.screenReadiness_,
                         *n.gates_.gates));
  n.areas_ = std::make_unique<const NodeAreas>(NodeAreas{
      .clock = clock, .reactor = *n.reactor_, .log = log, .pairing = n.pairing_, .hookToken = n.hookToken_,
      .mark = n.mark_, .terminalFonts = n.terminalFonts_, .terminals = n.terminals_, .marks = marks,
      .clients = *n.clients_, .clientDesk = *n.clientDesk_, .sessions = *n.sessions_, .controls = *n.controls_,
      .prompts = *n.prompts_, .chat = *n.chat_, .hooks = *n.hooks_, .books = *n.books_, .updates = *n.updates_,
      .history = *n.history_, .polish = *n.polish_, .memoEditor = *n.memos_.editor, .files = *n.files_,
      .power = *n.power_, .shares = *n.shares_, .senders = *n.senders_, .received = *n.received_,
      .remote = n.remote_, .gates = n.gates_.gates, .net = n.net_, .relays = n.relays_, .ports = n.ports_,
      .screen = n.screen_});
  // Never where ~Node's own waits would wait on this thread: the reactor the node stops.
  return NodeOwner(std::move(node), std::move(gone), [](const Node& made) { return !made.reactor_->isReactorThread(); });
}

Node::Node(NodeFolders folders, Configuration configuration, base::Clock& clock, platform::LogLines log,
           platform::NodeIdentity identity)
    : folders_(std::move(folders)),
      configuration_(std::move(configuration)),
      clock_(clock),
      log_(std::move(log)),
      identity_(std::make_shared<platform::IdentityStore>(std::move(identity))),
      pairing_(folders_.dataDirectory / "devices.json",
               [&clock] { return clock.wallDate(); },
               [log = log_](const std::string& message) { log.error(message); }),
      hookToken_(Pairing::randomToken()),
      terminalFonts_(TerminalFontCatalog::create(
          configuration_.terminalFonts
              ? *configuration_.terminalFonts
              : TerminalFontCatalog::Sources::system(configuration_.environment),
          folders_.dataDirectory / "terminal-font.json", clock, log_)),
      clients_(std::make_shared<ClientHub>()),
      executor_(std::make_unique<base::SerialExecutor>("varnel-node", clock)) {}

Node::~Node() {
  ticker_.cancel();
  // The push queue's and the groups hub's roots wait on the supervisor: they end first. On
  // the actor, so that no job of it hands them work meanwhile; once their executors are gone
  // nothing holds them but the node, and handing them work finds them gone.
  base::blocking(*executor_, [this] {
    groups_.executor.reset();
    push_.executor.reset();
    groups_.hub.reset();
    push_.queue.reset();
  });
  // The device network's executor ends its roots first: none of them delivers to the
  // clients or touches the reactor's children after this.
  net_.reset();
  // On the actor, where every job that touches them runs (a publish timer may fire at any
  // time and reads the sessions): publishing stops, then the sessions hub is dropped with
  // its terminals while the reactor they are watched on still runs (stop() has ended their
  // programs).
  base::blocking(*executor_, [this] {
    if (marks_) marks_->setPublisher(nullptr);
    hooks_.reset();
    // A scan still running holds the hub past this: stopped, it no longer reads the sessions.
    if (outside_) outside_->stop();
    outside_.reset();
    runs_.reset();
    copies_.reset();
    polish_.reset();
    // The gates' approved runs reach the remote desk: they go before it and the share book.
    if (shares_ && gates_.watch) shares_->unwatch(gates_.watch);
    gates_.gates.reset();
    // The guests' desk reaches the share book, the clients and the sessions: it goes (and
    // stops watching the book) before them.
    guests_.reset();
    senders_.reset();
    if (shares_) shares_->stop();
    shares_.reset();
    power_.reset();
    screenReadiness_.reset();
    history_.reset();
    files_.reset();
    memos_.editor.reset();
    chat_.reset();
    controls_.reset();
    prompts_.reset();
    remote_.reset();
    if (received_) received_->stop();
    received_.reset();
    sessions_.reset();
  });
  // What the dropped terminals handed the reactor (stop watching, end the group, close the
  // pty) runs now, before the spawner and the executor go.
  reactor_->stop();
  // A font scan logs and reads the clock the node was given; both may end with the node.
  terminalFonts_->waitForScans();
  // The probe thread waits on the actor while it asks: it must end before the executor.
  if (lagProbe_) {
    lagProbe_->stop();
    lagProbe_->waitStopped();
  }
}

base::Task<void> Node::start(std::uint16_t port) {
  co_await executor();
  if (started_) co_return;
  started_ = true;
  port_ = port;
  // The guests' names beside their messages are there before the first chat is built.
  co_await senders_->load();
  co_await sessions_->start();
  // ---- files: the attached-file book is read, the first sweep starts ----
  co_await files_->start();
  outside_->start();
  // ---- memos: the session list's counts come from one look at every book ----
  co_await memos_.desk->countAtStart();
  ensureTicking();
  power_->startLoop();
  screenReadiness_->start();
  // ---- forwarded ports: the saved listeners come back, before the network is joined ----
  if (auto restoring = base::DetachedThread::start("ports-restore", [ports = ports_] { ports->restore(); });
      restoring.isError())
    log_.error("포트 연결을 다시 열지 못했어요: " + restoring.error().text());
  // ---- the device network: what net.json and the membership say runs again ----
  co_await net_->start(port);
  co_await executor();
  // ---- shares: the first tick compares the book with the hosted service's ----
  shares_->start();
  // The first scan runs on a thread of its own; clients get the font once it is done.
  terminalFonts_->refresh();
  // Last, once everything else runs: the probe watches the actor's answers from now on.
  lagWatch_ = std::make_shared<platform::LagWatch>(
      [log = log_](const std::string& line) { log.warn(line); }, clock_);
  lagProbe_ = platform::LagProbe::start(*executor_, clock_, lagWatch_);
}

base::Task<void> Node::stop() {
  co_await executor();
  if (stopped_) co_return;
  stopped_ = true;
  ticker_.cancel();
  if (lagProbe_) lagProbe_->stop();  // never waits; the thread ends at its next look
  // Every permission request an agent holds open gets the answer of a going session.
  auto answering = hooks_->answerAllHeld(kHeldAnswerWait);
  co_await answering;
  // The work each client started ends with the node (the commands other PCs run here among
  // it); then each client's connection ends as usual: its inbox drains, then it is
  // disconnected.
  runs_->stopAllLocalRuns();
  copies_->stopAllIncomingCopies();
  clientDesk_->closeAll();
  relays_->closeAll();
  remote_->closeLinks();
  power_->stopLoop();
  screenReadiness_->stop();
  outside_->stop();
  // A control check still running ends within 1 s; it is not awaited.
  controlCheck_->stop();
  // Pushes still collected are dropped; the groups hub stops polling and forgets its clients.
  push_.queue->stop();
  groups_.hub->later("groups stop", [](SessionGroupsHub& hub) -> base::Task<void> { hub.stop(); co_return; });
  // Every forwarded port's listener and connections close (ports.json stays as it is).
  auto portsStop = base::offThread([ports = ports_] { ports->stop(); });
  co_await portsStop;
  // Every helper child's input is closed and its grace waited, off the node's actor.
  co_await net_->stop();
  co_await executor();
  co_await sessions_->stop();
  // Memo changes a client asked for are written before the node goes.
  co_await memos_.desk->written(executor().clock().steadyNow() + kWriteWait);
  // Who typed what in shared sessions is on disk before the node goes.
  co_await senders_->flush();
  // The share book's last change is on disk (or its write failed) before the node goes.
  (void)co_await shares_->saved();
  shares_->stop();
  // The PC may sleep again once the node is gone.
  auto releasing = base::offThread([hub = powerHub_] { hub->releaseKeepAwake(); });
  co_await releasing;
  // The screen's viewers close and its helper is stopped (up to 1 s) off the actor.
  auto screenStop = base::offThread([screen = screen_] { screen->shutdown(); });
  co_await screenStop;
  // This run's agent-settings folder goes with the run; an error is of no consequence.
  if (!folders_.settingsDirectory.empty()) {
    auto removal = base::offThread([paths = platform::NodePaths{.settingsDirectory = folders_.settingsDirectory}] {
      paths.removeSettingsDirectory();
    });
    co_await removal;
  }
  // The clients are gone: a publish still pending would be sent to nobody, and its timer
  // would keep the actor waiting on the clock after the stop.
  marks_->stop();
}

base::Task<SessionCounts> Node::sessionCounts() {
  co_await executor();
  co_return prompts_->sessionCounts();
}

// One pass a second, counted from the end of the previous one; missed seconds are not
// made up. A cancelled sleep still lets one more pass run before the loop ends. The loop
// also ends when no row has anything to look at (no hosted session). No share of the node
// is held while the pass's screens are drawn off the actor.
base::Task<void> Node::runTicks(std::weak_ptr<Node> weak) {
  while (true) {
    const base::SleepEnd slept = co_await base::sleepFor(std::chrono::seconds(1));
    std::weak_ptr<SessionHub> sessions;
    if (auto node = weak.lock()) sessions = node->sessions_;
    auto drawing = SessionHub::drawPass(std::move(sessions));
    auto screens = co_await drawing;
    auto node = weak.lock();
    if (node) {
      node->sessions_->beginPass(std::move(screens));
      node->tick();
      node->sessions_->endPass();
    }
    if (slept == base::SleepEnd::Cancelled) co_return;
    if (node && !node->tickHasWork()) {
      node->tickerRunning_ = false;
      co_return;
    }
  }
}

bool Node::tickHasWork() const {
  // Usage refreshes and notices are for the owner's clients: they keep the loop running too.
  return !sessions_->hosts().empty() || !clients_->owners().empty() || received_->wantsTicks();
}

void Node::ensureTicking() {
  if (!started_ || stopped_ || tickerRunning_ || !tickHasWork()) return;
  tickerRunning_ = true;
  ticker_ = base::spawn(*executor_, runTicks, weak_from_this());
}

void Node::tick() {
  const auto began = clock_.steadyNow();
  const base::Date now = clock_.wallDate();
  sessions_->nudgeQuietSessions(now);
  prompts_->tick(now);
  controls_->tick(now);
  const std::set<base::Uuid> focused = clients_->focusedSessions();
  for (const base::Uuid& id : focused)
    if (sessions_->host(id)) marks_->markDetails(id);
  chat_->refreshLiveReplies(focused);
  books_->tickBooks(now);
  received_->tick();
  shares_->tickShares();
  files_->tick(now);
  remote_->tickRemote(now);
  gates_.gates->tickShareGates();
  remote_->tickRemoteRuns(now);
  remote_->tickRemoteCopies(now);
  clientDesk_->closeDeadClients();
  chat_->dropIdleChats(focused, now);
  memos_.desk->dropIdle(focused);
  if (lagWatch_) lagWatch_->noteWork([] { return std::string("1초마다 확인"); }, began);
}

base::Task<Node::Rename> Node::renameNode(std::string name) {
  co_await executor();
  auto renaming = base::offThread([identity = identity_, name = std::move(name), folder = folders_.dataDirectory,
                                   log = log_] { return identity->rename(name, folder, log); });
  Rename renamed = co_await renaming;
  if (renamed.outcome == RenameOutcome::Renamed) marks_->markState();
  co_return renamed;
}

}  // namespace varnel::kit
