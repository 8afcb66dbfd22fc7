#pragma once
// ServerServices: what the node's server and its routes (/ws, /screen, the API table, the
// files, the hooks and the agents' tools) use of the node, and nothing else. The node makes
// it (`NodeServer::servicesOf`); a route's tests make one over the real parts they need.
//
// Lifetime: the references are to parts that live as long as `alive` does (the node, or
// what a test builds). Work that may run once they could be gone (a client's frames on the
// reactor, a client's task and a viewer's on the actor) locks `alive` first and touches
// nothing when it is gone. The server and its routes never hold `alive` strongly: the owner
// of the parts decides when they go. The weak handles are parts that may go before the rest
// (the device network's supervisor, the relay book) and are read through lock.
//
// Thread safety: the fields are set once, before the server starts; each part keeps its own
// rules (the desks, books and pairing are affine to `executor`; the net supervisor, the
// relay book, the terminal registry and the screen stream are thread-safe).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/async/task.h"
#include "http/io/io_reactor.h"
#include "node/core/workspace/workspace_list.h"
#include "node/kit/access/pairing.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/files/file_area.h"
#include "node/kit/fonts/terminal_font_catalog.h"
#include "node/kit/gates/share_gates.h"
#include "node/kit/net/client_relay.h"
#include "node/kit/net/mesh_mark.h"
#include "node/kit/net/net_supervisor.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/node/node_configuration.h"
#include "node/kit/power/power_desk.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/remote/remote_desk.h"
#include "node/kit/screen/screen_stream.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/session/workspace_import.h"
#include "node/kit/terminal/terminal_registry.h"
#include "platform/instance/node_identity.h"

namespace varnel::kit {

class HookLanes;
class PortService;

struct ServerServices {
  // Held weakly: whether the parts below are still there.
  std::weak_ptr<const void> alive;
  // The node's actor: the routes' handlers and every client's task run on it.
  base::SerialExecutor& executor;
  // One clock for the node and its connections' deadlines.
  base::Clock& clock;
  // The hook route's timers and the relays' sockets.
  http::IoReactor& reactor;
  const MeshMark& mark;
  Pairing& pairing;
  // The run's secret the hooks, status lines and tools carry.
  std::string hookToken;
  std::function<platform::NodeIdentity()> identity;
  std::map<std::string, std::string> environment;
  SessionHub& sessions;
  ClientDesk& clientDesk;
  TerminalRegistry& terminals;
  FileArea& files;
  PowerDesk& power;
  BooksDesk& books;
  // The owner's own shares, copied where a task needs its part past a wait: the routes hold
  // no share of their own, so these go with the owner and on its thread.
  const std::shared_ptr<TerminalFontCatalog>& terminalFonts;
  const std::shared_ptr<ScreenStream>& screen;
  const std::shared_ptr<HookLanes>& hookLanes;
  // The device network's supervisor while the parts are there; weakly for what may run
  // after (a relay on the reactor, a viewer whose wait outlasts the supervisor).
  NetSupervisor& net;
  std::weak_ptr<NetSupervisor> netWeakly;
  std::weak_ptr<ClientRelay::Book> relays;
  // Another PC refused a relayed client with 403 (a shared node that did not take this PC's
  // pass). From any thread; the work runs on the actor.
  std::function<void(const std::string& machine)> sharedNodeRefused;
  // Whether a machine is the owner node of a share this account received (reached through the
  // window's share client, not listed by the network record). Thread-safe.
  std::function<bool(const std::string& machine)> sharedNode;
  // The cross-machine tools the agents' MCP endpoint serves.
  std::weak_ptr<RemoteDesk> remote;
  // The share gates every tool call passes first (none: the calls go straight to the tools).
  std::weak_ptr<ShareGates> gates = {};
  // The admin routes' actions, on the actor.
  std::function<base::Task<SessionCounts>()> sessionCounts;
  std::function<base::Task<DispatchAreas::Rename>(std::string)> rename;
  std::function<base::Task<WorkspaceImportResult>(core::WorkspaceList)> importWorkspaces;
  // The node's own start once the port is bound, and its stop once the server stopped
  // accepting (both on the actor).
  std::function<base::Task<void>(std::uint16_t)> start;
  std::function<base::Task<void>()> stop;
  // Forwarded ports (thread-safe, blocking); none: the admin port routes answer 404.
  std::shared_ptr<PortService> ports;
};

}  // namespace varnel::kit
