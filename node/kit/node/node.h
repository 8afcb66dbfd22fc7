#pragma once
// Node: the node actor. One object on its own SerialExecutor that owns the node's state
// and books: its identity (`node.json`), pairing (`devices.json`), the per-run hook token
// and its configuration. Built by `create` on the main thread before it is shared (never
// failing: damaged files are moved aside and logged), started once by `start(port)` after
// the HTTP server listens, stopped once by `stop()` after the server stopped accepting.
//
//   auto node = Node::create(folders, configuration, clock, log);
//   base::blocking(node->executor(), node->start(port));
//
// File writes of the actor run on `pool` (offThread), never on the actor's thread. Once
// started, a probe thread asks the actor every half second how late it answers and logs
// a WARN line when it is 1 s or more late.
//
// `create` returns the owner's hold (`NodeOwner`), not a share: letting it go off an executor
// returns once the node is destroyed, also when a job that locked the node's weak handle
// still holds it then: the node is destroyed when that job lets go, on a thread of its own
// (never inside the job, whose thread ~Node may wait on), and the owner waits for that. So
// `pool`, the clock and the log given to create may go right after. Shares and weak handles
// come from the node itself (`share()`, `weak_from_this()`), never from the owner's hold.
//
// Terminals (sessions, shells, the setup terminal; kit::Terminal) run on the node's own
// IoReactor, its ProcessSpawner (forks), the `pool` given to create (screen feeding) and
// its executor (exits). The node owns the reactor and the spawner; `pool` must outlive the
// node. The reactor outlives every terminal: the destructor ends the sessions hub (and
// with it the terminals, which hand their teardown to the reactor) first, then stops the
// reactor (running that teardown), and the executor goes last.
//
// What the node's owner reaches of it is `areas()` (node_areas.h: the node's parts and areas,
// made by create); what a node is made from is in node_configuration.h. Programs, end-to-end
// tests and benchmarks make a whole node through NodeProgram (node/kit/server), never here.
//
// Thread safety: `identity()`, `folders()`, `configuration()` and `areas()` are safe from any
// thread (immutable, or references to objects that lock themselves; see node_areas.h for which
// areas are affine to the executor). Every Task member runs on the node's executor (it hops
// there first).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/async/task.h"
#include "http/io/io_reactor.h"
#include "node/kit/agent/claude_token.h"
#include "node/kit/fonts/terminal_font_catalog.h"
#include "platform/instance/log_lines.h"
#include "platform/instance/node_identity.h"
#include "node/kit/access/pairing.h"
#include "node/kit/node/node_areas.h"
#include "node/kit/node/node_configuration.h"
#include "node/kit/files/file_area.h"
#include "node/kit/history/history_desk.h"
#include "node/kit/memo/memo_desk.h"
#include "node/kit/memo/memo_editor.h"
#include "node/kit/net/client_relay.h"
#include "node/kit/net/control_check.h"
#include "node/kit/net/mesh_mark.h"
#include "node/kit/net/net_supervisor.h"
#include "node/kit/outside/external_hub.h"
#include "node/kit/polish/polish_desk.h"
#include "node/kit/power/power_desk.h"
#include "node/kit/received/received_desk.h"
#include "node/core/power/power_hub.h"
#include "node/core/power/wake_book.h"
#include "node/kit/screen/screen_readiness_watch.h"
#include "node/kit/screen/screen_stream.h"
#include "node/kit/chat/agent_watch.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/groups/session_groups_hub.h"
#include "node/kit/push/push_decision.h"
#include "node/kit/push/push_notifier.h"
#include "node/kit/gates/share_gates.h"
#include "node/kit/remote/remote_desk.h"
#include "node/kit/shares/share_desk.h"
#include "node/kit/publish/guest_desk.h"
#include "node/kit/publish/sender_desk.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/session/session_hub.h"
#include "platform/instance/lag_watch.h"
#include "platform/process/process_spawner.h"
#include "platform/pty/pty.h"

namespace varnel::wire {
class ClientMessage;
class WireText;
struct WirePermission;
struct WireSessionDetail;
struct WireState;
struct WireModel;
struct WireNodeSettings;
struct WireNodeSettingsChange;
struct WireChatHave;
}  // namespace varnel::wire

namespace varnel::core {
struct RoutedMessage;
}  // namespace varnel::core

namespace varnel::kit {

class BooksDesk;
class ClientPublisher;
class ChatDelivery;
class HookDesk;
class HookLanes;
class PortRequests;
class PortService;
class LocalRuns;
class LocalCopies;
class ClientConnection;
class ClientDesk;
class ClientHub;
class SessionControls;
class SessionPrompts;
class UpdateRestarts;
struct NodeBookKeeping;
struct AreaLinks;
struct NodeStateParts;
class Node;

// The owner's hold on a node. Moves only. Letting go (`reset()`, or the destructor) off an
// executor's thread and off the node's reactor waits until the node is destroyed; on such a
// thread it does not wait (the node then ends on a thread of its own when its last share goes).
class NodeOwner {
 public:
  NodeOwner() = default;
  NodeOwner(NodeOwner&& other) noexcept = default;
  NodeOwner& operator=(NodeOwner&& other) noexcept;
  NodeOwner(const NodeOwner&) = delete;
  NodeOwner& operator=(const NodeOwner&) = delete;
  ~NodeOwner() { reset(); }

  Node* operator->() const { return node_.get(); }
  Node& operator*() const { return *node_; }
  Node* get() const { return node_.get(); }
  explicit operator bool() const { return node_ != nullptr; }
  // A share of the node for what must keep it while it works (the server).
  std::shared_ptr<Node> share() const { return node_; }
  void reset();

  // Whether the node is destroyed (or never was made).
  struct Gone;

 private:
  friend class Node;
  NodeOwner(std::shared_ptr<Node> node, std::shared_ptr<Gone> gone)
      : node_(std::move(node)), gone_(std::move(gone)) {}

  std::shared_ptr<Node> node_;
  std::shared_ptr<Gone> gone_;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  // The node's roots run on its own executor and ~Node waits for that executor: a root
  // holds the node weakly or plainly, never a share (spawn refuses one as an argument).
  static constexpr bool kHeldWeaklyByRoots = true;

  using Configuration = NodeConfiguration;
  using UsageTiming = NodeConfiguration::UsageTiming;
  using SessionCounts = NodeSessionCounts;
  using Rename = DispatchAreas::Rename;
  using RenameOutcome = DispatchAreas::RenameOutcome;

  // Reads or makes `node.json` and `devices.json` in the data folder. A damaged
  // `node.json` is moved aside (node.json.broken-N) with an ERROR line before a new
  // identity is made. Blocks on file I/O; call on the main thread before sharing.
  static NodeOwner create(NodeFolders folders, Configuration configuration, base::Clock& clock,
                          base::BlockingPool& pool, platform::LogLines log);
  ~Node();

  base::SerialExecutor& executor() { return *executor_; }
  // The node's parts and areas, as its owner and the server reach them (node_areas.h).
  const NodeAreas& areas() const { return *areas_; }
  const NodeFolders& folders() const { return folders_; }
  const Configuration& configuration() const { return configuration_; }
  platform::NodeIdentity identity() const { return identity_->current(); }

  base::Task<void> start(std::uint16_t port);
  base::Task<void> stop();
  // The port set by start; 0 before.
  base::Task<std::uint16_t> port();
  // Sessions whose agent process runs, and the working ones among them.
  base::Task<SessionCounts> sessionCounts();
  // Validates the name, writes node.json, then takes it in memory.
  base::Task<Rename> renameNode(std::string name);
  // The gateway's report that another PC refused this PC's pass (HTTP 403): the received
  // desk reacts on the actor. Thread-safe.
  void sharedNodeRefused(std::string machine);
  // One pass of the node's housekeeping. The loop runs it every second after start while
  // a row has something to look at (today: while sessions are hosted).
  void tick();

 private:
  friend class NodeOwner;
  friend struct NodeProbe;

  // ---- what the node alone puts together, for its areas' wiring ----
  // The node state as owners see it: the sessions, the books' part and the memo counts.
  // Reads only: the keep-awake decision is taken where a state is published.
  wire::WireState makeState();
  // The state a client that logs in now is shown: while a change of the session list waits
  // for its write, the state last published (what is on disk), so that no client sees the
  // change before the others and before a kill could still lose it.
  wire::WireState shownState();
  // The detail of a hosted session (none when it is not hosted).
  std::optional<wire::WireSessionDetail> makeDetail(const base::Uuid& sessionID);
  // Whether a session shows a card of a prompt on its terminal (the prompts' word).
  std::function<bool(const base::Uuid&)> terminalCardShown() const;
  // The wall-clock time as the node's controls read it.
  base::Date now() const;
  // Records a job of the actor that began at `since` on the lag watch (once started).
  void noteWork(const std::function<std::string()>& label, base::Clock::SteadyTime since) {
    if (lagWatch_) lagWatch_->noteWork(label, since);
  }
  // What the clients must be sent: one publish 0.1 s after the first mark.
  void markState() { marks_->markState(); }
  void markChat(const base::Uuid& sessionID) { marks_->markChat(sessionID); }
  void markDetails(const base::Uuid& sessionID) { marks_->markDetails(sessionID); }
  void publishNow() { marks_->publishNow(); }
  // Starts the tick loop once started while a row has something to look at.
  void ensureTicking();

  std::shared_ptr<MemoDesk> memos_;
  // Memo changes: shared only so its changes can hold it weakly.
  std::shared_ptr<MemoEditor> memoEditor_;
  Node(NodeFolders folders, Configuration configuration, base::Clock& clock, platform::LogLines log,
       platform::NodeIdentity identity);

  // What only the node knows, as its areas reach it (node.cpp).
  class ForAreas;
  // What only the node puts together, as the books' side reaches it (node.cpp).
  class ForBooks;

  NodeFolders folders_;
  Configuration configuration_;
  base::Clock& clock_;
  platform::LogLines log_;
  // Shared only so the areas' callbacks can hold it weakly. Thread-safe.
  const std::shared_ptr<platform::IdentityStore> identity_;
  Pairing pairing_;
  const std::string hookToken_;
  const MeshMark mark_;
  const std::shared_ptr<TerminalFontCatalog> terminalFonts_;
  // Touched only on the executor:
  std::uint16_t port_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  // Made by start: the watch lives on the actor, the probe asks it from its own thread.
  std::shared_ptr<platform::LagWatch> lagWatch_;
  std::shared_ptr<platform::LagProbe> lagProbe_;
  // The connected clients, made with the node: every area that sends to them takes the hub,
  // and the callbacks that outlive a call hold it weakly. Touched only on the executor.
  const std::shared_ptr<ClientHub> clients_;
  // The clients' side of the node; shared only so the pairing's listener holds it weakly.
  std::shared_ptr<ClientDesk> clientDesk_;
  // What the client-message rows reach; made by create once every area stands.
  std::unique_ptr<DispatchAreas> dispatchAreas_;
  // The areas the sessions hub's links reach: made with the hub, filled once every area stands.
  std::shared_ptr<AreaLinks> areaLinks_;
  // What the state and the details are put together from; made once every area stands.
  std::unique_ptr<const NodeStateParts> stateParts_;
  base::SpawnHandle ticker_;
  bool tickerRunning_ = false;
  bool tickHasWork() const;
  static base::Task<void> runTicks(std::weak_ptr<Node> weak);
  // Terminals are watched on the reactor; pty children and child commands are forked on
  // the spawner's thread. Both outlive the sessions hub (see the destructor).
  std::unique_ptr<http::IoReactor> reactor_;
  // Shared with the usage probes, which may still run on the pool when the node goes.
  std::shared_ptr<platform::ProcessSpawner> spawner_;
  std::unique_ptr<PublishSchedule> marks_;
  // Chat delivery: shared only so its sub-agent watches can hold it weakly.
  std::shared_ptr<ChatDelivery> chat_;
  // Hooks and held requests: shared only so its tasks and lanes can hold it weakly.
  std::shared_ptr<HookDesk> hooks_;
  // Prompt polish: shared only so its runs can hold it weakly.
  std::shared_ptr<PolishDesk> polish_;
  // ---- power: the PC's power state, the wake book of other PCs, the area ----
  std::shared_ptr<core::PowerHub> powerHub_;  // shared with the power area's background work
  std::unique_ptr<core::WakeBook> wakeBook_;
  std::shared_ptr<PowerDesk> power_;
  // The device network on its own executor; dropped first of all (see the destructor).
  std::shared_ptr<NetSupervisor> net_;
  // Forwarded ports: made beside the supervisor, which asks it whether other machines may
  // reach this PC's ports and tells it each new record.
  std::shared_ptr<PortService> ports_;
  std::shared_ptr<PortRequests> portRequests_;
  // Received shares: shared only so its refreshes and leaves can hold it weakly.
  std::shared_ptr<ReceivedDesk> received_;
  const std::shared_ptr<ClientRelay::Book> relays_ = std::make_shared<ClientRelay::Book>();
  // The cross-machine tools: shared only so the MCP endpoint's host can hold it weakly; goes
  // before the sessions hub its Services name.
  std::shared_ptr<RemoteDesk> remote_;
  // The owner's control-PC check; its reader holds it weakly.
  std::shared_ptr<ControlCheck> controlCheck_;
  // The share book: shared only so its saves can hold it weakly.
  std::shared_ptr<ShareDesk> shares_;
  std::shared_ptr<SenderDesk> senders_;
  // Shared only so the clients' desk can hold it weakly.
  std::shared_ptr<GuestDesk> guests_;
  // The share gates: shared only so the MCP endpoint's host and the approved runs hold them
  // weakly; they go before the remote desk their run reaches.
  std::shared_ptr<ShareGates> gates_;
  ShareDesk::WatchID gatesWatch_ = 0;
  std::weak_ptr<ClientPublisher> publisher_;
  // The screen stream: shared only so its helper's threads and timers can hold it weakly.
  std::shared_ptr<ScreenStream> screen_;
  // Whether the screen can be served now (the state's `screen`, the hello's screen names).
  std::shared_ptr<ScreenReadinessWatch> screenReadiness_;
  // History search and windows: shared only so its searches can hold it weakly.
  std::shared_ptr<HistoryDesk> history_;
  // The file area: shared only so its pulls' reports can hold it weakly.
  std::shared_ptr<FileArea> files_;
  std::shared_ptr<ExternalHub> outside_;
  // The commands other PCs' nodes run here: shared only so their pumps can hold it weakly.
  std::shared_ptr<LocalRuns> runs_;
  std::shared_ptr<LocalCopies> copies_;
  TerminalRegistry terminals_;
  std::shared_ptr<SessionHub> sessions_;  // shared only so its tasks can hold it weakly
  // The state the clients were last published (none before the first publish).
  std::optional<wire::WireState> published_;
  // Settings, catalogue, notices, mutes and usage: shared only so its probes, fetches and
  // writes can hold it weakly.
  std::shared_ptr<BooksDesk> books_;
  // ---- agent CLI updates ----
  // Shared only so the hook desk's callbacks can hold it weakly.
  std::shared_ptr<UpdateRestarts> updates_;
  // Session controls: shared only so that their delayed steps can hold them weakly.
  std::shared_ptr<SessionControls> controls_;
  // Screen prompts: shared only so its tasks can hold it weakly; goes before the hub.
  std::shared_ptr<SessionPrompts> prompts_;
  // ---- pushes and session groups, each queue on an executor of its own ----
  // The push decision runs on the actor; shared only so the network records' roots and the
  // books can hold it.
  std::shared_ptr<PushDecision> pushDecision_;
  // Filled once the supervisor stands; the push queue's sends read it on their executor.
  std::shared_ptr<std::weak_ptr<NetSupervisor>> pushNet_ = std::make_shared<std::weak_ptr<NetSupervisor>>();
  std::unique_ptr<base::SerialExecutor> pushExecutor_;
  std::shared_ptr<PushNotifier> push_;
  std::unique_ptr<base::SerialExecutor> groupsExecutor_;
  std::shared_ptr<SessionGroupsHub> groups_;
  // What areas() hands out; made by create once every area stands.
  std::unique_ptr<const NodeAreas> areas_;
  std::unique_ptr<base::SerialExecutor> executor_;  // last: its thread runs the members above
};

// The node's identity from `node.json`, or a new one written there.
platform::NodeIdentity loadOrCreateIdentity(const std::filesystem::path& dataDirectory, double now,
                                  const platform::LogLines& log);

}  // namespace varnel::kit
