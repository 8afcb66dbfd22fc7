#include "node/kit/node/node.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/text/whitespace.h"
#include "http/client/curl_http.h"
#include "node/core/workspace/attachment_reference.h"
#include "node/kit/account/account_http.h"
#include "node/kit/account/account_service.h"
#include "node/kit/books/update_restarts.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/client/hello_features.h"
#include "node/kit/ports/port_requests.h"
#include "node/kit/ports/port_service.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/client/client_hub.h"
#include "node/core/launch/wsl_path.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/settings/catalog_refresh.h"
#include "node/kit/controls/session_controls.h"
#include "node/kit/hooks/hook_desk.h"
#include "node/kit/node/area_links.h"
#include "node/kit/net/peer_files.h"
#include "node/kit/outside/system_claude_processes.h"
#include "node/wire/node/session_key.h"
#include "node/kit/publish/chat_delivery.h"
#include "platform/node/node_paths.h"
#include "platform/node/state_files.h"
#include "node/kit/prompt/session_prompts.h"
#include "node/kit/publish/client_desk.h"
#include "node/kit/push/push_body.h"
#include "base/text/case_mapping.h"
#include "node/kit/publish/client_publisher.h"
#include "node/kit/shares/share_audit.h"
#include "node/kit/publish/node_state.h"
#include "node/kit/publish/session_detail.h"
#include "node/kit/copy/local_copies.h"
#include "node/kit/shell/shell_command.h"
#include "node/kit/run/local_runs.h"
#include "node/kit/screen/screen_display.h"
#include "node/kit/screen/screen_helper_process.h"
#include "base/async/detached_thread.h"
#include "platform/autostart.h"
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

// The guest desk's questions, asked of one book (the current one, or the one before a change).
GuestLookups guestLookups(std::shared_ptr<const ShareBook> book) {
  return GuestLookups{
      .sharedSessions = [book](std::string_view account) { return book->sharedSessions(account); },
      .role = [book](std::string_view account, const base::Uuid& session) { return book->role(account, session); },
      .paused = [book](std::string_view account, const base::Uuid& session) {
        const std::optional<std::string> key = ShareBook::accountKey(account);
        if (!key) return false;
        for (const ShareEntry& entry : book->entries(session))
          if (entry.account == *key && entry.state == wire::WireShareState::Paused) return true;
        return false;
      }};
}
base::Task<BooksDesk::PowerSettingsChange> unchangedSettings() {
  co_return BooksDesk::PowerSettingsChange{.changed = false, .failure = std::nullopt};
}
base::Task<DispatchAreas::Rename> renameRefused() {
  co_return DispatchAreas::Rename{DispatchAreas::RenameOutcome::SaveFailed, {}};
}

// The settings as the books desk keeps them; the defaults once the desk is gone. The
// reference stays valid while the desk does (the node drops it last, off its actor).
// The way to other PCs' file routes, holding the supervisor weakly: a pull's copy thread may
// outlive the node.
PeerFiles::Access peerAccess(const std::weak_ptr<NetSupervisor>& weak, const std::string& secret) {
  return PeerFiles::Access{.network = [weak] {
                             auto net = weak.lock();
                             return net ? net->current() : wire::WireNet::off();
                           },
                           .window = [weak]() -> std::optional<NetWindow> {
                             auto net = weak.lock();
                             return net ? net->window() : std::nullopt;
                           },
                           .secret = secret};
}

std::function<const NodeSettings&()> settingsOf(const std::shared_ptr<BooksDesk>& books) {
  return [books = std::weak_ptr<BooksDesk>(books),
          defaults = std::make_shared<const NodeSettings>()]() -> const NodeSettings& {
    auto desk = books.lock();
    return desk ? desk->keeping().books.settings.settings() : *defaults;
  };
}

// Set while the owner lets go on a thread where it waits: the node's last share dropped there
// destroys the node inline. Anywhere else it is destroyed on a thread of its own.
thread_local bool ownerReleasing = false;


}  // namespace

platform::NodeIdentity loadOrCreateIdentity(const std::filesystem::path& dataDirectory, double now,
                                  const platform::LogLines& log) {
  auto file = dataDirectory / "node.json";
  auto read = platform::readStateFile(file);
  if (read.isOk() && read.value()) {
    if (auto identity = platform::NodeIdentity::decode(*read.value())) return *identity;
    // Other PCs and the desktop app know this node by the id inside: keep the damaged
    // file for a person to look at instead of silently writing over it.
    const auto at = base::Clock::WallTime(std::chrono::seconds(static_cast<long long>(now)));
    auto moved = platform::renameBroken(file, at);
    if (moved.isOk())
      log.error("node.json을 읽지 못해 " + moved.value().filename().string() +
                "로 옮기고 새 노드 ID를 만들었어요");
    else
      log.error("node.json을 읽지 못했어요: " + moved.error().text());
  } else if (read.isError()) {
    log.error("node.json을 읽지 못했어요: " + read.error().text());
  }
  platform::NodeIdentity identity{base::Uuid::random(), platform::NodeIdentity::defaultName()};
  auto written = platform::replaceStateFile(file, identity.encoded(), platform::FileSecrecy::Shared);
  if (written.isError()) log.error("node.json을 쓰지 못했어요: " + written.error().text());
  return identity;
}

struct NodeOwner::Gone {
  std::mutex lock;
  std::condition_variable changed;
  bool gone = false;

  void mark() {
    std::lock_guard guard(lock);
    gone = true;
    changed.notify_all();
  }
  void wait() {
    std::unique_lock held(lock);
    changed.wait(held, [&] { return gone; });
  }
};

NodeOwner& NodeOwner::operator=(NodeOwner&& other) noexcept {
  if (this != &other) {
    reset();
    node_ = std::move(other.node_);
    gone_ = std::move(other.gone_);
  }
  return *this;
}

void NodeOwner::reset() {
  if (!node_) return;
  // Never where ~Node's own waits would wait on this thread: an executor's, or the reactor
  // the node stops.
  const bool waits = base::Executor::current() == nullptr && !node_->reactor().isReactorThread();
  std::shared_ptr<Gone> gone = std::move(gone_);
  ownerReleasing = waits;
  node_.reset();
  ownerReleasing = false;
  if (waits) gone->wait();
}

NodeOwner Node::create(NodeFolders folders, Configuration configuration, base::Clock& clock,
                       base::BlockingPool& pool, platform::LogLines log) {
  platform::NodeIdentity identity =
      loadOrCreateIdentity(folders.dataDirectory, secondsSince1970(clock), log);
  // ~Node waits on the node's actor. A callback that holds the node weakly and locked it
  // in a job on an executor may be the last share when the owner lets go meanwhile; ~Node
  // would then wait on the thread it runs on. So the node is destroyed inline only by the
  // owner's own release; dropped anywhere else, it is destroyed on a thread of its own.
  auto gone = std::make_shared<NodeOwner::Gone>();
  std::shared_ptr<Node> node(new Node(std::move(folders), std::move(configuration), clock,
                                      std::move(log), std::move(identity)),
                             [gone](Node* made) {
                               if (ownerReleasing) {
                                 delete made;
                                 gone->mark();
                               } else if (base::DetachedThread::start("node-end", [made, gone] {
                                            delete made;
                                            gone->mark();
                                          }).isError()) {
                                 // No thread to be had: leaking the node beats destroying it
                                 // where it may wait on itself; the owner is not held.
                                 gone->mark();
                               }
                             });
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
  node->wireClients(Node::ClientAreas{.sessions = node->sessions_,
                                      .chat = node->chat_,
                                      .memoEditor = node->memoEditor_,
                                      .books = node->books_,
                                      .files = node->files_,
                                      .screenReadiness = node->screenReadiness_,
                                      .net = node->net_,
                                      .controlCheck = node->controlCheck_,
                                      .ports = node->ports_});
  node->wireGuests(*node->sessions_, node->clientDesk_);
  node->wireDispatch();
  return NodeOwner(std::move(node), std::move(gone));
}

// ---- the clients: made last of the areas, as it reaches what the others do for a client;
// the others send to the clients through the hub, which the node made first ----
void Node::wireClients(const ClientAreas& areas) {
  base::Clock& clock = clock_;
  const std::weak_ptr<Node> weak = weak_from_this();
  const std::weak_ptr<SessionHub> hub = areas.sessions;
  const std::weak_ptr<ChatDelivery> chat = areas.chat;
  const std::weak_ptr<MemoEditor> memoEditor = areas.memoEditor;
  const std::weak_ptr<BooksDesk> books = areas.books;
  const std::weak_ptr<FileArea> files = areas.files;
  const std::weak_ptr<ScreenReadinessWatch> readiness = areas.screenReadiness;
  const std::weak_ptr<NetSupervisor> net = areas.net;
  const std::weak_ptr<ControlCheck> controlCheck = areas.controlCheck;
  const std::weak_ptr<PortService> ports = areas.ports;
  clientDesk_ = std::make_shared<ClientDesk>(ClientDesk::Services{
      .executor = *executor_,
      .clock = clock,
      .log = log_,
      .pairing = pairing_,
      .terminals = terminals_,
      .marks = *marks_,
      .clients = *clients_,
      .hiddenFeatures = featuresNotServed(),
      .screenServable =
          [readiness] {
            auto watch = readiness.lock();
            return watch && watch->canServe();
          },
      .identity = [identity = std::weak_ptr<platform::IdentityStore>(identity_)] {
        auto store = identity.lock();
        return store ? store->current() : platform::NodeIdentity{};
      },
      .host = [hub](const base::Uuid& id) -> SessionHost* {
        auto sessions = hub.lock();
        return sessions ? sessions->host(id) : nullptr;
      },
      .quickenTranscriptWatch =
          [hub](const base::Uuid& id) {
            if (auto sessions = hub.lock()) sessions->quickenTranscriptWatch(id);
          },
      .deliverChat =
          [chat](const base::Uuid& id, const ClientConnection* except) {
            if (auto delivery = chat.lock()) delivery->deliverChat(id, except);
          },
      .sendMemos =
          [memoEditor](const base::Uuid& id, const std::shared_ptr<ClientConnection>& client) {
            if (auto editor = memoEditor.lock()) editor->send(id, {client});
          },
      .terminalFont = [fonts = terminalFonts_] { return fonts->current(); },
      .helloCatalog = [books] {
        auto desk = books.lock();
        return desk ? desk->helloCatalog() : std::vector<wire::WireModel>{};
      },
      .state = [weak] {
        auto owner = weak.lock();
        return owner ? owner->shownState() : wire::WireState{};
      },
      .direct = [weak](wire::WireState& state) {
        auto owner = weak.lock();
        if (owner && owner->received_) owner->received_->addTo(state);
      },
      .dispatch = [weak](const wire::ClientMessage& message,
                         std::shared_ptr<ClientConnection> client) -> base::Task<void> {
        // The rows' table holds references into the node: the desk is the node's, so the
        // node stands while a client's message is handled on its actor.
        auto owner = weak.lock();
        if (!owner) return nothing();
        return dispatchMessage(*owner->dispatchAreas_, message, std::move(client));
      },
      .noteWork = [weak](const std::function<std::string()>& label,
                         base::Clock::SteadyTime since) {
        if (auto owner = weak.lock()) owner->noteWork(label, since);
      },
      .ensureTicking = [weak] {
        if (auto owner = weak.lock()) owner->ensureTicking();
      },
      .roots = [files] {
        auto area = files.lock();
        return area ? area->shownRoots() : std::vector<std::string>{};
      },
      .clientLeft = [files](const base::Uuid& id) {
        if (auto area = files.lock()) area->clientLeft(id);
      },
      .network = [net] {
        auto supervisor = net.lock();
        return supervisor ? supervisor->current() : wire::WireNet::off();
      },
      .controlCheck = [controlCheck]() -> std::optional<wire::WireControlCheck> {
        auto checker = controlCheck.lock();
        if (!checker) return std::nullopt;
        const wire::WireControlCheck& check = checker->state();
        if (!check.running && !check.report) return std::nullopt;
        return check;
      },
      .subscribePorts = [ports](const std::shared_ptr<ClientConnection>& client) {
        if (auto service = ports.lock()) service->subscribe(client);
      },
      .guestRole = [shares = std::weak_ptr<ShareDesk>(shares_)](
                       std::string_view account, const base::Uuid& session) -> std::optional<wire::WireShareRole> {
        auto desk = shares.lock();
        return desk ? desk->role(account, session) : std::nullopt;
      },
      .authenticateGuest = [weak](const std::shared_ptr<ClientConnection>& client) {
        if (auto owner = weak.lock(); owner && owner->guests_) owner->guests_->authenticateGuest(client);
      },
      // The hub holds the client weakly; the client's leaving takes it off the hub.
      .subscribeGroups = [groups = std::weak_ptr<SessionGroupsHub>(groups_),
                          hub = std::weak_ptr<ClientHub>(clients_)](const std::shared_ptr<ClientConnection>& client) {
        auto groupsHub = groups.lock();
        if (!groupsHub) return;
        const base::Uuid id = client->id();
        SessionGroupsHub::Send send = [weakClient = std::weak_ptr<ClientConnection>(client)](
                                          const wire::ServerMessage& message) {
          if (auto connection = weakClient.lock()) connection->send(message);
        };
        groupsHub->later("groups subscribe",
                         [id, send](SessionGroupsHub& groupsNow) { return groupsNow.subscribe(id, send); });
        auto clients = hub.lock();
        ClientState* state = clients ? clients->state(id) : nullptr;
        if (!state) return;
        state->noteSubscribed([groups, id] {
          if (auto groupsNow = groups.lock())
            groupsNow->later("groups unsubscribe", [id](SessionGroupsHub& left) -> base::Task<void> {
              left.unsubscribe(id);
              co_return;
            });
        });
      }});
  // A device whose token was replaced or revoked keeps no connection. The listener may run
  // on an admin route's thread: the closing runs on the actor, reaching the desk weakly.
  pairing_.setRemovedListener([desk = std::weak_ptr<ClientDesk>(clientDesk_),
                               executor = executor_.get()] {
    base::spawn(*executor, "revoked tokens", [desk]() -> base::Task<void> {
      if (auto clients = desk.lock()) clients->closeRevoked();
      co_return;
    });
  });
}

void Node::wirePublisher(const std::shared_ptr<SessionHub>& sessions,
                         const std::shared_ptr<ChatDelivery>& chat) {
  base::Clock& clock = clock_;
  const std::weak_ptr<Node> weak = weak_from_this();
  const std::weak_ptr<SessionHub> hub = sessions;
  const std::weak_ptr<ChatDelivery> delivery = chat;
  // The destructor takes the publisher from the schedule on the actor while the node still
  // stands; until then the state and the detail are the node's own composition.
  auto publisher = std::make_shared<ClientPublisher>(ClientPublisher::Services{
      .clients = *clients_,
      .clock = clock,
      .hosted = [hub](const base::Uuid& id) {
        auto sessions = hub.lock();
        return sessions && sessions->host(id) != nullptr;
      },
      .deliverChat = [delivery](const base::Uuid& id) {
        auto chat = delivery.lock();
        if (!chat) return;
        if (auto update = chat->updateChat(id)) chat->catchUpChat(id, *update, nullptr);
      },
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
      .direct = [weak](wire::WireState& state) {
        auto owner = weak.lock();
        if (owner && owner->received_) owner->received_->addTo(state);
      },
      .noteWork = [weak](const std::function<std::string()>& label,
                         base::Clock::SteadyTime since) {
        if (auto owner = weak.lock()) owner->noteWork(label, since);
      },
      .guestShares = [weak](const std::string& account) -> std::optional<GuestShares> {
        auto owner = weak.lock();
        return owner && owner->guests_ ? owner->guests_->shares(account) : std::nullopt;
      }});
  publisher_ = publisher;
  marks_->setPublisher(std::move(publisher));
}

void Node::forgetGuestState(const std::string& account) {
  if (auto publisher = publisher_.lock()) publisher->forgetGuestState(account);
}


void Node::wireSessions(base::BlockingPool& pool, const std::shared_ptr<NodeBookKeeping>& keeping) {
  const std::weak_ptr<Node> weak = weak_from_this();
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
      .chosenClaudePath = [books = std::weak_ptr<NodeBookKeeping>(keeping)] {
        auto kept = books.lock();
        return kept ? kept->books.settings.settings().claudePath : std::nullopt;
      },
      .environment = configuration_.environment,
      .terminalSize = configuration_.terminalSize,
      .runSecret = hookToken_,
      .port = [weak]() -> std::uint16_t {
        auto owner = weak.lock();
        return owner ? owner->port_ : 0;
      },
      .sessionsChanged = [weak] {
        if (auto owner = weak.lock()) owner->ensureTicking();
      },
      .sessionDefaults = [books = std::weak_ptr<NodeBookKeeping>(keeping)] {
        auto kept = books.lock();
        return kept ? kept->books.settings.settings().sessionDefaults()
                    : NodeSettings{}.sessionDefaults();
      },
      .transcriptShown = [weak](const base::Uuid& id) {
        auto owner = weak.lock();
        if (!owner || !owner->controls_) return;
        owner->controls_->fillTasks(id);
        owner->controls_->noteTasksDone(id);
      },
      // ---- screen prompts: an exit at the folder-trust dialog ----
      .agentExited = [weak](const base::Uuid& id, SessionHost& host, int code) {
        auto owner = weak.lock();
        return owner && owner->prompts_ && owner->prompts_->handleTrustExit(id, host, code);
      },
      // ---- cross-machine tools: what the agent's calls started ends with it; its launch
      // is told about the other PCs ----
      .agentEnded = [weak](const base::Uuid& id) {
        auto owner = weak.lock();
        if (owner && owner->remote_) owner->remote_->remoteCallerEnded(id, RemoteDesk::Hosting::Stays);
        if (owner && owner->gates_) owner->gates_->shareGatesCallerEnded(id);
      },
      .systemPrompt = [weak](const core::WorkspaceSession& session) -> std::optional<std::string> {
        auto owner = weak.lock();
        return owner && owner->remote_ ? owner->remote_->remoteHint(session) : std::nullopt;
      },
      // ---- outside sessions: ids the node's sessions left stay the node's; a closed
      // session's name and hidden mark ----
      .claudeSessionRetired = [weak](const base::Uuid& previous) {
        auto owner = weak.lock();
        if (owner && owner->outside_) owner->outside_->retire(previous);
      },
      // ---- the books: settings resent and usage of another account dropped ----
      .setupChecked = [weak](SessionHub::Services::Account account) {
        auto owner = weak.lock();
        if (owner && owner->books_) owner->books_->setupChecked(account);
      },
      .sessionClosing = [weak](const core::WorkspaceSession& session) {
        auto owner = weak.lock();
        if (!owner || !owner->outside_ || !owner->books_) return;
        owner->outside_->keepName(session);
        owner->outside_->forgetHidden({wire::SessionKey::session(session.id)});
        // A closed session lives on outside the node: the owner's mute follows it there,
        // and the guests' end with the session's shares.
        owner->books_->moveMutes(wire::SessionKey::session(session.id),
                                 wire::SessionKey::external(session.claudeSessionID),
                                 BooksDesk::Guests::Forget);
        // Its shares end, and the hosted service hears it.
        if (owner->shares_)
          base::spawn(*owner->executor_, "end shares",
                      [desk = std::weak_ptr<ShareDesk>(owner->shares_), id = session.id]() -> base::Task<void> {
                        auto shares = desk.lock();
                        if (!shares) co_return;
                        auto ending = shares->endShares(id);
                        co_await ending;
                      });
        if (owner->remote_) owner->remote_->forgetDelegated(session.id);
        // Who typed what in it is of no use once the session is gone.
        if (owner->senders_) owner->senders_->forgetSenders(session.id);
      },
      .isViewed = [viewers = std::weak_ptr<ClientHub>(clients_)](const base::Uuid& id) {
        auto clients = viewers.lock();
        return clients && (clients->isViewed(id) || !clients->guestViewers(id).empty());
      },
      .launchMode = [weak](const base::Uuid& id) -> std::optional<core::PermissionMode> {
        auto owner = weak.lock();
        return owner && owner->remote_ ? owner->remote_->remoteLaunchMode(id) : std::nullopt;
      }});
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
  const std::weak_ptr<SessionHub> hub = sessions;
  const std::weak_ptr<SessionControls> switches = controls;
  const std::weak_ptr<SessionPrompts> screenPrompts = prompts;
  updates_ = std::make_shared<UpdateRestarts>(UpdateRestarts::Services{
      .log = log_,
      .sessionIDs = [hub] {
        std::vector<base::Uuid> ids;
        if (auto sessions = hub.lock())
          for (const auto& [id, host] : sessions->hosts()) ids.push_back(id);
        return ids;
      },
      .host = [hub](const base::Uuid& id) -> SessionHost* {
        auto sessions = hub.lock();
        return sessions ? sessions->host(id) : nullptr;
      },
      .entry = [hub](const base::Uuid& id) -> std::optional<core::WorkspaceSession> {
        auto sessions = hub.lock();
        return sessions ? sessions->list().session(id) : std::nullopt;
      },
      .inWSL =
          [hub](const base::Uuid& id) {
            auto sessions = hub.lock();
            auto workspace = sessions ? sessions->list().workspace(id) : std::nullopt;
            return workspace && core::WSLPath::fromWindowsPath(workspace->folderPath).has_value();
          },
      // The registry is the node's and outlives its areas (declared before them).
      .lastKeystroke = [&terminals = terminals_](const base::Uuid& id) {
        return terminals.lastInput(id);
      },
      .record = [screenPrompts](SessionHost& host,
                                base::Date now) -> std::optional<core::ClaudeSessionRecord> {
        auto prompts = screenPrompts.lock();
        return prompts ? prompts->claudeSessionRecord(host, now) : std::nullopt;
      },
      .promptOnScreen = [screenPrompts](SessionHost& host) {
        auto prompts = screenPrompts.lock();
        return prompts && prompts->terminalPrompt(host).has_value();
      },
      .start =
          [hub](const base::Uuid& id, std::optional<core::PermissionMode> mode) {
            if (auto sessions = hub.lock()) sessions->startClaude(id, SessionHub::KeptMode{mode});
          },
      .noted = [&marks = *marks_](const base::Uuid& id) { marks.markChat(id); },
      .switchCard = [switches](const base::Uuid& id) {
        auto controls = switches.lock();
        return controls && controls->switchCard(id) != nullptr;
      },
      .terminalCard = [screenPrompts](const base::Uuid& id) {
        auto prompts = screenPrompts.lock();
        return prompts && prompts->terminalCard(id) != nullptr;
      },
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
          .shellsTurnedOff = [weak = weak_from_this()] {
            auto owner = weak.lock();
            if (owner && owner->runs_) owner->runs_->stopAllLocalRuns();
            if (owner && owner->copies_) owner->copies_->stopAllIncomingCopies();
          },
          // Read on the node's actor, where the supervisor's handle is kept.
          .signedIn = [weak = weak_from_this()] {
            const auto node = weak.lock();
            const auto net = node ? node->netWeak_.lock() : nullptr;
            return net && net->current().account.has_value();
          },
          // A mute closes the received shares' notices of muted sessions; either state of a
          // hosted session's key reaches the sessions its agent opened on other PCs.
          .ownerMuteChanged = [weak = weak_from_this()](const OwnerMuteChange& change) {
            const auto node = weak.lock();
            if (!node) return;
            if (change.muted && node->received_) node->received_->closeMuted();
            if (!node->remote_) return;
            if (auto id = base::Uuid::parse(change.key)) node->remote_->remoteCallerMuteChanged(*id);
          },
          .shareBook = [weak = weak_from_this()]() -> const ShareBook* {
            const auto node = weak.lock();
            return node && node->shares_ ? &node->shares_->book() : nullptr;
          },
          // The session's cards as a writer guest's detail shows them.
          .guestAnswerable = [weak = weak_from_this()](const base::Uuid& session) {
            const auto node = weak.lock();
            if (!node) return false;
            const std::optional<wire::WireSessionDetail> detail = node->makeDetail(session);
            if (!detail) return false;
            const wire::WireSessionDetail seen = guestDetail(*detail, wire::WireShareRole::Write);
            return std::any_of(seen.permissions.begin(), seen.permissions.end(),
                               [](const wire::WirePermission& card) { return !card.ownerOnly.value_or(false); });
          },
          .push = pushDecision_,
          .pushChanged = [decision = std::weak_ptr<PushDecision>(pushDecision_), weak = weak_from_this()] {
            auto owner = weak.lock();
            auto push = decision.lock();
            if (!owner || !push || !owner->books_) return;
            push->changed(owner->published_, owner->books_->keeping().books.settings.settings().pushNotifications);
          }});
}

// ---- pushes ----
void Node::wirePush(NodeBookKeeping& keeping) {
  pushExecutor_ = std::make_unique<base::SerialExecutor>("push", clock_);
  pushExecutor_->useBlockingPool(*executor_->blockingPool());
  // Each send goes through the supervisor's remembered sign-in; its outcome is what the
  // queue acts on. The service's refusals are logged there, never the push's texts.
  push_ = PushNotifier::create(PushNotifier::Services{
      .executor = *pushExecutor_,
      .log = log_,
      .post = [slot = pushNet_](PushEvent event) -> base::Task<PushNotifier::Outcome> {
        auto net = slot->lock();
        if (!net) co_return PushNotifier::Outcome::SignedOut;
        auto sending = net->sendPush(pushBody(event));
        auto result = co_await sending;
        co_return pushOutcome(result);
      },
      .timing = configuration_.pushTiming,
      // The phones' clearing of a seen notice runs beside the queue, never held by its
      // pause; its outcome is not looked at.
      .seen = [slot = pushNet_](base::Uuid node, std::string id) -> base::Task<void> {
        auto net = slot->lock();
        if (!net) co_return;
        auto sending = net->sendPushSeen(node, std::move(id));
        (void)co_await sending;
      }});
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
  const std::weak_ptr<NetSupervisor> net = net_;
  groups_ = SessionGroupsHub::create(SessionGroupsHub::Services{
      .executor = *groupsExecutor_,
      .source = {.account = [net]() -> base::Task<std::optional<std::string>> {
                   auto supervisor = net.lock();
                   if (!supervisor) co_return std::nullopt;
                   auto asking = supervisor->signedInEmail();
                   co_return co_await asking;
                 },
                 .fetch = [net]() -> base::Task<SessionGroupsHub::Outcome<wire::WireSessionGroups>> {
                   auto supervisor = net.lock();
                   if (!supervisor) co_return AccountFailure{AccountFailure::Kind::SignIn};
                   auto asking = supervisor->sessionGroups();
                   co_return co_await asking;
                 },
                 .save = [net](std::vector<wire::WireSessionGroups::Group> groups, std::int64_t baseVersion)
                     -> base::Task<SessionGroupsHub::Outcome<AccountService::GroupsSave>> {
                   auto supervisor = net.lock();
                   if (!supervisor) co_return AccountFailure{AccountFailure::Kind::SignIn};
                   auto asking = supervisor->saveSessionGroups(std::move(groups), baseVersion);
                   co_return co_await asking;
                 }},
      .timing = configuration_.sessionGroupsTiming});
}

void Node::accountSeen(const wire::WireNet& record) {
  const bool remembered = record.account && record.account->remembered == true;
  if (pushDecision_ && pushDecision_->setSignedIn(remembered) && books_)
    pushDecision_->changed(published_, books_->keeping().books.settings.settings().pushNotifications);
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
  copies_ = LocalCopies::create(LocalCopies::Services{
      .executor = *executor_,
      .log = log_,
      .clients = *clients_,
      .shellsAllowed = [settings = settingsOf(books)] { return settings().allowShells; },
      .home = ShellCommand::home(configuration_.environment),
      .selfNode = identity_->current().id,
      .network = [supervisor = std::weak_ptr<NetSupervisor>(net_)] {
        auto held = supervisor.lock();
        return held ? held->current() : wire::WireNet::off();
      },
      .access = peerAccess(net_, mark_.secret()),
      .files = files_->service(),
      // Incoming copies share one lane of their own, apart from the agents' copies.
      .runPull = [&pool, lane = base::PoolLane::of(base::Uuid::random())](std::function<void()> run) {
        pool.run(std::move(run), base::Job(), lane);
      },
      .partFiles = resumePartFiles(folders_.dataDirectory / "part-files-received.txt", log_)});
}

// ---- memos ----
void Node::wireMemos(SessionHub& sessions, const std::shared_ptr<ChatDelivery>& chat) {
  base::Clock& clock = clock_;
  const std::weak_ptr<Node> weak = weak_from_this();
  const std::weak_ptr<ClientHub> viewers = clients_;
  memos_ = MemoDesk::create(
      *executor_, folders_.dataDirectory / "memos", log_, clock,
      MemoDesk::Hooks{
          .bookChanged =
              [weak, viewers](const base::Uuid& session, const MemoBook&) {
                auto owner = weak.lock();
                auto clients = viewers.lock();
                if (owner && owner->memoEditor_ && clients)
                  owner->memoEditor_->send(session, clients->viewers(session));
              },
          .countsChanged =
              [weak] {
                if (auto owner = weak.lock()) owner->markState();
              },
          .writeFailed =
              [weak](const base::Uuid& session) {
                auto owner = weak.lock();
                if (owner && owner->memoEditor_) owner->memoEditor_->writeFailed(session);
              },
      });
  memoEditor_ = MemoEditor::create(MemoEditor::Services{
      .executor = *executor_,
      .clock = clock,
      .sessions = sessions,
      .desk = *memos_,
      .updateChat = [delivery = std::weak_ptr<ChatDelivery>(chat)](const base::Uuid& id) {
        if (auto chat = delivery.lock()) chat->updateChat(id);
      }});
}

// ---- session controls ----
void Node::wireControls(SessionHub& sessions) {
  const std::weak_ptr<Node> weak = weak_from_this();
  controls_ = SessionControls::create(SessionControls::Services{
      .executor = *executor_,
      .log = log_,
      .marks = *marks_,
      .host = [weak](const base::Uuid& id) -> SessionHost* {
        auto owner = weak.lock();
        return owner ? owner->sessions_->host(id) : nullptr;
      },
      .sessionIDs = [weak] {
        std::vector<base::Uuid> ids;
        if (auto owner = weak.lock())
          for (const auto& [id, host] : owner->sessions_->hosts()) ids.push_back(id);
        return ids;
      },
      .entry = [weak](const base::Uuid& id) -> std::optional<core::WorkspaceSession> {
        auto owner = weak.lock();
        return owner ? owner->sessions_->list().session(id) : std::nullopt;
      },
      .quickenTranscriptWatch =
          [weak](const base::Uuid& id) {
            if (auto owner = weak.lock()) owner->sessions_->quickenTranscriptWatch(id);
          },
      .reply =
          [hub = std::weak_ptr<ClientHub>(clients_)](const base::Uuid& clientID,
                                                     wire::ServerMessage message) {
            auto clients = hub.lock();
            if (!clients) return;
            if (auto client = clients->client(clientID)) client->send(std::move(message));
          },
      .choose = [weak](const base::Uuid& id, std::optional<std::string> model,
                       std::optional<std::string> effort,
                       SessionControls::Services::ChoiceSaved done) {
        auto owner = weak.lock();
        if (!owner) return;
        owner->sessions_->choose(id, model, effort, std::move(done));
      },
      .title = [weak](SessionControls::Kind kind, const std::string& value) {
        auto owner = weak.lock();
        return CatalogRefresh::title(
            kind, value,
            owner ? owner->books_->keeping().books.modelCatalog.catalog()
                  : std::vector<core::ModelOption>{});
      },
      .claudeHome = folders_.claudeProjects.parent_path(),
      .showTerminalCard =
          [weak](const core::TerminalPrompt& prompt, const base::Uuid& id, base::Date at) {
            auto owner = weak.lock();
            if (owner && owner->prompts_) owner->prompts_->cardForHeldText(prompt, id, at);
          },
      .terminalCardShown = [weak](const base::Uuid& id) {
        auto owner = weak.lock();
        return owner && owner->prompts_ && owner->prompts_->terminalCard(id) != nullptr;
      },
      .keysJustPressed = [weak](const base::Uuid& id, base::Date at) {
        auto owner = weak.lock();
        return owner && owner->prompts_ && owner->prompts_->keysJustPressed(id, at);
      },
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
  base::Clock& clock = clock_;
  prompts_ = SessionPrompts::create(SessionPrompts::Services{
      .executor = *executor_,
      .sessions = sessions,
      .marks = *marks_,
      .log = log_,
      .claudeSessions = folders_.claudeProjects.parent_path() / "sessions",
      .now = [&clock] { return base::Date::fromSecondsSince1970(secondsSince1970(clock)); }});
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
      .senders = [senders = std::weak_ptr<SenderDesk>(senders_)](const base::Uuid& id) {
        auto desk = senders.lock();
        if (!desk) return ChatSenders{};
        desk->matchSenders(id);
        return desk->names(id);
      }});
}

// ---- history search and windows ----
void Node::wireHistory(base::BlockingPool& pool, SessionHub& sessions, MemoDesk& memos) {
  history_ = HistoryDesk::create(HistoryDesk::Services{
      .executor = *executor_,
      .pool = pool,
      .sessions = sessions,
      .memos = memos,
      .claudeProjects = folders_.claudeProjects,
      .searchSlot = [hub = std::weak_ptr<ClientHub>(clients_)](const base::Uuid& clientID)
          -> std::shared_ptr<HistorySearchJob>* {
        auto clients = hub.lock();
        ClientState* state = clients ? clients->state(clientID) : nullptr;
        return state ? &state->historySearch : nullptr;
      }});
}

// ---- files: the file service, uploads, pulls, files attached by path ----
void Node::wireFiles(base::BlockingPool& pool, const std::shared_ptr<SessionHub>& sessions,
                     const std::shared_ptr<NetSupervisor>& net) {
  const std::weak_ptr<SessionHub> hub = sessions;
  base::Clock& clock = clock_;
  const std::weak_ptr<NetSupervisor> supervisor = net;
  {
    const std::filesystem::path home = platform::NodePaths::homeFor(configuration_.environment);
    std::vector<std::string> roots = core::FileService::defaultRoots(home.string());
    roots.insert(roots.end(), configuration_.fileRoots.begin(), configuration_.fileRoots.end());
    // Never served, whatever the roots: the node's own data and state, this run's agent
    // settings (they carry the hook token), and the agent CLI's credentials and session
    // records, in its configured folder as in the usual one. A folder not given (an empty
    // path) hides nothing: read as relative, it would stand for the working folder.
    std::vector<std::string> hidden;
    const auto hide = [&hidden](const std::filesystem::path& place) {
      if (place.is_absolute()) hidden.push_back(place.string());
    };
    const std::filesystem::path agentConfig = folders_.claudeProjects.parent_path();
    for (const std::filesystem::path& place :
         {folders_.dataDirectory,
          platform::NodePaths::stateDirectoryFor(configuration_.environment),
          folders_.settingsDirectory, home / ".claude" / ".credentials.json",
          home / ".claude" / "sessions", agentConfig / ".credentials.json",
          agentConfig / "sessions"})
      hide(place);
    files_ = FileArea::create(FileArea::Services{
        .executor = *executor_,
        .pool = pool,
        .clock = clock,
        .log = log_,
        .dataFolder = folders_.dataDirectory,
        .roots = std::move(roots),
        .hidden = std::move(hidden),
        .sessionFolder = [hub](const base::Uuid& session) -> std::optional<std::filesystem::path> {
          auto sessions = hub.lock();
          auto workspace = sessions ? sessions->list().workspace(session) : std::nullopt;
          if (!workspace) return std::nullopt;
          return std::filesystem::path(workspace->folderPath);
        },
        .workspaceFolders = [hub] {
          std::vector<std::string> folders;
          if (auto sessions = hub.lock())
            for (const auto& workspace : sessions->list().workspaces) folders.push_back(workspace.folderPath);
          return folders;
        },
        .selfNode = identity_->current().id,
        .network = [supervisor] {
          auto net = supervisor.lock();
          return net ? net->current() : wire::WireNet::off();
        },
        // The readers hold the supervisor weakly: a pull's copy thread may outlive the node.
        .peerReaders = [weak = supervisor, secret = mark_.secret()](const std::string& machine,
                                                                   bool includeAll) {
          PeerFiles::Access access{
              .network = [weak] {
                auto net = weak.lock();
                return net ? net->current() : wire::WireNet::off();
              },
              .window = [weak]() -> std::optional<NetWindow> {
                auto net = weak.lock();
                return net ? net->window() : std::nullopt;
              },
              .secret = secret};
          return FileArea::PeerReaders{.read = nullptr,
                                       .readTree = PeerFiles::treeReader(access, machine, includeAll),
                                       .stream = PeerFiles::stream(access, machine)};
        }});
  }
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
      .workFolder = folders_.dataDirectory / "polish",
      .judge = [](std::string_view original, std::string_view polished,
                  std::string_view language) {
        return core::PromptPolish::accept(original, polished, language);
      }});
}

// ---- the share book: "shares.json" read once here, changed only through its apply step;
// the owner's share calls go through the device network's remembered sign-in ----
void Node::wireShares(base::BlockingPool& pool, const std::shared_ptr<SessionHub>& sessions,
                      const std::shared_ptr<NetSupervisor>& net) {
  const std::weak_ptr<Node> weak = weak_from_this();
  const std::weak_ptr<SessionHub> hub = sessions;
  const std::weak_ptr<NetSupervisor> supervisor = net;
  const std::weak_ptr<ClientHub> clients = clients_;
  const std::filesystem::path file = folders_.dataDirectory / std::string(ShareBook::kFileName);
  using Lookup = base::Result<ShareLookup, ShareLookupFailure>;
  using Reply = base::Result<ShareSyncReply, AccountFailure>;
  using Held = base::Result<OwnerShares, AccountFailure>;
  shares_ = ShareDesk::create(
      ShareDesk::Services{
          .executor = *executor_,
          .clock = clock_,
          .pool = pool,
          .log = log_,
          .file = file,
          .tellOwners =
              [clients](std::string text) {
                if (auto hub = clients.lock())
                  ClientHub::send(wire::ServerMessage{wire::ServerMessage::Notice{.message = std::move(text)}},
                                  hub->owners());
              },
          // The shares travel in the session's record in the state.
          .markDetails =
              [weak](const base::Uuid& session) {
                if (auto owner = weak.lock()) {
                  owner->markState();
                  owner->markDetails(session);
                }
              },
          .canShare = [supervisor]() -> base::Task<bool> {
            auto net = supervisor.lock();
            if (!net) co_return false;
            auto checking = net->canShare();
            co_return co_await checking;
          },
          .lookup = [supervisor](std::string email) -> base::Task<Lookup> {
            auto net = supervisor.lock();
            if (!net) co_return ShareLookupFailure{AccountFailure{AccountFailure::Kind::SignIn}};
            auto asking = net->lookupShare(std::move(email));
            co_return co_await asking;
          },
          .put = [supervisor](ShareSync sync) -> base::Task<Reply> {
            auto net = supervisor.lock();
            if (!net) co_return AccountFailure{AccountFailure::Kind::SignIn};
            auto sending = net->syncShares(std::move(sync));
            co_return co_await sending;
          },
          .ownerShares = [supervisor](std::string node) -> base::Task<Held> {
            auto net = supervisor.lock();
            if (!net) co_return AccountFailure{AccountFailure::Kind::SignIn};
            auto asking = net->ownerShares(std::move(node));
            co_return co_await asking;
          },
          .ownSession =
              [hub](const base::Uuid& session) {
                auto sessions = hub.lock();
                return sessions && sessions->list().session(session).has_value();
              },
          .sessionTitle = [hub](const base::Uuid& session) -> std::optional<std::string> {
            auto sessions = hub.lock();
            if (!sessions) return std::nullopt;
            const auto entry = sessions->list().session(session);
            if (!entry) return std::nullopt;
            std::optional<std::string> firstPrompt;
            if (const SessionHost* host = sessions->host(session))
              if (auto text = host->core().chat().firstUserText())
                firstPrompt = core::AttachmentReference::split(*text).text;
            return entry->displayTitle(firstPrompt);
          },
          .nodeName = [identity = std::weak_ptr<platform::IdentityStore>(identity_)] {
            auto store = identity.lock();
            return store ? store->current().name : std::string{};
          },
          .nodeID = [identity = std::weak_ptr<platform::IdentityStore>(identity_)] {
            auto store = identity.lock();
            return store ? store->current().id.lowerText() : std::string{};
          },
          .rememberedEmail = [supervisor]() -> std::optional<std::string> {
            auto net = supervisor.lock();
            if (!net) return std::nullopt;
            const wire::WireNet record = net->current();
            if (!record.account || !record.account->remembered) return std::nullopt;
            return record.account->email;
          },
          .guestViewers =
              [clients](const base::Uuid& session) {
                std::set<std::string> accounts;
                if (auto hub = clients.lock())
                  for (const auto& client : hub->guestViewers(session))
                    if (client->guest()) accounts.insert(client->guest()->account);
                return accounts;
              },
          // A client of this account leaving a session another account shares with it.
          .leaveReceived = [weak](base::Uuid session, std::shared_ptr<ClientConnection> client) -> base::Task<void> {
            if (auto owner = weak.lock(); owner && owner->received_) owner->received_->leave(session, std::move(client));
            co_return;
          },
          .timing = configuration_.shareTiming},
      ShareDesk::load(file));
}

// ---- the sender book: who typed each user message of a shared session ----
void Node::wireSenders(SessionHub& sessions) {
  const std::weak_ptr<Node> weak = weak_from_this();
  senders_ = SenderDesk::create(
      SenderDesk::Services{
          .executor = *executor_,
          .clock = clock_,
          .log = log_,
          .host = [&sessions](const base::Uuid& id) { return sessions.host(id); },
          // Texts of sessions nobody shares are never noted (active or paused entries count).
          .shared = [weak](const base::Uuid& id) {
            auto owner = weak.lock();
            return owner && owner->shares_ && !owner->shares_->entries(id).empty();
          }},
      folders_.dataDirectory / std::string(SenderBook::kFolderName));
}

// ---- share guests: admitted by the share book, narrowed with each of its changes ----
void Node::wireGuests(SessionHub& sessions, const std::shared_ptr<ClientDesk>& clientDesk) {
  const std::weak_ptr<Node> weak = weak_from_this();
  const std::weak_ptr<ClientDesk> desk = clientDesk;
  const std::weak_ptr<ShareDesk> shares = shares_;
  const std::weak_ptr<BooksDesk> books = books_;
  guests_ = std::make_unique<GuestDesk>(GuestDesk::Services{
      .clock = clock_,
      .log = log_,
      .clients = *clients_,
      .terminals = terminals_,
      .marks = *marks_,
      .shares = [shares] {
        auto book = shares.lock();
        return guestLookups(book ? book->snapshot() : std::make_shared<const ShareBook>());
      },
      .hostedIDs = [&sessions] {
        std::vector<base::Uuid> ids;
        for (const auto& [id, host] : sessions.hosts()) ids.push_back(id);
        return ids;
      },
      .host = [&sessions](const base::Uuid& id) { return sessions.host(id); },
      .clearFocus = [desk](const std::shared_ptr<ClientConnection>& client) {
        if (auto clients = desk.lock()) clients->focus(client, std::nullopt, std::nullopt, std::nullopt);
      },
      .identity = [identity = std::weak_ptr<platform::IdentityStore>(identity_)] {
        auto store = identity.lock();
        return store ? store->current() : platform::NodeIdentity{};
      },
      .helloFeatures = [desk] {
        auto clients = desk.lock();
        return clients ? clients->helloFeatures() : std::vector<std::string>{};
      },
      .helloCatalog = [books] {
        auto booksDesk = books.lock();
        return booksDesk ? booksDesk->helloCatalog() : std::vector<wire::WireModel>{};
      },
      .ownerName = [shares] {
        auto book = shares.lock();
        return book ? book->ownerName() : std::string();
      },
      .state = [weak] {
        auto owner = weak.lock();
        return owner ? owner->makeState() : wire::WireState{};
      },
      .forgetSentState = [weak](const std::string& account) {
        if (auto owner = weak.lock()) owner->forgetGuestState(account);
      },
      .connected = [log = log_](const std::string& account) {
        log.info(ShareAudit::line(ShareAudit::GuestConnect{.account = account}));
      },
      .notices = [books](const std::string& account, GuestShares& held) {
        auto booksDesk = books.lock();
        if (!booksDesk) return;
        GuestNotices::View view = booksDesk->guestNotices(account);
        held.muted = std::move(view.muted);
        held.notices = std::move(view.notices);
        held.seenNotices = std::move(view.seen);
      }});
  // A guest that loses a session loses it before the change is acknowledged: held texts of
  // writers who lost the role first, then every connected guest against the new book.
  guestWatch_ = shares_->watch([weak](ShareChange change) -> base::Task<void> {
    if (auto owner = weak.lock(); owner && owner->guests_) {
      owner->guests_->dropHeldOfLostWriters();
      owner->guests_->enforceShares(guestLookups(std::make_shared<const ShareBook>(std::move(change.before))));
    }
    co_return;
  });
}

// ---- screen sharing ----
void Node::wireScreen(base::BlockingPool& pool) {
  screen_ = ScreenStream::create(ScreenStream::Services{
      .locate =
          [path = configuration_.screenHelperPath, environment = configuration_.environment] {
            return ScreenHelper::locate(path, environment, platform::Autostart::executablePath());
          },
      .launch =
          [spawner = spawner_, environment = configuration_.environment, log = log_](
              const std::string& path,
              ScreenTransport::Callbacks callbacks) -> base::Result<std::shared_ptr<ScreenTransport>> {
        auto launched = ScreenHelperProcess::launch(*spawner, path, environment, std::move(callbacks), log);
        if (launched.isError()) return launched.releaseError();
        return std::shared_ptr<ScreenTransport>(launched.releaseValue());
      },
      .timers = *executor_,
      .offload =
          [](std::function<void()> work) {
            if (base::DetachedThread::start("screen-work", work).isError()) work();
          },
      .log = log_,
      .timing = {}});
  screenReadiness_ = ScreenReadinessWatch::create(ScreenReadinessWatch::Services{
      .executor = *executor_,
      .pool = pool,
      .log = log_,
      .helperFound = [locate = screen_->locate()] { return locate().has_value(); },
      .displayReachable =
          [environment = configuration_.environment] { return ScreenDisplay::reachable(environment); },
      .publish = [&marks = *marks_] { marks.markState(); }});
}

// ---- hooks, held requests and the controls that steer a session ----
void Node::wireHooks(const std::shared_ptr<SessionHub>& sessions,
                     const std::shared_ptr<SessionControls>& controls,
                     const std::shared_ptr<SessionPrompts>& prompts,
                     const std::shared_ptr<BooksDesk>& books,
                     const std::shared_ptr<UpdateRestarts>& updates,
                     const std::shared_ptr<ExternalHub>& outside) {
  const std::weak_ptr<BooksDesk> booksWeakly = books;
  const std::weak_ptr<ClientHub> viewers = clients_;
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
      .activelyViewed =
          [viewers](const base::Uuid& id) {
            auto clients = viewers.lock();
            if (!clients) return false;
            for (const auto& viewer : clients->viewers(id))
              if (viewer->isActive()) return true;
            return false;
          },
      .turnEnded =
          [booksWeakly](const base::Uuid& workspace, base::Date now) {
            if (auto desk = booksWeakly.lock()) desk->noteTurnEnded(workspace, now);
          },
      .liveLimits =
          [booksWeakly](const std::optional<core::StatusLineInfo>& previous,
                        const core::StatusLineInfo& next, base::Date now) {
            if (auto desk = booksWeakly.lock()) desk->noteLiveLimits(previous, next, now);
          },
      .statusLineSeen =
          [restarts = std::weak_ptr<UpdateRestarts>(updates),
           external = std::weak_ptr<ExternalHub>(outside)](const base::Uuid& id, base::Date now) {
            if (auto updates = restarts.lock()) updates->statusLine(id, now);
            // A name typed in the session's terminal (/rename) shows there first.
            if (auto outside = external.lock()) outside->sawStatusLine(id);
          },
      .settings = settingsOf(books),
      .noteWork =
          [weak](const std::function<std::string()>& label, base::Clock::SteadyTime since) {
            if (auto owner = weak.lock()) owner->noteWork(label, since);
          },
      .ownerViewing =
          [booksWeakly](const base::Uuid& id, const core::SessionDisplay& display) {
            if (auto desk = booksWeakly.lock()) desk->noteOwnerViewedFinish(id, display);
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
  base::Clock& clock = clock_;
  const std::weak_ptr<BooksDesk> booksWeakly = books;
  const std::weak_ptr<SessionHub> hub = sessions;
  const std::weak_ptr<NetSupervisor> supervisor = net;
  power_ = PowerDesk::create(PowerDesk::Services{
      .executor = *executor_,
      .pool = pool,
      .clock = clock,
      .log = log_,
      .hub = std::move(powerHub),
      .dataFolder = folders_.dataDirectory,
      .settings = settingsOf(books),
      .changeSettings =
          [booksWeakly](std::function<void(NodeSettings&)> edit)
          -> base::Task<BooksDesk::PowerSettingsChange> {
            auto desk = booksWeakly.lock();
            if (!desk) return unchangedSettings();
            return desk->changePowerSettings(std::move(edit));
          },
      .nodeName = [identity = std::weak_ptr<platform::IdentityStore>(identity_)] {
        auto store = identity.lock();
        return store ? store->current().name : std::string{};
      },
      // The device network's record names the machines it lists.
      .machineName = [supervisor](const std::string& machine) {
        auto net = supervisor.lock();
        return (net ? net->current() : wire::WireNet::off()).machineName(machine);
      },
      .wakeBook = &wakeBook,
      .anySessionWorking = [hub, &clock,
                            shown = [screenPrompts = std::weak_ptr<SessionPrompts>(prompts)](
                                        const base::Uuid& id) {
                              auto prompts = screenPrompts.lock();
                              return prompts && prompts->terminalCard(id) != nullptr;
                            }] {
        auto sessions = hub.lock();
        const base::Date now = base::Date::fromSecondsSince1970(secondsSince1970(clock));
        return sessions && sessions->sessionCounts(now, shown).second > 0;
      },
      .publish = [&marks = *marks_] { marks.markState(); }});
}

// ---- the device network ----
void Node::wireNet(base::BlockingPool& pool, const std::shared_ptr<core::PowerHub>& powerHub,
                   core::WakeBook& wakeBook) {
  base::Clock& clock = clock_;
  // Filled once below, before the supervisor starts: it asks the port service and tells it.
  auto portsSlot = std::make_shared<std::weak_ptr<PortService>>();
  net_ = NetSupervisor::create(NetSupervisor::Services{
      .clock = clock,
      .pool = pool,
      .log = log_,
      .children = {.spawner = *spawner_, .reactor = *reactor_, .log = log_},
      .mark = mark_,
      .dataDirectory = folders_.dataDirectory,
      .hostname = "varnel-" + base::text::asciiLowercased(identity_->current().id.text().substr(0, 8)),
      .environment = configuration_.environment,
      .locateHelper =
          [path = configuration_.netHelperPath, environment = configuration_.environment] {
            return NetHelper::locate(path, environment, platform::Autostart::executablePath());
          },
      // The port service's switch, as loaded from ports.json (blocked for a run whose file
      // could not be read).
      .allowsIncomingPorts =
          [slot = portsSlot] {
            auto ports = slot->lock();
            return !ports || ports->allowsIncoming();
          },
      // Each record reaches the logged-in clients on the node's actor, in order. The root
      // holds the clients weakly: the supervisor goes first in the destructor, and a root
      // already posted finds the clients gone or ends with the node's executor.
      .deliver =
          [hub = std::weak_ptr<ClientHub>(clients_), executor = executor_.get(), slot = portsSlot, &marks = *marks_,
           account = std::make_shared<std::optional<wire::WireNet::Account>>(),
           weak = weak_from_this()](const wire::WireNet& record) {
            // Forwarded ports follow their machines on the supervisor's thread, in order.
            if (auto ports = slot->lock()) ports->networkChanged(record);
            base::spawn(*executor, "net record", [hub, record, &marks, account, weak]() -> base::Task<void> {
              if (auto owner = weak.lock()) owner->accountSeen(record);
              if (auto clients = hub.lock()) {
                for (const auto& [id, client] : clients->all())
                  if (client->isAuthenticated()) client->send(wire::ServerMessage::Net{record});
                // A sign-in or sign-out changes the onboarding's account step in the state.
                if (record.account.has_value() != account->has_value()) {
                  marks.markState();
                  // The received shares follow the account on the tick.
                  if (auto owner = weak.lock()) owner->ensureTicking();
                }
              }
              *account = record.account;
              co_return;
            });
          },
      // The hosted service's client; its addresses and key come only from the remembered
      // sign-in. The device connection names this PC as it is named now.
      .account = {.service = AccountService{AccountHTTP::live(
                      pool, http::CurlHTTP::Settings{.environment = configuration_.environment})},
                  .device =
                      [identity = identity_] {
                        const platform::NodeIdentity now = identity->current();
                        return NetSupervisor::AccountSeam::Device{now.name, now.id};
                      }},
      .wakeBook = &wakeBook,
      // The power hub is thread-safe; the share keeps it for the supervisor's last record.
      .localLAN = [hub = powerHub] { return hub->lan(); }});
  netWeak_ = net_;
  *pushNet_ = net_;
  const std::weak_ptr<NetSupervisor> net = net_;
  ports_ = PortService::create(PortService::Services{
      .clock = clock,
      .log = log_,
      .settingsFile = folders_.dataDirectory / "ports.json",
      .network = [net] {
        auto supervisor = net.lock();
        return supervisor ? supervisor->current() : wire::WireNet::off();
      },
      .hardware = [net] {
        auto supervisor = net.lock();
        return supervisor ? supervisor->hardware() : std::map<std::string, std::string>{};
      },
      .window = [net] {
        auto supervisor = net.lock();
        return supervisor ? supervisor->window() : std::nullopt;
      },
      .secret = [secret = mark_.secret()] { return secret; }});
  *portsSlot = ports_;
  portRequests_ = PortRequests::create({.ports = ports_, .pool = pool, .log = log_});
}

// ---- cross-machine tools ----
void Node::wireRemote(base::BlockingPool& pool, SessionHub& sessions, const std::shared_ptr<NetSupervisor>& net) {
  const std::weak_ptr<Node> weak = weak_from_this();
  const std::weak_ptr<NetSupervisor> supervisor = net;
  remote_ = RemoteDesk::create(RemoteDesk::Services{
      .executor = *executor_,
      .clock = clock_,
      .sessions = sessions,
      .network = [supervisor] {
        auto held = supervisor.lock();
        return held ? held->current() : wire::WireNet::off();
      },
      .probe = [supervisor, executor = executor_.get()](std::string machine,
                                                        double timeout) -> base::Task<PeerProbe> {
        auto held = supervisor.lock();
        if (!held) co_return PeerProbe{std::nullopt, std::nullopt, std::nullopt, std::string(PeerProbe::kNoAnswer)};
        auto probing = PeerProbe::run(*held, std::move(machine), timeout, *executor);
        co_return co_await probing;
      },
      .nodeName = [identity = std::weak_ptr<platform::IdentityStore>(identity_)] {
        auto store = identity.lock();
        return store ? store->current().name : std::string{};
      },
      .environment = configuration_.environment,
      .cardsChanged = [weak](const base::Uuid& caller) {
        auto owner = weak.lock();
        if (!owner) return;
        owner->markState();
        owner->markChat(caller);
        owner->markDetails(caller);
        owner->publishNow();
      },
      .childrenChanged = [weak](const base::Uuid& caller) {
        if (auto owner = weak.lock()) owner->markDetails(caller);
      },
      .openPeer = [supervisor](std::string machine, double timeout) -> base::Task<PeerSession::Opened> {
        auto held = supervisor.lock();
        if (!held) co_return Gateway::Unreachable{std::string(Gateway::kNotJoined), std::nullopt};
        auto opening = PeerSession::open(*held, std::move(machine), timeout);
        co_return co_await opening;
      },
      .log = log_,
      .selfMachine = [supervisor] {
        auto held = supervisor.lock();
        return held ? held->current().id.value_or("") : std::string();
      },
      // The file area's service is shared by its copies: a grant reaches the file routes at once.
      .grant = [sending = &files_->service().sending()](const std::string& transfer, const std::string& machine,
                                                        const std::vector<std::string>& paths) {
        sending->set(transfer, machine, paths);
      },
      .access = peerAccess(supervisor, mark_.secret()),
      // A pull holds its thread until its last file: the agents' copies share one lane of
      // their own, so they never take every thread of the pool.
      .runPull = [&pool, lane = base::PoolLane::of(base::Uuid::random())](std::function<void()> run) {
        pool.run(std::move(run), base::Job(), lane);
      },
      .partFiles = resumePartFiles(folders_.dataDirectory / "part-files-fetched.txt", log_),
      .nodeID = [identity = std::weak_ptr<platform::IdentityStore>(identity_)] {
        auto store = identity.lock();
        return store ? store->current().id : base::Uuid{};
      },
      .callerMuted = [weak](const base::Uuid& caller) {
        auto owner = weak.lock();
        return owner && owner->books_ &&
               owner->books_->keeping().books.mutes.isOwnerMuted(wire::SessionKey::session(caller));
      },
      .admission = [weak] {
        auto owner = weak.lock();
        if (!owner || !owner->books_) return RemoteDesk::Services::Admission{.remoteSessions = false};
        const NodeSettings& settings = owner->books_->keeping().books.settings.settings();
        return RemoteDesk::Services::Admission{
            .remoteSessions = settings.allowRemoteSessions,
            .bypassPermissions = settings.allowBypassPermissions};
      },
      .stateChanged = [weak] {
        if (auto owner = weak.lock()) owner->markState();
      },
      // The transfers with sessions on other PCs read this PC's files as its clients do, and
      // fetch into the calling session's folder like a client's pull, in English.
      .files = files_->service(),
      .makePull = [area = std::weak_ptr<FileArea>(files_)](const wire::ClientMessage::AttachFromMachine& request,
                                                           core::AttachmentPull::Report report)
          -> std::variant<std::shared_ptr<core::AttachmentPull>, std::string> {
        auto held = area.lock();
        if (!held) return std::string("Varnel Code on this PC is stopping");
        return held->agentPull(request, std::move(report));
      }});
  // A session that leaves the node (stopped, closed, started again) ends what its agent's
  // calls started; a session started again is hosted anew at once and keeps its children
  // with memos.
  sessions.onSessionEnded([desk = std::weak_ptr<RemoteDesk>(remote_),
                           hub = std::weak_ptr<SessionHub>(sessions_)](const base::Uuid& id) {
    auto remote = desk.lock();
    auto held = hub.lock();
    if (!remote) return;
    remote->remoteCallerEnded(id, held && held->host(id) ? RemoteDesk::Hosting::Stays
                                                          : RemoteDesk::Hosting::Gone);
  });
}

// ---- share gates: a writer-shared session's cross-PC calls wait for the owner ----
namespace {

// The dispatcher's run of one call while the remote desk stands.
base::Task<MCPServer::CallResult> runOnDesk(std::weak_ptr<RemoteDesk> weak, std::string tool,
                                            base::WireJSON arguments, base::Uuid caller,
                                            ShareGates::HungUp hungUp) {
  auto desk = weak.lock();
  if (!desk) co_return MCPServer::CallResult{"Unknown tool " + tool, true};
  auto running = desk->runVarnelTool(std::move(tool), std::move(arguments), caller, std::move(hungUp));
  desk.reset();
  co_return co_await running;
}

// The name of the PC a call aims at, for the owner's card: its "machine" as the device
// network knows it (else as given), the remote session, run or copy it names; none otherwise.
std::optional<std::string> gateMachine(const RemoteDesk& desk, const wire::WireNet& net,
                                       const base::WireJSON& arguments, const base::Uuid& caller) {
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const base::WireJSON* value = arguments[key];
    const std::string* member = value ? value->stringValue() : nullptr;
    if (!member) return std::nullopt;
    return std::string(base::text::trimmingWhitespaceAndNewlines(*member));
  };
  if (auto machine = text("machine"); machine && !machine->empty()) {
    const auto same = [](std::string_view a, std::string_view b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    };
    for (const wire::WireNet::Machine& known : net.machines)
      if (known.id == *machine || same(known.name, *machine) || (known.hostname && same(*known.hostname, *machine)))
        return known.name;
    return machine;
  }
  if (auto child = desk.child(arguments, caller)) return child->machineName;
  if (auto run = text("run"))
    if (auto id = base::Uuid::parse(*run))
      if (auto found = desk.hub().runCalls.find(*id); found != desk.hub().runCalls.end() && found->second->caller == caller)
        return found->second->machineName;
  if (auto transfer = text("transfer"))
    if (auto id = base::Uuid::parse(*transfer))
      if (auto found = desk.hub().copyCalls.find(*id);
          found != desk.hub().copyCalls.end() && found->second->caller == caller)
        return found->second->machineName;
  return std::nullopt;
}

}  // namespace

void Node::wireGates(const std::shared_ptr<RemoteDesk>& remote, const std::shared_ptr<ShareDesk>& shares,
                     const std::shared_ptr<SessionControls>& controls) {
  const std::weak_ptr<Node> weak = weak_from_this();
  const std::weak_ptr<RemoteDesk> desk = remote;
  const std::weak_ptr<ShareDesk> book = shares;
  const std::weak_ptr<NetSupervisor> supervisor = net_;
  gates_ = ShareGates::create(ShareGates::Services{
      .executor = *executor_,
      .clock = clock_,
      .log = log_,
      .hasWriter = [book](const base::Uuid& session) {
        auto held = book.lock();
        return held && held->hasWriter(session);
      },
      .hosted = [sessions = std::weak_ptr<SessionHub>(sessions_)](const base::Uuid& session) {
        auto held = sessions.lock();
        return held && held->host(session) != nullptr;
      },
      .lastSender = [parts = std::weak_ptr<SessionControls>(controls),
                     sessions = std::weak_ptr<SessionHub>(sessions_)](const base::Uuid& session) -> std::optional<std::string> {
        auto held = parts.lock();
        auto hub = sessions.lock();
        if (!held || !hub || !hub->host(session)) return std::nullopt;
        return held->part(session).lastSender;
      },
      .machine = [desk, supervisor](const base::WireJSON& arguments, const base::Uuid& caller) -> std::optional<std::string> {
        auto held = desk.lock();
        if (!held) return std::nullopt;
        auto net = supervisor.lock();
        return gateMachine(*held, net ? net->current() : wire::WireNet::off(), arguments, caller);
      },
      .run = [desk](std::string tool, base::WireJSON arguments, base::Uuid caller, ShareGates::HungUp hungUp) {
        return runOnDesk(desk, std::move(tool), std::move(arguments), caller, std::move(hungUp));
      },
      .cardsChanged = [weak](const base::Uuid& caller) {
        auto owner = weak.lock();
        if (!owner) return;
        owner->markState();
        owner->markChat(caller);
        owner->markDetails(caller);
        owner->publishNow();
      },
      .timing = {}});
  // A session that loses its last writer refuses what waits for the owner before the change
  // is acknowledged.
  gatesWatch_ = shares->watch([gates = std::weak_ptr<ShareGates>(gates_)](ShareChange) -> base::Task<void> {
    if (auto held = gates.lock()) held->refuseWithoutWriter();
    co_return;
  });
  sessions_->onSessionEnded([gates = std::weak_ptr<ShareGates>(gates_)](const base::Uuid& id) {
    if (auto held = gates.lock()) held->shareGatesCallerEnded(id);
  });
}

// ---- the control-PC check: the owners hear each step ----
void Node::wireControlCheck(base::BlockingPool& pool, const std::shared_ptr<NetSupervisor>& net) {
  {
    std::vector<std::string> environment;
    for (const auto& [key, value] : configuration_.environment) environment.push_back(key + "=" + value);
    controlCheck_ = ControlCheck::create(ControlCheck::Services{
        .executor = *executor_,
        .pool = pool,
        .children = {.spawner = *spawner_, .reactor = *reactor_, .log = log_},
        .locateHelper =
            [path = configuration_.netHelperPath, environment = configuration_.environment] {
              return NetHelper::locate(path, environment, platform::Autostart::executablePath());
            },
        .environment = std::move(environment),
        .controlRunning =
            [net = std::weak_ptr<NetSupervisor>(net)] {
              auto supervisor = net.lock();
              return supervisor && supervisor->current().control.has_value();
            },
        .tell = [hub = std::weak_ptr<ClientHub>(clients_)](const wire::WireControlCheck& check) {
          if (auto clients = hub.lock())
            ClientHub::send(wire::ServerMessage::ControlCheck{.check = check}, clients->owners());
        }});
  }
}

// ---- outside sessions ----
void Node::wireOutside(SessionHub& sessions, const std::shared_ptr<BooksDesk>& books) {
  const std::weak_ptr<BooksDesk> booksWeakly = books;
  base::Clock& clock = clock_;
  outside_ = ExternalHub::create(ExternalHub::Services{
      .executor = *executor_,
      .clock = clock,
      .log = log_,
      .scanner = std::make_shared<core::ExternalScanner>(
          core::ExternalScanner::Paths{
              folders_.claudeProjects.string(),
              (folders_.claudeProjects.parent_path() / "sessions").string(),
              folders_.settingsDirectory.empty()
                  ? std::nullopt
                  : std::optional<std::string>(folders_.settingsDirectory.string())},
          std::make_shared<SystemClaudeProcesses>()),
      .dataDirectory = folders_.dataDirectory,
      .sessions = sessions,
      .clients = *clients_,
      .marks = *marks_,
      .lookBackHours = [booksWeakly] {
        auto desk = booksWeakly.lock();
        return desk ? desk->keeping().books.settings.settings().externalSessionHours
                    : NodeSettings{}.externalSessionHours;
      },
      .moveMuted = [booksWeakly](const std::string& from, const std::string& to) {
        if (auto desk = booksWeakly.lock()) desk->moveMutes(from, to, BooksDesk::Guests::Keep);
      }});
}

// ---- the client-message rows ----
void Node::wireDispatch() {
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
}

const std::shared_ptr<HookLanes>& Node::hookLanes() const { return hooks_->lanes(); }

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
  const std::weak_ptr<BooksDesk> desk = books;
  received_ = ReceivedDesk::create(ReceivedDesk::Services{
      .executor = *executor_,
      .clock = clock_,
      .log = log_,
      .net = ReceivedDesk::through(net),
      .muted = [desk](const base::Uuid& session) {
        auto books = desk.lock();
        return books && books->ownerMutes(session);
      },
      .watched = [hub = std::weak_ptr<ClientHub>(clients_)] {
        auto clients = hub.lock();
        return clients && !clients->direct().empty();
      },
      .publish = [&marks = *marks_] { marks.markState(); }});
}

ClientHub& Node::clients() { return *clients_; }

wire::WireState Node::shownState() {
  if (published_ && sessions_ && sessions_->holdsState()) return *published_;
  return makeState();
}

wire::WireState Node::makeState() {
  wire::WireState state = ownerState(identity_->current(), *sessions_, terminalCardShown());
  books_->addBooks(state);
  state.power = power_->makePower();
  state.screen = screenReadiness_->readiness();
  // ---- outside sessions and the hidden keys ----
  state.external = outside_->wireExternal();
  state.hidden = outside_->hidden();
  // ---- memos: the session list's counts; shares: each session's guests ----
  for (auto& workspace : state.workspaces)
    for (auto& session : workspace.sessions) {
      session.memos = memos_->shownCount(session.id);
      session.shares = shares_->wireShares(session.id);
      // A share gate waits for the owner as a permission card does.
      if (const auto pending = static_cast<std::int64_t>(gates_->pendingShareGates(session.id).size()); pending > 0) {
        if (session.display.state == wire::WireDisplay::State::AwaitingPermission) {
          session.display.count = session.display.count.value_or(0) + pending;
        } else if (session.display.state != wire::WireDisplay::State::Exited) {
          session.display = wire::WireDisplay{.state = wire::WireDisplay::State::AwaitingPermission, .count = pending};
        }
      }
    }
  return state;
}

std::optional<wire::WireSessionDetail> Node::makeDetail(const base::Uuid& sessionID) {
  SessionHost* host = sessions_->host(sessionID);
  if (!host) return std::nullopt;
  DetailFolders folders{.workspace = std::nullopt, .agent = sessions_->sessionFolder(sessionID)};
  if (auto workspace = sessions_->list().workspace(sessionID)) folders.workspace = workspace->folderPath;
  const DetailParts parts{.planTexts = hooks_->planTexts(sessionID),
                          .notice = hooks_->notice(sessionID),
                          .turnStartedAt = hooks_->turnStartedAt(sessionID),
                          .switchCard = controls_->switchCard(sessionID),
                          .screen = {.terminalCard = prompts_->terminalCard(sessionID),
                                     .exitReason = prompts_->exitReason(sessionID),
                                     .trustStuck = prompts_->trustStuck(sessionID)}};
  wire::WireSessionDetail detail = sessionDetail(*host, folders, *controls_, parts, now());
  // ---- cross-machine tools: the approvals the session's agent waits for ----
  for (wire::WirePermission& card : remote_->remoteApprovalCards(sessionID))
    detail.permissions.push_back(std::move(card));
  // ---- share gates: the cross-PC calls of a writer-shared session that wait for the owner ----
  for (wire::WirePermission& card : gates_->shareGateCards(sessionID)) detail.permissions.push_back(std::move(card));
  // ---- the sessions its agent opened on other PCs; for a session another PC opened
  // here, how many people watch it (the opener's own node never counts) ----
  detail.remoteChildren = remote_->remoteChildren(sessionID);
  if (auto entry = sessions_->list().session(sessionID); entry && entry->openedBy) {
    std::int64_t viewers = 0;
    for (const auto& [id, client] : clientDesk_->clients().all())
      if (client->focus() == sessionID && client->isActive() && !client->followsRemote()) ++viewers;
    detail.viewers = viewers;
  }
  return detail;
}

std::function<bool(const base::Uuid&)> Node::terminalCardShown() const {
  return [prompts = std::weak_ptr<SessionPrompts>(prompts_)](const base::Uuid& id) {
    auto shown = prompts.lock();
    return shown && shown->terminalCard(id) != nullptr;
  };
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
    // The guests' desk reaches the share book, the clients and the sessions: it goes first.
    if (shares_ && guestWatch_) shares_->unwatch(guestWatch_);
    // The gates' approved runs reach the remote desk: they go before it and the share book.
    if (shares_ && gatesWatch_) shares_->unwatch(gatesWatch_);
    gates_.reset();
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

wire::WireNet Node::networkRecord() const {
  auto net = netWeak_.lock();
  return net ? net->current() : wire::WireNet::off();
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
  const auto [running, busy] = sessions_->sessionCounts(now(), terminalCardShown());
  co_return SessionCounts{running, busy};
}

// One pass a second, counted from the end of the previous one; missed seconds are not
// made up. A cancelled sleep still lets one more pass run before the loop ends. The loop
// also ends when no row has anything to look at (no hosted session).
base::Task<void> Node::runTicks(std::weak_ptr<Node> weak) {
  while (true) {
    const base::SleepEnd slept = co_await base::sleepFor(std::chrono::seconds(1));
    // The screens the pass looks at are drawn on the blocking pool first, and the pass
    // reads each session's from that one drawing: rendering a streaming agent's screen
    // and reading its prompts, several times a pass as its rows looked, held the actor
    // for about 15 ms a second with twenty agents streaming. No share of the node is
    // held across the hop.
    std::vector<std::shared_ptr<SessionTerminal>> terminals;
    if (auto node = weak.lock())
      for (const auto& [id, host] : node->sessions_->hosts())
        if (host->terminal() && !host->hasStandIn()) terminals.push_back(host->terminal());
    std::vector<SessionHost::PassScreen> screens;
    if (!terminals.empty()) {
      auto draw = base::offThread([terminals = std::move(terminals)]() mutable {
        std::vector<SessionHost::PassScreen> drawn;
        for (auto& terminal : terminals) drawn.push_back(SessionHost::PassScreen::read(std::move(terminal)));
        return drawn;
      });
      screens = co_await draw;
    }
    auto node = weak.lock();
    if (node) {
      std::map<const SessionTerminal*, SessionHost::PassScreen*> byTerminal;
      for (auto& screen : screens) byTerminal.emplace(screen.terminal.get(), &screen);
      for (const auto& [id, host] : node->sessions_->hosts())
        if (auto found = byTerminal.find(host->terminal().get()); host->terminal() && found != byTerminal.end())
          host->beginPass(std::move(*found->second));
      node->tick();
      for (const auto& [id, host] : node->sessions_->hosts()) host->endPass();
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
  const base::Date now = base::Date::fromSecondsSince1970(secondsSince1970(clock_));
  // The rows, in their order: the status-line nudge; the
  // folder-trust watch and the terminal prompt watch of every session; quiet turns, the
  // switches, each session's held chat, the delegated queues; the details and the live
  // replies of the sessions clients look at; the model catalogue, the installed version, usage,
  // update restarts and notices; the share book's failed save written again; the file area's workspace folders and its sweep; the remote
  // children nobody collects, then the ended command runs; closing dead clients; the built chats nobody looked at for a
  // while; idle memo books; the lag accounting of the pass itself.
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
    if (session(id)) markDetails(id);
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
  // ---- memos: books nobody looks at are read again when needed ----
  memos_->dropIdle(focused);
  noteWork([] { return std::string("1초마다 확인"); }, began);
}

base::Task<Node::Rename> Node::renameNode(std::string name) {
  co_await executor();
  auto valid = platform::NodeIdentity::validName(name);
  if (!valid) co_return Rename{RenameOutcome::Invalid, {}};
  platform::NodeIdentity renamed = identity_->current();
  renamed.name = *valid;
  auto file = folders_.dataDirectory / "node.json";
  auto write = base::offThread(
      [file, bytes = renamed.encoded()] { return platform::replaceStateFile(file, bytes, platform::FileSecrecy::Shared); });
  auto written = co_await write;
  if (written.isError()) {
    // Only a file left as it was fails the rename; one that already holds the new name
    // keeps it, so the name we show is the name the next start reads.
    if (written.error().stage == base::ReplaceStage::NotReplaced) {
      co_return Rename{RenameOutcome::SaveFailed, written.error().text()};
    }
    log_.error("node.json을 바꿨지만 디스크에 확실히 남기지 못했어요: " + written.error().text());
  }
  identity_->replace(renamed);
  log_.info("노드 이름을 '" + renamed.name + "'(으)로 바꿨어요");
  markState();
  co_return Rename{RenameOutcome::Renamed, {}};
}

}  // namespace varnel::kit
