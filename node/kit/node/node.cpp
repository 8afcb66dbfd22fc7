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

namespace varnel::kit {

namespace {

// How long a stop waits for the agents to take the answers of their held requests; the
// process ends 4 s after the stop began whatever is left.
constexpr std::chrono::milliseconds kHeldAnswerWait{500};
// How long a stop waits for memo writes in flight (each is one small file replace).
constexpr std::chrono::milliseconds kWriteWait{2000};

double secondsSince1970(const base::Clock& clock) {
  return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
}

// What a callback answers once the node dropped the area it reaches.
base::Task<void> nothing() { co_return; }

base::Task<DispatchAreas::Rename> renameRefused() {
  co_return DispatchAreas::Rename{DispatchAreas::RenameOutcome::SaveFailed, {}};
}

// The settings as the books desk keeps them; the defaults once the desk is gone. The
// reference stays valid while the desk does (the node drops it last, off its actor).
std::function<const NodeSettings&()> settingsOf(const std::shared_ptr<BooksDesk>& books) {
  return [books = std::weak_ptr<BooksDesk>(books),
          defaults = std::make_shared<const NodeSettings>()]() -> const NodeSettings& {
    auto desk = books.lock();
    return desk ? desk->settings() : *defaults;
  };
}

}  // namespace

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
  // Each area is wired by its own function: a function takes the areas it names, so none
  // can be called before they stand. What an area reaches of one made after it (the hub's
  // listeners, the controls' look at the hook desk) it reaches through a weak handle.
  node->wireSessions(pool, keeping);
  node->wireSenders(*node->sessions_);
  node->wireControls(*node->sessions_);
  node->wirePrompts(*node->sessions_);
  node->wireUpdates(node->sessions_, node->controls_, node->prompts_);
  node->wirePush(*keeping);
  node->wireBooks(*node->sessions_, *node->updates_, std::move(keeping));
  node->wireChat(node->sessions_, *node->controls_, *node->updates_);
  node->wirePublisher(node->sessions_, node->chat_);
  node->wireMemos(*node->sessions_, node->chat_);
  node->wireHistory(pool, *node->sessions_, *node->memos_);
  node->wirePolish(pool, *node->sessions_);
  node->wireScreen(pool);
  node->wirePowerHub();
  node->wireNet(pool, node->powerHub_, *node->wakeBook_);
  node->wireShares(pool, node->sessions_, node->net_);
  node->wireGroups();
  node->wireFiles(pool, node->sessions_, node->net_);
  node->wirePower(pool, node->powerHub_, *node->wakeBook_, node->sessions_, node->prompts_,
                  node->books_, node->net_);
  node->wireControlCheck(pool, node->net_);
  node->wireRemote(pool, *node->sessions_, node->net_);
  node->wireGates(node->remote_, node->shares_, node->controls_);
  node->wireReceived(node->net_, node->books_);
  node->wireOutside(*node->sessions_, node->books_);
  node->wireHooks(node->sessions_, node->controls_, node->prompts_, node->books_, node->updates_,
                  node->outside_);
  node->wireRuns(node->books_);
  node->wireCopies(pool, node->books_);
  node->wireClients();
  node->wireGuests(*node->sessions_, *node->clientDesk_);
  node->wireDispatch();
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

// ---- the clients: made last of the areas, as it reaches what the others do for a client;
// the others send to the clients through the hub, which the node made first ----
// What the clients' desk hands on to the node: the dispatch table's rows, the state owners
// see, the publish marks, the lag watch and the tick. Holds the node weakly.
class Node::ForClients final : public ClientWork {
 public:
  explicit ForClients(std::weak_ptr<Node> node) : node_(std::move(node)) {}
  base::Task<void> dispatch(const wire::ClientMessage& message,
                            std::shared_ptr<ClientConnection> client) override {
    // The rows' table holds references into the node: the desk is the node's, so the
    // node stands while a client's message is handled on its actor.
    auto owner = node_.lock();
    if (!owner) return nothing();
    return dispatchMessage(*owner->dispatchAreas_, message, std::move(client));
  }
  wire::WireState state() override {
    auto owner = node_.lock();
    return owner ? owner->shownState() : wire::WireState{};
  }
  void markState() override {
    if (auto owner = node_.lock()) owner->markState();
  }
  void publishNow() override {
    if (auto owner = node_.lock()) owner->publishNow();
  }
  void noteWork(const std::function<std::string()>& label, base::Clock::SteadyTime since) override {
    if (auto owner = node_.lock()) owner->noteWork(label, since);
  }
  void ensureTicking() override {
    if (auto owner = node_.lock()) owner->ensureTicking();
  }

 private:
  std::weak_ptr<Node> node_;
};

void Node::wireClients() {
  clientDesk_ = ClientDesk::create(ClientDesk::Services{
      .executor = *executor_,
      .clock = clock_,
      .log = log_,
      .pairing = pairing_,
      .terminals = terminals_,
      .clients = *clients_,
      .hiddenFeatures = featuresNotServed(),
      .sessions = std::make_shared<SessionsForClients>(sessions_, chat_, memoEditor_),
      .hello = std::make_shared<HelloForClients>(HelloForClients::Areas{.identity = identity_,
                                                                        .books = books_,
                                                                        .fonts = terminalFonts_,
                                                                        .files = files_,
                                                                        .screenReadiness = screenReadiness_}),
      .login = std::make_shared<LoginForClients>(LoginForClients::Areas{.received = received_,
                                                                        .net = net_,
                                                                        .controlCheck = controlCheck_,
                                                                        .ports = ports_,
                                                                        .groups = groups_,
                                                                        .clients = clients_,
                                                                        .files = files_}),
      .work = std::make_shared<ForClients>(weak_from_this())});
}

void Node::wirePublisher(const std::shared_ptr<SessionHub>& sessions,
                         const std::shared_ptr<ChatDelivery>& chat) {
  const std::weak_ptr<Node> weak = weak_from_this();
  // The destructor takes the publisher from the schedule on the actor while the node still
  // stands; until then the state and the detail are the node's own composition.
  publisher_ = ClientPublisher::create(*marks_, ClientPublisher::Services{
      .clients = *clients_,
      .clock = clock_,
      .sessions = std::make_shared<HubForChat>(sessions),
      .chat = chat,
      .state =
          [weak]() -> std::optional<wire::WireState> {
            auto owner = weak.lock();
            if (!owner) return std::nullopt;
            // Keep-awake follows every state that is published (at least each power loop
            // pass marks one), decided before the state's power record is read.
            owner->power_->updateKeepAwake();
            owner->published_ = owner->makeState();
            return *owner->published_;
          },
      .detail = [weak](const base::Uuid& id) -> std::optional<wire::WireSessionDetail> {
        auto owner = weak.lock();
        return owner ? owner->makeDetail(id) : std::nullopt;
      },
      .direct = receivedShares(areaLinks_),
      .noteWork = [weak](const std::function<std::string()>& label,
                         base::Clock::SteadyTime since) {
        if (auto owner = weak.lock()) owner->noteWork(label, since);
      },
      .guestShares = guestShares(areaLinks_)});
}



void Node::wireSessions(base::BlockingPool& pool, const std::shared_ptr<NodeBookKeeping>& keeping) {
  // What the hub asks and tells reaches areas made after it: through the links wireDispatch
  // fills, held weakly; the port and the tick loop are the node's own.
  areaLinks_ = std::make_shared<AreaLinks>();
  sessions_ = SessionHub::create(SessionHub::Services{
      .executor = *executor_,
      .pool = pool,
      .log = log_,
      .marks = *marks_,
      .terminals = terminals_,
      .reactor = *reactor_,
      .spawner = *spawner_,
      .dataDirectory = folders_.dataDirectory,
      .settingsDirectory = folders_.settingsDirectory,
      .claudeProjects = folders_.claudeProjects,
      .claudePath = configuration_.claudePath,
      .environment = configuration_.environment,
      .terminalSize = configuration_.terminalSize,
      .runSecret = hookToken_,
      .asks = std::make_shared<HubAsksForNode>(areaLinks_, keeping,
                                               [weak = weak_from_this()]() -> std::uint16_t {
                                                 auto owner = weak.lock();
                                                 return owner ? owner->port_ : 0;
                                               }),
      .events = std::make_shared<HubEventsForNode>(areaLinks_, *executor_, [weak = weak_from_this()] {
        if (auto owner = weak.lock()) owner->ensureTicking();
      })});
  // The session list's changes are shown once workspaces.json holds them (the hub publishes
  // after each write).
  marks_->holdStateWhile([hub = std::weak_ptr<SessionHub>(sessions_)] {
    auto sessions = hub.lock();
    return sessions && sessions->holdsState();
  });
}
// ---- agent CLI updates ----
void Node::wireUpdates(const std::shared_ptr<SessionHub>& sessions,
                       const std::shared_ptr<SessionControls>& controls,
                       const std::shared_ptr<SessionPrompts>& prompts) {
  updates_ = std::make_shared<UpdateRestarts>(UpdateRestarts::Services{
      .log = log_,
      .sessions = std::make_shared<HubForRestarts>(sessions),
      .screens = std::make_shared<ScreensForRestarts>(controls, prompts),
      .noted = [&marks = *marks_](const base::Uuid& id) { marks.markChat(id); },
  });
}

// ---- settings, catalogue, notices, mutes and usage ----
void Node::wireBooks(SessionHub& sessions, UpdateRestarts& updates, std::shared_ptr<NodeBookKeeping> keeping) {
  base::Clock& clock = clock_;
  const UsageTiming& usage = configuration_.usageTiming;
  books_ = BooksDesk::create(
      std::move(keeping),
      BooksDesk::Services{
          .executor = *executor_,
          .clock = clock,
          .log = log_,
          .sessions = sessions,
          .clients = *clients_,
          .marks = *marks_,
          .updates = updates,
          .spawner = spawner_,
          .environment = configuration_.environment,
          .usageTiming = kit::UsageTiming{usage.interval, usage.settle, usage.afterTurn},
          .reach = std::make_shared<BooksReachForNode>(
              areaLinks_,
              [weak = weak_from_this()](const base::Uuid& session) -> std::optional<wire::WireSessionDetail> {
                const auto node = weak.lock();
                return node ? node->makeDetail(session) : std::nullopt;
              },
              [decision = std::weak_ptr<PushDecision>(pushDecision_), weak = weak_from_this()] {
                auto owner = weak.lock();
                auto push = decision.lock();
                if (!owner || !push || !owner->books_) return;
                push->changed(owner->published_, owner->books_->settings().pushNotifications);
              }),
          .push = pushDecision_});
}

// ---- pushes ----
void Node::wirePush(NodeBookKeeping& keeping) {
  pushExecutor_ = std::make_unique<base::SerialExecutor>("push", clock_);
  pushExecutor_->useBlockingPool(*executor_->blockingPool());
  // Each send's outcome is what the queue acts on; the phones' clearing of a seen notice runs
  // beside the queue, never held by its pause.
  push_ = PushNotifier::create(PushNotifier::Areas{.executor = *pushExecutor_,
                                                   .log = log_,
                                                   .timing = configuration_.pushTiming,
                                                   .sends = std::make_shared<SendsForPush>(pushNet_)});
  pushDecision_ = std::make_shared<PushDecision>(PushDecision::Services{
      .log = log_,
      .enqueue = [push = std::weak_ptr<PushNotifier>(push_)](std::vector<PushEvent> events) {
        if (auto queue = push.lock()) queue->enqueue(std::move(events));
      },
      // The share book's entries, with what the notices know of each guest.
      .shares = [weak = weak_from_this()](const PushEvent& event) {
        const auto node = weak.lock();
        return node && node->books_ ? node->books_->pushShares(event) : std::vector<PushDecision::ShareEntry>{};
      }});
  keeping.push.enqueueTo = [push = std::weak_ptr<PushNotifier>(push_)](std::vector<PushEvent> events) {
    if (auto queue = push.lock()) queue->enqueue(std::move(events));
  };
  keeping.push.seenTo = [push = std::weak_ptr<PushNotifier>(push_)](const base::Uuid& node, const std::string& id) {
    if (auto queue = push.lock()) queue->sendSeen(node, id);
  };
}

// ---- session groups ----
void Node::wireGroups() {
  groupsExecutor_ = std::make_unique<base::SerialExecutor>("groups", clock_);
  groupsExecutor_->useBlockingPool(*executor_->blockingPool());
  groups_ = SessionGroupsHub::create(SessionGroupsHub::Services{
      .executor = *groupsExecutor_,
      .source = SessionGroupsHub::through(net_),
      .timing = configuration_.sessionGroupsTiming});
}

void Node::accountSeen(const wire::WireNet& record) {
  const bool remembered = record.account && record.account->remembered == true;
  if (pushDecision_ && pushDecision_->setSignedIn(remembered) && books_)
    pushDecision_->changed(published_, books_->settings().pushNotifications);
  std::optional<std::string> email;
  if (remembered) email = record.account->email;
  if (groups_)
    groups_->later("groups account", [email](SessionGroupsHub& hub) { return hub.accountChanged(email); });
}

// ---- commands other PCs' nodes run here ----
void Node::wireRuns(const std::shared_ptr<BooksDesk>& books) {
  runs_ = LocalRuns::create(LocalRuns::Services{
      .executor = *executor_,
      .log = log_,
      .clients = *clients_,
      .shellsAllowed = [settings = settingsOf(books)] { return settings().allowShells; },
      .environment = configuration_.environment,
      .spawner = spawner_,
      // Each command's processes in a container of their own: they end with it, also those
      // that left its process group.
      .containment = platform::ProcessContainment::create()});
}

// ---- copies other PCs' nodes ask this PC to carry out ----
void Node::wireCopies(base::BlockingPool& pool, const std::shared_ptr<BooksDesk>& books) {
  copies_ = LocalCopies::create(LocalCopies::Areas{
      .executor = *executor_,
      .log = log_,
      .clients = *clients_,
      .shellsAllowed = [settings = settingsOf(books)] { return settings().allowShells; },
      .home = ShellCommand::home(configuration_.environment),
      .selfNode = identity_->current().id,
      .net = net_,
      .secret = mark_.secret(),
      .files = files_->service(),
      .pool = pool,
      .partFileBook = folders_.dataDirectory / "part-files-received.txt"});
}

// ---- memos ----
void Node::wireMemos(SessionHub& sessions, const std::shared_ptr<ChatDelivery>& chat) {
  auto made = MemoEditor::createWithDesk(
      *executor_, folders_.dataDirectory / "memos", log_, clock_, sessions, clients_,
      [weak = weak_from_this()] {
        if (auto owner = weak.lock()) owner->markState();
      },
      [delivery = std::weak_ptr<ChatDelivery>(chat)](const base::Uuid& id) {
        if (auto chat = delivery.lock()) chat->updateChat(id);
      });
  memos_ = std::move(made.desk);
  memoEditor_ = std::move(made.editor);
}

// ---- session controls ----
void Node::wireControls(SessionHub& sessions) {
  const std::weak_ptr<Node> weak = weak_from_this();
  controls_ = SessionControls::create(SessionControls::Services{
      .executor = *executor_,
      .log = log_,
      .marks = *marks_,
      .sessions = std::make_shared<HubForControls>(sessions_),
      .reply =
          [hub = std::weak_ptr<ClientHub>(clients_)](const base::Uuid& clientID,
                                                     wire::ServerMessage message) {
            auto clients = hub.lock();
            if (!clients) return;
            if (auto client = clients->client(clientID)) client->send(std::move(message));
          },
      .title = [weak](SessionControls::Kind kind, const std::string& value) {
        auto owner = weak.lock();
        return CatalogRefresh::title(
            kind, value,
            owner ? owner->books_->modelCatalog()
                  : std::vector<core::ModelOption>{});
      },
      .claudeHome = folders_.claudeProjects.parent_path(),
      .turnStartedAt = [weak](const base::Uuid& id) -> std::optional<base::Date> {
        auto owner = weak.lock();
        return owner && owner->hooks_ ? owner->hooks_->turnStartedAt(id) : std::nullopt;
      },
      .sent = [log = log_, senders = std::weak_ptr<SenderDesk>(senders_)](
                  const std::string& text, const base::Uuid& id, const std::optional<InputSender>& sender) {
        if (sender) log.info(ShareAudit::line(ShareAudit::GuestSend{.session = id, .account = sender->account}));
        if (auto desk = senders.lock())
          desk->noteSent(text, id, sender ? std::optional(sender->name) : std::nullopt);
      }});
  sessions.onSessionEnded([weak](const base::Uuid& id) {
    if (auto owner = weak.lock(); owner && owner->controls_) owner->controls_->sessionEnded(id);
  });
}

// ---- screen prompts, terminal cards and folder trust ----
void Node::wirePrompts(SessionHub& sessions) {
  prompts_ = SessionPrompts::create(*executor_, sessions, *marks_, log_, folders_.claudeProjects.parent_path(), clock_);
  controls_->usePrompts(prompts_);
}

// ---- chat delivery ----
void Node::wireChat(const std::shared_ptr<SessionHub>& sessions, SessionControls& controls,
                    UpdateRestarts& updates) {
  base::Clock& clock = clock_;
  chat_ = ChatDelivery::create(ChatDelivery::Services{
      .executor = *executor_,
      .sessions = std::make_shared<HubForChat>(sessions),
      .clients = *clients_,
      .marks = *marks_,
      .controls = controls,
      .updateNote = [&updates](SessionHost& host) { return updates.note(host); },
      .now = [&clock] { return base::Date::fromSecondsSince1970(secondsSince1970(clock)); },
      .senders = chatSenders(senders_)});
}

// ---- history search and windows ----
void Node::wireHistory(base::BlockingPool& pool, SessionHub& sessions, MemoDesk& memos) {
  history_ = HistoryDesk::create(HistoryDesk::Services{
      .executor = *executor_,
      .pool = pool,
      .sessions = sessions,
      .memos = memos,
      .claudeProjects = folders_.claudeProjects,
      .searchSlot = HistoryDesk::clientSlots(clients_)});
}

// ---- files: the file service, uploads, pulls, files attached by path ----
void Node::wireFiles(base::BlockingPool& pool, const std::shared_ptr<SessionHub>& sessions,
                     const std::shared_ptr<NetSupervisor>& net) {
  files_ = FileArea::create(FileArea::Areas{
      .executor = *executor_,
      .pool = pool,
      .clock = clock_,
      .log = log_,
      .dataFolder = folders_.dataDirectory,
      .places = FileArea::places(configuration_.environment, folders_.dataDirectory, folders_.settingsDirectory,
                                 folders_.claudeProjects, configuration_.fileRoots),
      .selfNode = identity_->current().id,
      .around = std::make_shared<AroundForFiles>(sessions, net, mark_.secret())});
}

// ---- prompt polish ----
void Node::wirePolish(base::BlockingPool& pool, SessionHub& sessions) {
  base::Clock& clock = clock_;
  polish_ = PolishDesk::create(PolishDesk::Services{
      .executor = *executor_,
      .clock = clock,
      .log = log_,
      .sessions = sessions,
      .clients = *clients_,
      .spawner = *spawner_,
      .pool = pool,
      .environment = configuration_.environment,
      .timeout = configuration_.polishTimeout,
      .home = platform::NodePaths::homeFor(configuration_.environment),
      .workFolder = folders_.dataDirectory / "polish"});
}

// ---- the node's side of the cross-machine areas ----

// What the cross-machine areas tell the node's publishing, holding the node weakly.
class Node::ForMarks final : public RemoteDesk::Marks, public ShareGates::Marks, public ShareDesk::Marks {
 public:
  explicit ForMarks(std::weak_ptr<Node> node) : node_(std::move(node)) {}
  // The state, the caller's chat and detail marked and published at once.
  void cardsChanged(const base::Uuid& caller) override {
    auto owner = node_.lock();
    if (!owner) return;
    owner->markState();
    owner->markChat(caller);
    owner->markDetails(caller);
    owner->publishNow();
  }
  void childrenChanged(const base::Uuid& caller) override {
    if (auto owner = node_.lock()) owner->markDetails(caller);
  }
  void stateChanged() override {
    if (auto owner = node_.lock()) owner->markState();
  }
  // The shares travel in the session's record in the state.
  void sharesChanged(const base::Uuid& session) override {
    if (auto owner = node_.lock()) {
      owner->markState();
      owner->markDetails(session);
    }
  }

 private:
  const std::weak_ptr<Node> node_;
};


// ---- the share book: "shares.json" read once here, changed only through its apply step;
// the owner's share calls go through the device network's remembered sign-in ----
void Node::wireShares(base::BlockingPool& pool, const std::shared_ptr<SessionHub>& sessions,
                      const std::shared_ptr<NetSupervisor>& net) {
  shares_ = ShareDesk::create(ShareDesk::Areas{
      .executor = *executor_,
      .clock = clock_,
      .pool = pool,
      .log = log_,
      .dataFolder = folders_.dataDirectory,
      .net = net,
      .sessions = sessions,
      .clients = clients_,
      .identity = identity_,
      .marks = std::make_shared<ForMarks>(weak_from_this()),
      // A client of this account leaving a session another account shares with it.
      .leaveReceived = [weak = weak_from_this()](base::Uuid session,
                                                 std::shared_ptr<ClientConnection> client) -> base::Task<void> {
        if (auto owner = weak.lock(); owner && owner->received_) owner->received_->leave(session, std::move(client));
        co_return;
      },
      .timing = configuration_.shareTiming});
}

// ---- the sender book: who typed each user message of a shared session ----
void Node::wireSenders(SessionHub& sessions) {
  senders_ = SenderDesk::create(
      SenderDesk::Services{
          .executor = *executor_,
          .clock = clock_,
          .log = log_,
          .sessions = sessions,
          // Texts of sessions nobody shares are never noted (active or paused entries count).
          .shared = [weak = weak_from_this()](const base::Uuid& id) {
            auto owner = weak.lock();
            return owner && owner->shares_ && !owner->shares_->entries(id).empty();
          }},
      folders_.dataDirectory / std::string(SenderBook::kFolderName));
}

// ---- share guests: admitted by the share book, narrowed with each of its changes ----
void Node::wireGuests(SessionHub& sessions, ClientDesk& clientDesk) {
  const std::weak_ptr<Node> weak = weak_from_this();
  guests_ = GuestDesk::create(GuestDesk::Services{
      .clock = clock_,
      .log = log_,
      .terminals = terminals_,
      .marks = *marks_,
      .sessions = sessions,
      .shares = *shares_,
      .desk = clientDesk,
      .state = [weak] {
        auto owner = weak.lock();
        return owner ? owner->makeState() : wire::WireState{};
      },
      .publisher = publisher_,
      .notices = guestNotices(books_)});
  clientDesk.linkGuests(guests_);
}

// ---- screen sharing ----
void Node::wireScreen(base::BlockingPool& pool) {
  screen_ = ScreenStream::create(ScreenStream::Areas{.spawner = spawner_,
                                                     .helperPath = configuration_.screenHelperPath,
                                                     .environment = configuration_.environment,
                                                     .timers = *executor_,
                                                     .log = log_});
  screenReadiness_ = ScreenReadinessWatch::create(*executor_, pool, log_, *screen_, configuration_.environment,
                                                  [&marks = *marks_] { marks.markState(); });
}

// ---- hooks, held requests and the controls that steer a session ----
void Node::wireHooks(const std::shared_ptr<SessionHub>& sessions,
                     const std::shared_ptr<SessionControls>& controls,
                     const std::shared_ptr<SessionPrompts>& prompts,
                     const std::shared_ptr<BooksDesk>& books,
                     const std::shared_ptr<UpdateRestarts>& updates,
                     const std::shared_ptr<ExternalHub>& outside) {
  const std::weak_ptr<Node> weak = weak_from_this();
  base::Clock& clock = clock_;
  hooks_ = HookDesk::create(HookDesk::Services{
      .executor = *executor_,
      .clock = clock,
      .log = log_,
      .sessions = std::make_shared<HubForHooks>(sessions),
      .marks = *marks_,
      .switches = std::make_shared<ControlsForHooks>(controls),
      .prompts = std::make_shared<PromptsForHooks>(prompts),
      .activelyViewed = activelyViewed(clients_),
      .books = books,
      // A name typed in the session's terminal (/rename) shows there first.
      .statusLineSeen = statusLineSeen(updates, outside),
      .noteWork =
          [weak](const std::function<std::string()>& label, base::Clock::SteadyTime since) {
            if (auto owner = weak.lock()) owner->noteWork(label, since);
          }});
  // A session's part goes with its host (its held requests answered before later listeners
  // hear of the end).
  sessions->onSessionEnded([hooks = std::weak_ptr<HookDesk>(hooks_)](const base::Uuid& id) {
    if (auto desk = hooks.lock()) desk->sessionEnded(id);
  });
}

// ---- power ----
void Node::wirePowerHub() {
  base::Clock& clock = clock_;
  powerHub_ = std::make_shared<core::PowerHub>(
      configuration_.power ? configuration_.power(spawner_)
                                 : core::PowerSystem::inert(),
      clock);
  wakeBook_ = core::WakeBook::load(folders_.dataDirectory / "peers-wake.json",
                                         log_, clock.wallNow());
}

void Node::wirePower(base::BlockingPool& pool, std::shared_ptr<core::PowerHub> powerHub,
                     core::WakeBook& wakeBook, const std::shared_ptr<SessionHub>& sessions,
                     const std::shared_ptr<SessionPrompts>& prompts,
                     const std::shared_ptr<BooksDesk>& books,
                     const std::shared_ptr<NetSupervisor>& net) {
  power_ = PowerDesk::create(PowerDesk::Areas{
      .executor = *executor_,
      .pool = pool,
      .clock = clock_,
      .log = log_,
      .hub = std::move(powerHub),
      .dataFolder = folders_.dataDirectory,
      .books = books,
      .identity = identity_,
      .wakeBook = &wakeBook,
      .around = std::make_shared<AroundForPower>(AroundForPower::Areas{
          .net = net, .sessions = sessions, .prompts = prompts, .clock = clock_, .marks = *marks_})});
}

// ---- the device network ----
// What the device network's records tell the node, holding it weakly.
class Node::ForNet final : public NetSupervisor::Records {
 public:
  explicit ForNet(std::weak_ptr<Node> node) : node_(std::move(node)) {}
  void seen(const wire::WireNet& record) override {
    if (auto owner = node_.lock()) owner->accountSeen(record);
  }
  // The received shares follow the account on the tick.
  void accountCameOrWent() override {
    if (auto owner = node_.lock()) {
      owner->markState();
      owner->ensureTicking();
    }
  }

 private:
  const std::weak_ptr<Node> node_;
};

void Node::wireNet(base::BlockingPool& pool, const std::shared_ptr<core::PowerHub>& powerHub,
                   core::WakeBook& wakeBook) {
  auto ports = std::make_shared<std::weak_ptr<NetSupervisor::IncomingPorts>>();
  net_ = NetSupervisor::create(NetSupervisor::Areas{
      .executor = *executor_,
      .clock = clock_,
      .pool = pool,
      .log = log_,
      .children = {.spawner = *spawner_, .reactor = *reactor_, .log = log_},
      .mark = mark_,
      .dataDirectory = folders_.dataDirectory,
      .identity = identity_,
      .environment = configuration_.environment,
      .helperPath = configuration_.netHelperPath,
      .clients = clients_,
      .wakeBook = &wakeBook,
      .power = powerHub,
      .ports = ports,
      .records = std::make_shared<ForNet>(weak_from_this())});
  netWeak_ = net_;
  *pushNet_ = net_;
  ports_ = PortService::create(clock_, log_, folders_.dataDirectory / "ports.json", net_, mark_.secret());
  *ports = ports_;
  portRequests_ = PortRequests::create({.ports = ports_, .pool = pool, .log = log_});
}

// ---- cross-machine tools ----
void Node::wireRemote(base::BlockingPool& pool, SessionHub& sessions, const std::shared_ptr<NetSupervisor>& net) {
  (void)sessions;
  remote_ = RemoteDesk::create(RemoteDesk::Areas{.executor = *executor_,
                                                 .clock = clock_,
                                                 .log = log_,
                                                 .sessions = sessions_,
                                                 .net = net,
                                                 .secret = mark_.secret(),
                                                 .files = files_,
                                                 .pool = pool,
                                                 .environment = configuration_.environment,
                                                 .here = std::make_shared<HereForRemote>(identity_, books_),
                                                 .marks = std::make_shared<ForMarks>(weak_from_this()),
                                                 .partFiles = resumePartFiles(
                                                     folders_.dataDirectory / "part-files-fetched.txt", log_)});
}

// ---- share gates: a writer-shared session's cross-PC calls wait for the owner ----
void Node::wireGates(const std::shared_ptr<RemoteDesk>& remote, const std::shared_ptr<ShareDesk>& shares,
                     const std::shared_ptr<SessionControls>& controls) {
  ShareGates::Wired wired = ShareGates::create(ShareGates::Areas{.executor = *executor_,
                                                                 .clock = clock_,
                                                                 .log = log_,
                                                                 .remote = remote,
                                                                 .shares = shares,
                                                                 .sessions = sessions_,
                                                                 .controls = controls,
                                                                 .marks = std::make_shared<ForMarks>(weak_from_this())});
  gates_ = std::move(wired.gates);
  gatesWatch_ = wired.watch;
}

// ---- the control-PC check: the owners hear each step ----
void Node::wireControlCheck(base::BlockingPool& pool, const std::shared_ptr<NetSupervisor>& net) {
  controlCheck_ = ControlCheck::create(ControlCheck::Areas{
      .executor = *executor_,
      .pool = pool,
      .children = {.spawner = *spawner_, .reactor = *reactor_, .log = log_},
      .helperPath = configuration_.netHelperPath,
      .environment = configuration_.environment,
      .net = net,
      .clients = clients_});
}

// ---- outside sessions ----
void Node::wireOutside(SessionHub& sessions, const std::shared_ptr<BooksDesk>& books) {
  outside_ = ExternalHub::create(*executor_, clock_, log_, {folders_.claudeProjects, folders_.settingsDirectory},
                                 folders_.dataDirectory, sessions, *clients_, *marks_, books);
}

// ---- the client-message rows ----
void Node::wireDispatch() {
  // Every area stands: the hub's links find them from now on.
  *areaLinks_ = AreaLinks{.clients = clients_,
                        .controls = controls_,
                        .prompts = prompts_,
                        .remote = remote_,
                        .gates = gates_,
                        .outside = outside_,
                        .books = books_,
                        .shares = shares_,
                        .senders = senders_,
                        .net = net_,
                        .received = received_,
                        .runs = runs_,
                        .copies = copies_,
                        .guests = guests_};
  dispatchAreas_ = std::make_unique<DispatchAreas>(DispatchAreas{
      .sessions = *sessions_,
      .controls = *controls_,
      .prompts = *prompts_,
      .hooks = *hooks_,
      .chat = *chat_,
      .terminals = terminals_,
      .polish = *polish_,
      .history = *history_,
      .memoEditor = *memoEditor_,
      .books = *books_,
      .clients = *clientDesk_,
      .power = *power_,
      .files = *files_,
      .outside = *outside_,
      .controlCheck = *controlCheck_,
      .net = *net_,
      .ports = *portRequests_,
      .runs = *runs_,
      .copies = *copies_,
      .remote = *remote_,
      .received = *received_,
      .shares = *shares_,
      .groups = *groups_,
      .now = [&clock = clock_] { return base::Date::fromSecondsSince1970(secondsSince1970(clock)); },
      .renameNode = [weak = weak_from_this()](std::string name) -> base::Task<Rename> {
        // The rows run on the actor for a client of the node's own desk: the node stands.
        auto owner = weak.lock();
        if (!owner) return renameRefused();
        return owner->renameNode(std::move(name));
      },
      .log = log_,
      .gates = gates_.get()});
  stateParts_ = std::make_unique<const NodeStateParts>(
      NodeStateParts::of(*dispatchAreas_, *identity_, clock_, *memos_, *screenReadiness_, *gates_));
}

// ---- sessions other accounts share with this account ----
void Node::sharedNodeRefused(std::string machine) {
  base::spawn(*executor_, "shared node refused",
              [weak = weak_from_this(), machine = std::move(machine)]() -> base::Task<void> {
                auto owner = weak.lock();
                if (owner && owner->received_) owner->received_->sharedNodeRefused(machine);
                co_return;
              });
}

void Node::wireReceived(const std::shared_ptr<NetSupervisor>& net, const std::shared_ptr<BooksDesk>& books) {
  received_ = ReceivedDesk::create(ReceivedDesk::Areas{
      .executor = *executor_,
      .clock = clock_,
      .log = log_,
      .net = net,
      .clients = clients_,
      .muted = [desk = std::weak_ptr<BooksDesk>(books)](const base::Uuid& session) {
        auto held = desk.lock();
        return held && held->ownerMutes(session);
      },
      .publish = [&marks = *marks_] { marks.markState(); }});
}

wire::WireState Node::shownState() {
  if (published_ && sessions_ && sessions_->holdsState()) return *published_;
  return makeState();
}

wire::WireState Node::makeState() { return stateParts_->state(); }

std::optional<wire::WireSessionDetail> Node::makeDetail(const base::Uuid& sessionID) {
  return stateParts_->detail(sessionID);
}

base::Date Node::now() const { return base::Date::fromSecondsSince1970(secondsSince1970(clock_)); }

Node::Node(NodeFolders folders, Configuration configuration, base::Clock& clock, platform::LogLines log,
           platform::NodeIdentity identity)
    : folders_(std::move(folders)),
      configuration_(std::move(configuration)),
      clock_(clock),
      log_(std::move(log)),
      identity_(std::make_shared<platform::IdentityStore>(std::move(identity))),
      pairing_(folders_.dataDirectory / "devices.json",
               [&clock] { return base::Date::fromSecondsSince1970(secondsSince1970(clock)); },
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
