#pragma once
// Node: the node actor, the composition root. One object on its own SerialExecutor that makes
// the node's areas in the order they can stand in (`create`), owns them and drops them in the
// reverse order (~Node). Made on the main thread before it is shared (never failing: damaged
// files are moved aside and logged), started once by `start(port)` after the HTTP server
// listens, stopped once by `stop()` after the server stopped accepting.
//
//   auto node = Node::create(folders, configuration, clock, pool, log);
//   base::blocking(node->executor(), node->start(port));
//
// File writes of the actor run on `pool`, never on its thread. Once started, a probe thread
// asks the actor every half second how late it answers and logs a WARN line from 1 s late.
//
// `create` returns the owner's hold (`NodeOwner`), not a share: letting it go off an executor
// returns once the node is destroyed, also when a job that locked the node's weak handle still
// holds it then: the node is destroyed when that job lets go, on a thread of its own (never
// inside the job, whose thread ~Node may wait on), and the owner waits for that. So `pool`, the
// clock and the log given to create may go right after. Shares and weak handles come from the
// node itself (`share()`, `weak_from_this()`), never from the owner's hold.
//
// Terminals run on the node's own IoReactor and ProcessSpawner, on `pool` (screen feeding; it
// must outlive the node) and its executor (exits). ~Node ends the sessions hub (and with it
// the terminals, which hand their teardown to the reactor) first, then stops the reactor
// (running that teardown); the executor goes last.
//
// Thread safety: `identity()`, `folders()`, `configuration()` and `areas()` are safe from any
// thread (see node_areas.h for the areas affine to the executor). Every Task member runs on
// the node's executor (it hops there first).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/owner_hold.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "base/async/task.h"
#include "base/date.h"
#include "node/kit/access/pairing.h"
#include "node/kit/gates/share_gates.h"
#include "node/kit/memo/memo_editor.h"
#include "node/kit/net/mesh_mark.h"
#include "node/kit/node/node_areas.h"
#include "node/kit/node/node_configuration.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/terminal/terminal_registry.h"
#include "node/wire/state/wire_state.h"
#include "platform/instance/lag_watch.h"
#include "platform/instance/log_lines.h"
#include "platform/instance/node_identity.h"

namespace varnel::base {
class BlockingPool;
}  // namespace varnel::base

namespace varnel::core {
class PowerHub;
class WakeBook;
}  // namespace varnel::core

namespace varnel::kit {

class ClientPublisher;
class ControlCheck;
class ExternalHub;
class GuestDesk;
class LocalCopies;
class LocalRuns;
class PortRequests;
class ScreenReadinessWatch;
struct AreaLinks;
struct DispatchAreas;
struct NodeStateParts;
class Node;

// The owner's hold on a node: letting go off an executor's thread and off the node's reactor
// waits until the node is destroyed (base::OwnerHold).
class NodeOwner : public base::OwnerHold<Node> {
 public:
  using OwnerHold::OwnerHold;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  // The node's roots run on its own executor and ~Node waits for that executor: a root
  // holds the node weakly or plainly, never a share (spawn refuses one as an argument).
  static constexpr bool kHeldWeaklyByRoots = true;

  using Configuration = NodeConfiguration;
  using Rename = platform::NodeRename;
  using RenameOutcome = platform::NodeRename::Outcome;

  // Reads or makes `node.json` (NodeIdentity::load) and `devices.json` in the data folder.
  // Blocks on file I/O; call on the main thread before sharing.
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
  // Sessions whose agent process runs, and the working ones among them.
  base::Task<SessionCounts> sessionCounts();
  // Validates the name, writes node.json, then takes it in memory.
  base::Task<Rename> renameNode(std::string name);
  // One pass of the node's housekeeping. The loop runs it every second after start while
  // a row has something to look at (today: while sessions are hosted).
  void tick();

 private:
  friend struct NodeProbe;

  Node(NodeFolders folders, Configuration configuration, base::Clock& clock, platform::LogLines log,
       platform::NodeIdentity identity);
  // Starts the tick loop once started while a row has something to look at.
  void ensureTicking();
  bool tickHasWork() const;
  static base::Task<void> runTicks(std::weak_ptr<Node> weak);

  // What only the node knows, as its areas reach it (node.cpp).
  class ForAreas;

  // An area is shared only so that its own tasks and callbacks can hold it weakly: the node
  // holds the one lasting share and ~Node drops them in its order.
  MemoEditor::Made memos_;
  NodeFolders folders_;
  Configuration configuration_;
  base::Clock& clock_;
  platform::LogLines log_;
  const std::shared_ptr<platform::IdentityStore> identity_;  // thread-safe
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
  // Made with the node: every area that sends to the clients takes the hub.
  const std::shared_ptr<ClientHub> clients_;
  std::shared_ptr<ClientDesk> clientDesk_;
  // What the client-message rows reach; made by create once every area stands.
  std::unique_ptr<DispatchAreas> dispatchAreas_;
  // The areas the sessions hub's links reach: made with the hub, filled once every area stands.
  std::shared_ptr<AreaLinks> areaLinks_;
  // What the state and the details are put together from; made once every area stands.
  std::unique_ptr<const NodeStateParts> stateParts_;
  base::SpawnHandle ticker_;
  bool tickerRunning_ = false;
  std::unique_ptr<http::IoReactor> reactor_;
  // Shared with the usage probes, which may still run on the pool when the node goes.
  std::shared_ptr<platform::ProcessSpawner> spawner_;
  std::unique_ptr<PublishSchedule> marks_;
  std::shared_ptr<ChatDelivery> chat_;
  std::shared_ptr<HookDesk> hooks_;
  std::shared_ptr<PolishDesk> polish_;
  std::shared_ptr<core::PowerHub> powerHub_;  // shared with the power area's background work
  std::unique_ptr<core::WakeBook> wakeBook_;
  std::shared_ptr<PowerDesk> power_;
  std::shared_ptr<NetSupervisor> net_;
  std::shared_ptr<PortService> ports_;
  std::shared_ptr<PortRequests> portRequests_;
  std::shared_ptr<ReceivedDesk> received_;
  // Follows the pairing: a relay or viewer whose device is removed ends then.
  const std::shared_ptr<ClientRelay::Book> relays_ = ClientRelay::Book::following(pairing_);
  std::shared_ptr<RemoteDesk> remote_;
  std::shared_ptr<ControlCheck> controlCheck_;
  std::shared_ptr<ShareDesk> shares_;
  std::shared_ptr<SenderDesk> senders_;
  std::shared_ptr<GuestDesk> guests_;
  ShareGates::Wired gates_;
  std::weak_ptr<ClientPublisher> publisher_;
  std::shared_ptr<ScreenStream> screen_;
  std::shared_ptr<ScreenReadinessWatch> screenReadiness_;
  std::shared_ptr<HistoryDesk> history_;
  std::shared_ptr<FileArea> files_;
  std::shared_ptr<ExternalHub> outside_;
  std::shared_ptr<LocalRuns> runs_;
  std::shared_ptr<LocalCopies> copies_;
  TerminalRegistry terminals_;
  std::shared_ptr<SessionHub> sessions_;
  // The state the clients were last published (none before the first publish).
  std::optional<wire::WireState> published_;
  std::shared_ptr<BooksDesk> books_;
  std::shared_ptr<UpdateRestarts> updates_;
  std::shared_ptr<SessionControls> controls_;
  std::shared_ptr<SessionPrompts> prompts_;
  // Pushes and session groups, each queue on an executor of its own; the push decision runs
  // on the actor.
  PushNotifier::Made push_;
  // Filled once the supervisor stands; the push queue's sends read it on their executor.
  std::shared_ptr<std::weak_ptr<NetSupervisor>> pushNet_ = std::make_shared<std::weak_ptr<NetSupervisor>>();
  SessionGroupsHub::Made groups_;
  // What areas() hands out; made by create once every area stands.
  std::unique_ptr<const NodeAreas> areas_;
  std::unique_ptr<base::SerialExecutor> executor_;  // last: its thread runs the members above
};

}  // namespace varnel::kit
