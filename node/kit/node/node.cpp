#include "node/kit/node/node.h"

#include <chrono>
#include <set>
#include <vector>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "node/kit/books/update_restarts.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/client/hello_features.h"
#include "node/kit/ports/port_requests.h"
#include "node/kit/ports/port_service.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/gates/share_gates.h"
#include "node/kit/history/history_desk.h"
#include "node/kit/memo/memo_editor.h"
#include "node/kit/net/control_check.h"
#include "node/kit/polish/polish_desk.h"
#include "node/kit/publish/guest_desk.h"
#include "node/kit/publish/sender_desk.h"
#include "node/kit/received/received_desk.h"
#include "node/kit/screen/screen_readiness_watch.h"
#include "node/kit/screen/screen_stream.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/settings/catalog_refresh.h"
#include "node/kit/controls/session_controls.h"
#include "node/kit/hooks/hook_desk.h"
#include "node/kit/controls/controls_for_hooks.h"
#include "node/kit/hooks/hub_for_hooks.h"
#include "node/kit/prompt/prompts_for_hooks.h"
#include "node/kit/publish/hub_for_chat.h"
#include "node/kit/publish/chat_delivery.h"
#include "platform/instance/node_paths.h"
#include "node/kit/prompt/session_prompts.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/dispatch/client_links.h"
#include "node/kit/dispatch/area_links.h"
#include "node/kit/dispatch/state_parts.h"
#include "node/kit/dispatch/machine_links.h"
#include "node/kit/publish/client_publisher.h"
#include "node/kit/shares/share_audit.h"
#include "node/kit/publish/node_state.h"
#include "node/kit/publish/session_detail.h"
#include "node/kit/copy/local_copies.h"
#include "node/kit/shell/shell_command.h"
#include "node/kit/run/local_runs.h"
#include "base/async/detached_thread.h"
#include "node/core/workspace/prompt_polish.h"
#include "node/wire/message/server_message.h"
#include "node/kit/dispatch/session_links.h"
#include "node/kit/dispatch/book_links.h"
#include "node/kit/dispatch/cross_links.h"

namespace varnel::kit {

namespace {

// How long a stop waits for the agents to take the answers of their held requests; the
// process ends 4 s after the stop began whatever is left.
constexpr std::chrono::milliseconds kHeldAnswerWait{500};
// How long a stop waits for memo writes in flight (each is one small file replace).
constexpr std::chrono::milliseconds kWriteWait{2000};

// The wall-clock time as the node's controls and the pairing read it.
base::Date dateOf(const base::Clock& clock) {
  return base::Date::fromSecondsSince1970(std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count());
}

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
      return node.published_ = node.makeState();
    });
  }
  wire::WireState state() override { return on([](Node& node) { return node.shownState(); }); }
  std::optional<wire::WireSessionDetail> detail(const base::Uuid& id) override {
    return on([&](Node& node) { return node.makeDetail(id); });
  }
  std::optional<base::Date> turnStartedAt(const base::Uuid& id) override {
    return on([&](Node& n) { return n.hooks_ ? n.hooks_->turnStartedAt(id) : std::nullopt; });
  }
  std::uint16_t port() override { return on([](Node& node) { return node.port_; }); }
  void restartPushBaseline(PushDecision& decision, bool enabled) override {
    on([&](Node& node) { decision.changed(node.published_, enabled); });
  }
  void markState() override { on([](Node& node) { node.markState(); }); }
  void publishNow() override { on([](Node& node) { node.publishNow(); }); }
  void ensureTicking() override { on([](Node& node) { node.ensureTicking(); }); }
  void noteWork(const std::function<std::string()>& label, base::Clock::SteadyTime since) override {
    on([&](Node& node) { node.noteWork(label, since); });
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
                       base::BlockingPool& pool, platform::LogLines log) {
  platform::NodeIdentity identity = platform::NodeIdentity::load(folders.dataDirectory, clock.wallNow(), log);
  // ~Node waits on the node's actor: a job there that locked the node's weak handle may hold
  // its last share when the owner lets go meanwhile (base::OwnerHold).
  auto [node, gone] = NodeOwner::share(
      new Node(std::move(folders), std::move(configuration), clock, std::move(log), std::move(identity)),
      "node-end");
  node->executor_->useBlockingPool(pool);
  node->reactor_ = MUST(http::IoReactor::create());
  node->spawner_ = MUST(platform::ProcessSpawner::create());
  auto keeping = std::make_shared<NodeBookKeeping>(node->folders_.dataDirectory,
                                                   clock.wallNow(), node->log_,
                                                   node->identity_->current().id);
  node->marks_ = std::make_unique<PublishSchedule>(*node->executor_);
  // Each area makes itself from the areas it names, so none can be made before they stand.
  // What an area reaches of one made after it (the hub's listeners, the controls' look at the
  // hook desk) it reaches through a weak handle.
  const auto work = std::make_shared<ForAreas>(node);
  // What the hub asks and tells reaches areas made after it: through the links the node fills
  // once every area stands.
  node->areaLinks_ = std::make_shared<AreaLinks>();
  const NodeFolders& paths = node->folders_;
  const Configuration& config = node->configuration_;
  node->sessions_ = SessionHub::createHoldingState(
      {.executor = *node->executor_, .pool = pool, .log = node->log_, .marks = *node->marks_,
       .terminals = node->terminals_, .reactor = *node->reactor_, .spawner = *node->spawner_,
       .dataDirectory = paths.dataDirectory, .settingsDirectory = paths.settingsDirectory,
       .claudeProjects = paths.claudeProjects, .claudePath = config.claudePath,
       .environment = config.environment, .terminalSize = config.terminalSize,
       .runSecret = node->hookToken_, .asks = hubAsks(node->areaLinks_, keeping, work),
       .events = hubEvents(node->areaLinks_, *node->executor_, work)});
  node->senders_ = SenderDesk::create(*node->executor_, node->clock_, node->log_, *node->sessions_,
                                      sharedSessions(node->areaLinks_), paths.dataDirectory);
  node->controls_ = SessionControls::create(
      *node->executor_, node->log_, *node->marks_, node->sessions_, paths.claudeProjects,
      std::make_shared<AroundForControls>(node->areaLinks_, work, node->log_));
  node->prompts_ = SessionPrompts::create(*node->executor_, *node->sessions_, *node->controls_,
                                          *node->marks_, node->log_, paths.claudeProjects, clock);
  node->updates_ = UpdateRestarts::create(
      node->log_, node->sessions_,
      std::make_shared<ScreensForRestarts>(node->controls_, node->prompts_), *node->marks_);
  auto push = PushNotifier::create(*node->executor_, node->log_, config.pushTiming,
                                   std::make_shared<SendsForPush>(node->pushNet_), pushShares(node->areaLinks_));
  node->pushExecutor_ = std::move(push.executor);
  keeping->push.queue = node->push_ = std::move(push.queue);
  node->pushDecision_ = std::move(push.decision);
  const NodeConfiguration::UsageTiming& usage = config.usageTiming;
  node->books_ = BooksDesk::create(
      std::move(keeping),
      {.executor = *node->executor_, .clock = clock, .log = node->log_, .sessions = *node->sessions_,
       .clients = *node->clients_, .marks = *node->marks_, .updates = *node->updates_, .spawner = node->spawner_,
       .environment = config.environment, .usageTiming = {usage.interval, usage.settle, usage.afterTurn},
       .reach = booksReach(node->areaLinks_, work, node->pushDecision_), .push = node->pushDecision_});
  node->chat_ = ChatDelivery::create(*node->executor_, node->sessions_, *node->clients_,
                                     *node->marks_, *node->controls_, clock,
                                     node->updates_->notes(), chatSenders(node->senders_));
  // The destructor takes the publisher from the schedule on the actor while the node stands.
  node->publisher_ = ClientPublisher::create(
      *node->marks_, *node->clients_, clock, node->sessions_, node->chat_, work,
      receivedShares(node->areaLinks_), guestShares(node->areaLinks_));
  auto memos = MemoEditor::createWithDesk(
      *node->executor_, paths.dataDirectory, node->log_, clock, *node->sessions_, node->clients_,
      [work] { work->markState(); }, chatUpdates(node->chat_));
  node->memos_ = std::move(memos.desk);
  node->memoEditor_ = std::move(memos.editor);
  node->history_ = HistoryDesk::create(*node->executor_, pool, *node->sessions_, *node->memos_,
                                       paths.claudeProjects, node->clients_);
  node->polish_ = PolishDesk::create(PolishDesk::Areas{
      .executor = *node->executor_, .clock = clock, .log = node->log_, .sessions = *node->sessions_,
      .clients = *node->clients_, .spawner = *node->spawner_, .pool = pool,
      .environment = config.environment, .timeout = config.polishTimeout,
      .dataFolder = paths.dataDirectory});
  node->screen_ = ScreenStream::create(ScreenStream::Areas{node->spawner_, config.screenHelperPath,
                                                           config.environment, *node->executor_, node->log_});
  node->screenReadiness_ = ScreenReadinessWatch::create(*node->executor_, pool, node->log_, *node->screen_,
                                                        config.environment, [&marks = *node->marks_] { marks.markState(); });
  node->powerHub_ = std::make_shared<core::PowerHub>(
      config.power ? config.power(node->spawner_) : core::PowerSystem::inert(), clock);
  node->wakeBook_ = core::WakeBook::load(paths.dataDirectory / "peers-wake.json", node->log_, clock.wallNow());
  const auto records = std::make_shared<RecordsForNode>(work, node->pushDecision_, node->books_);
  const auto incoming = std::make_shared<std::weak_ptr<NetSupervisor::IncomingPorts>>();
  node->net_ = NetSupervisor::create(NetSupervisor::Areas{
      .executor = *node->executor_, .pool = pool, .log = node->log_, .spawner = *node->spawner_,
      .reactor = *node->reactor_, .mark = node->mark_, .dataDirectory = paths.dataDirectory,
      .identity = node->identity_, .environment = config.environment, .helperPath = config.netHelperPath,
      .clients = node->clients_, .wakeBook = node->wakeBook_.get(), .power = node->powerHub_, .ports = incoming,
      .records = records});
  *node->pushNet_ = node->net_;
  node->ports_ = PortService::create(clock, node->log_, paths.dataDirectory / "ports.json", node->net_,
                                     node->mark_.secret());
  *incoming = node->ports_;
  node->portRequests_ = PortRequests::create({.ports = node->ports_, .pool = pool, .log = node->log_});
  // The cross-machine areas' marks on the node's schedule, set while the node stands.
  const auto crossMarks = std::make_shared<CrossMarks>(node->weak_from_this(), *node->marks_);
  base::SerialExecutor& actor = *node->executor_;
  node->shares_ = ShareDesk::create(
      {.executor = actor, .clock = clock, .pool = pool, .log = node->log_, .dataFolder = paths.dataDirectory,
       .net = node->net_, .sessions = node->sessions_, .clients = node->clients_, .identity = node->identity_,
       .marks = crossMarks, .leaveReceived = receivedLeave(node->areaLinks_), .timing = config.shareTiming});
  auto groups = SessionGroupsHub::create(*node->executor_, node->net_, config.sessionGroupsTiming);
  node->groupsExecutor_ = std::move(groups.executor);
  records->groups = node->groups_ = std::move(groups.hub);
  node->files_ = FileArea::create(
      {.executor = actor, .pool = pool, .clock = clock, .log = node->log_, .dataFolder = paths.dataDirectory,
       .places = FileArea::places(config.environment, paths.dataDirectory, paths.settingsDirectory,
                                  paths.claudeProjects, config.fileRoots),
       .selfNode = node->identity_->current().id,
       .around = std::make_shared<AroundForFiles>(node->sessions_, node->net_, node->mark_.secret())});
  node->power_ = PowerDesk::create(
      {.executor = actor, .pool = pool, .clock = clock, .log = node->log_, .hub = node->powerHub_,
       .dataFolder = paths.dataDirectory, .books = node->books_, .identity = node->identity_,
       .wakeBook = node->wakeBook_.get(), .around = std::make_shared<AroundForPower>(AroundForPower::Areas{
           node->net_, node->sessions_, node->prompts_, clock, *node->marks_})});
  node->controlCheck_ = ControlCheck::create(
      {.executor = actor, .pool = pool, .children = {*node->spawner_, *node->reactor_, node->log_},
       .helperPath = config.netHelperPath, .environment = config.environment, .net = node->net_,
       .clients = node->clients_});
  node->remote_ = RemoteDesk::create(
      {.executor = actor, .clock = clock, .log = node->log_, .sessions = node->sessions_, .net = node->net_,
       .secret = node->mark_.secret(), .files = node->files_, .pool = pool, .environment = config.environment,
       .here = std::make_shared<HereForRemote>(node->identity_, node->books_), .marks = crossMarks,
       .dataFolder = paths.dataDirectory});
  auto gated = ShareGates::create(
      {.executor = actor, .clock = clock, .log = node->log_, .remote = node->remote_, .shares = node->shares_,
       .sessions = node->sessions_, .controls = node->controls_, .marks = crossMarks});
  node->gates_ = std::move(gated.gates);
  node->gatesWatch_ = gated.watch;
  node->received_ = ReceivedDesk::create(
      {.executor = actor, .clock = clock, .log = node->log_, .net = node->net_, .clients = node->clients_,
       .muted = ownerMuted(node->books_), .publish = [&marks = *node->marks_] { marks.markState(); }});
  node->outside_ = ExternalHub::create(*node->executor_, clock, node->log_, {paths.claudeProjects, paths.settingsDirectory},
                                       paths.dataDirectory, *node->sessions_, *node->clients_, *node->marks_, node->books_);
  node->hooks_ = createHookDesk({.executor = *node->executor_, .log = node->log_, .marks = *node->marks_,
                                 .sessions = node->sessions_, .controls = node->controls_, .prompts = node->prompts_,
                                 .clients = node->clients_, .books = node->books_, .updates = node->updates_,
                                 .outside = node->outside_, .node = work});
  node->runs_ = LocalRuns::create(*node->executor_, node->log_, *node->clients_, BooksDesk::shellsAllowedBy(node->books_),
                                  config.environment, node->spawner_);
  node->copies_ = LocalCopies::create(LocalCopies::Areas{
      .executor = *node->executor_, .log = node->log_, .clients = *node->clients_,
      .shellsAllowed = BooksDesk::shellsAllowedBy(node->books_), .home = ShellCommand::home(config.environment),
      .selfNode = node->identity_->current().id, .net = node->net_, .secret = node->mark_.secret(),
      .files = node->files_->service(), .pool = pool, .dataFolder = paths.dataDirectory});
  node->clientDesk_ = ClientDesk::create(
      {.executor = *node->executor_, .clock = clock, .log = node->log_, .pairing = node->pairing_,
       .terminals = node->terminals_, .clients = *node->clients_,
       .hiddenFeatures = featuresNotServed(),
       .sessions = std::make_shared<SessionsForClients>(node->sessions_, node->chat_,
                                                        node->memoEditor_),
       .hello = std::make_shared<HelloForClients>(HelloForClients::Areas{
           node->identity_, node->books_, node->terminalFonts_, node->files_,
           node->screenReadiness_}),
       .login = std::make_shared<LoginForClients>(LoginForClients::Areas{
           node->received_, node->net_, node->controlCheck_, node->ports_, node->groups_,
           node->clients_, node->files_}),
       .work = work});
  node->guests_ = GuestDesk::create(
      {.clock = clock, .log = node->log_, .terminals = node->terminals_, .marks = *node->marks_,
       .sessions = *node->sessions_, .shares = *node->shares_, .desk = *node->clientDesk_,
       .state = [weak = node->weak_from_this()] {
         auto owner = weak.lock();
         return owner ? owner->makeState() : wire::WireState{};
       },
       .publisher = node->publisher_, .notices = guestNotices(node->books_)});
  // Every area stands: the links find them from now on; the rows run while the node stands.
  *node->areaLinks_ = {node->clients_, node->controls_, node->prompts_, node->remote_, node->gates_,
                       node->outside_, node->books_, node->shares_, node->senders_, node->net_,
                       node->received_, node->runs_, node->copies_, node->guests_};
  node->dispatchAreas_ = std::make_unique<DispatchAreas>(DispatchAreas{
      *node->sessions_, *node->controls_, *node->prompts_, *node->hooks_, *node->chat_, node->terminals_,
      *node->polish_, *node->history_, *node->memoEditor_, *node->books_, *node->clientDesk_, *node->power_,
      *node->files_, *node->outside_, *node->controlCheck_, *node->net_, *node->portRequests_, *node->runs_,
      *node->copies_, *node->remote_, *node->received_, *node->shares_, *node->groups_,
      [&clock = node->clock_] { return dateOf(clock); },
      [weak = node->weak_from_this()](std::string name) -> base::Task<Rename> {
        auto owner = weak.lock();
        return owner ? owner->renameNode(std::move(name)) : renameRefused();
      },
      node->log_, node->gates_.get()});
  node->stateParts_ = std::make_unique<const NodeStateParts>(NodeStateParts::of(
      *node->dispatchAreas_, *node->identity_, clock, *node->memos_, *node->screenReadiness_, *node->gates_));
  Node& made = *node;
  node->areas_ = std::make_unique<const NodeAreas>(NodeAreas{
      .clock = made.clock_, .reactor = *made.reactor_, .log = made.log_, .pairing = made.pairing_,
      .hookToken = made.hookToken_, .mark = made.mark_, .terminalFonts = made.terminalFonts_,
      .terminals = made.terminals_, .marks = *made.marks_,
      .clients = *made.clients_, .clientDesk = *made.clientDesk_, .sessions = *made.sessions_,
      .controls = *made.controls_, .prompts = *made.prompts_, .chat = *made.chat_, .hooks = *made.hooks_,
      .hookLanes = made.hooks_->lanes(), .books = *made.books_, .updates = *made.updates_,
      .history = *made.history_, .polish = *made.polish_, .memos = *made.memos_,
      .memoEditor = *made.memoEditor_, .files = *made.files_, .power = *made.power_, .shares = *made.shares_,
      .guests = *made.guests_, .senders = *made.senders_, .received = *made.received_,
      .remote = made.remote_, .gates = made.gates_,
      .net = made.net_, .relays = made.relays_, .ports = made.ports_, .screen = made.screen_});
  // Never where ~Node's own waits would wait on this thread: the reactor the node stops.
  return NodeOwner(std::move(node), std::move(gone), [](const Node& made) { return !made.reactor_->isReactorThread(); });
}

void Node::sharedNodeRefused(std::string machine) {
  received_->sharedNodeRefusedFromAnyThread(std::move(machine));
}

wire::WireState Node::shownState() {
  if (published_ && sessions_ && sessions_->holdsState()) return *published_;
  return makeState();
}

wire::WireState Node::makeState() { return stateParts_->state(); }

std::optional<wire::WireSessionDetail> Node::makeDetail(const base::Uuid& sessionID) {
  return stateParts_->detail(sessionID);
}

base::Date Node::now() const { return dateOf(clock_); }

Node::Node(NodeFolders folders, Configuration configuration, base::Clock& clock, platform::LogLines log,
           platform::NodeIdentity identity)
    : folders_(std::move(folders)),
      configuration_(std::move(configuration)),
      clock_(clock),
      log_(std::move(log)),
      identity_(std::make_shared<platform::IdentityStore>(std::move(identity))),
      pairing_(folders_.dataDirectory / "devices.json",
               [&clock] { return dateOf(clock); },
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
    groupsExecutor_.reset();
    pushExecutor_.reset();
    groups_.reset();
    push_.reset();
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
    if (shares_ && gatesWatch_) shares_->unwatch(gatesWatch_);
    gates_.reset();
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
    memoEditor_.reset();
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
  auto loadingSenders = senders_->load();
  co_await loadingSenders;
  co_await sessions_->start();
  // ---- files: the attached-file book is read, the first sweep starts ----
  co_await files_->start();
  outside_->start();
  // ---- memos: the session list's counts come from one look at every book ----
  auto counting = memos_->countAtStart();
  co_await counting;
  ensureTicking();
  power_->startLoop();
  screenReadiness_->start();
  // ---- forwarded ports: the saved listeners come back, before the network is joined ----
  if (auto restoring = base::DetachedThread::start("ports-restore", [ports = ports_] { ports->restore(); });
      restoring.isError())
    log_.error("포트 연결을 다시 열지 못했어요: " + restoring.error().text());
  // ---- the device network: what net.json and the membership say runs again ----
  auto networking = net_->start(port);
  co_await networking;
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
  // Every permission request an agent holds open gets the answer of a going session, and
  // the stop waits (briefly) until each answer is written and the agent has hung up, so no
  // agent sees its request cut off.
  const auto answered = hooks_->answerAllHeld();
  const auto answeredBy = executor().clock().steadyNow() + kHeldAnswerWait;
  for (const auto& connection : answered) {
    const auto left = answeredBy - executor().clock().steadyNow();
    if (left <= base::Clock::Duration::zero()) break;
    co_await connection->closed(left);
  }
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
  push_->stop();
  groups_->later("groups stop", [](SessionGroupsHub& hub) -> base::Task<void> {
    hub.stop();
    co_return;
  });
  // Every forwarded port's listener and connections close (ports.json stays as it is).
  auto portsStop = base::offThread([ports = ports_] { ports->stop(); });
  co_await portsStop;
  co_await executor();
  // Every helper child's input is closed and its grace waited, off the node's actor.
  auto netStop = net_->stop();
  co_await netStop;
  co_await executor();
  co_await sessions_->stop();
  // Memo changes a client asked for are written before the node goes.
  auto memosWritten = memos_->written(executor().clock().steadyNow() + kWriteWait);
  co_await memosWritten;
  // Who typed what in shared sessions is on disk before the node goes.
  auto sendersWritten = senders_->flush();
  co_await sendersWritten;
  // The share book's last change is on disk (or its write failed) before the node goes.
  auto sharesSaved = shares_->saved();
  (void)co_await sharesSaved;
  shares_->stop();
  // The PC may sleep again once the node is gone.
  auto releasing = base::offThread([hub = powerHub_] { hub->releaseKeepAwake(); });
  co_await releasing;
  // The screen's viewers close and its helper is stopped (up to 1 s) off the actor.
  auto screenStop = base::offThread([screen = screen_] { screen->shutdown(); });
  co_await screenStop;
  // This run's agent-settings folder goes with the run; an error is of no consequence.
  if (!folders_.settingsDirectory.empty()) {
    // Awaited as a named awaiter: GCC 12 double-frees temporaries with members in a
    // co_await expression.
    auto removal = base::offThread([folder = folders_.settingsDirectory] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    co_await removal;
  }
  // The clients are gone: a publish still pending would be sent to nobody, and its timer
  // would keep the actor waiting on the clock after the stop.
  co_await executor();
  marks_->stop();
}

base::Task<std::uint16_t> Node::port() {
  co_await executor();
  co_return port_;
}

base::Task<Node::SessionCounts> Node::sessionCounts() {
  co_await executor();
  const auto [running, busy] = sessions_->sessionCounts(
      now(), [this](const base::Uuid& id) { return prompts_->terminalCard(id) != nullptr; });
  co_return SessionCounts{running, busy};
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
  return !sessions_->hosts().empty() || !clientDesk_->clients().owners().empty() || received_->wantsTicks();
}

void Node::ensureTicking() {
  if (!started_ || stopped_ || tickerRunning_ || !tickHasWork()) return;
  tickerRunning_ = true;
  ticker_ = base::spawn(*executor_, runTicks, weak_from_this());
}

void Node::tick() {
  const auto began = clock_.steadyNow();
  const base::Date now = this->now();
  sessions_->nudgeQuietSessions(now);
  prompts_->watchFolderTrust();
  std::vector<base::Uuid> hosted;
  for (const auto& [id, host] : sessions_->hosts()) hosted.push_back(id);
  for (const base::Uuid& id : hosted) prompts_->watchTerminalPrompt(id, now);
  controls_->settleQuietTurns(now);
  controls_->tickSwitches(now);
  for (const auto& [id, host] : sessions_->hosts()) controls_->flushHeldChat(id, now);
  controls_->deliverQueuedInputs();
  std::set<base::Uuid> focused;
  for (const auto& [id, client] : clientDesk_->clients().all())
    if (auto session = client->focus()) focused.insert(*session);
  for (const base::Uuid& id : focused)
    if (sessions_->host(id)) markDetails(id);
  chat_->refreshLiveReplies(focused);
  books_->tickBooks(now);
  received_->tick();
  shares_->tickShares();
  files_->tick(now);
  remote_->tickRemote(now);
  gates_->tickShareGates();
  remote_->tickRemoteRuns(now);
  remote_->tickRemoteCopies(now);
  clientDesk_->closeDeadClients();
  chat_->dropIdleChats(focused, now);
  memos_->dropIdle(focused);
  noteWork([] { return std::string("1초마다 확인"); }, began);
}

base::Task<Node::Rename> Node::renameNode(std::string name) {
  co_await executor();
  auto valid = platform::NodeIdentity::validName(name);
  if (!valid) co_return Rename{RenameOutcome::Invalid, {}};
  platform::NodeIdentity renamed = identity_->current();
  renamed.name = *valid;
  auto write = base::offThread([renamed, folder = folders_.dataDirectory, log = log_] { return renamed.save(folder, log); });
  auto failed = co_await write;
  if (failed) co_return Rename{RenameOutcome::SaveFailed, std::move(*failed)};
  identity_->replace(renamed);
  log_.info("노드 이름을 '" + renamed.name + "'(으)로 바꿨어요");
  markState();
  co_return Rename{RenameOutcome::Renamed, {}};
}

}  // namespace varnel::kit
