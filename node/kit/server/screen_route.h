#pragma once
// The screen route (GET /screen): admits a viewer (ScreenGate: a paired device's token, or
// the device network's mark), then, on the node's actor, checks this PC's screen setting;
// off the actor it finds the helper and the display and makes sure a helper runs, and only
// then upgrades the connection and hands the socket to the node's screen stream. Refusals
// are answered before any upgrade:
//   401 no paired device's token; 400 "machine" on a device-network request;
//   502 "machine" while the node is not in the device network; 404 a machine the network
//   does not list; for another PC its own refusal in words naming it, or 502 when it cannot
//   be reached; a viewer of another PC is relayed frame by frame through the window;
//   403 this PC's screen sharing is off; 503 no helper, no display, or the helper cannot
//   be started; 101 otherwise.
//
// Threading contract: a coroutine on the node's executor (HTTPServer::onExecutor); blocking
// steps run on the pool (offThread). The viewer's messages and its end arrive on the
// reactor thread and go straight to the stream.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "node/kit/net/net_records.h"
#include "node/kit/server/server_services.h"
#include "node/kit/screen/screen_gate.h"

namespace varnel::kit {

// True for GET with the single path segment "screen".
bool isScreenRoute(const http::HTTPServer::Request& request);

// Where a relayed viewer goes: the network as it is now and the reactor both sockets use.
struct ScreenRelayPlace {
  http::IoReactor& reactor;
  wire::WireNet network;
  std::optional<NetWindow> window;
  std::string secret;
  // Where the relay is listed while open, so a stopping node ends it. The link to the other
  // PC may take its whole wait to open: a book gone by then (the node with it) ends the relay.
  std::weak_ptr<ClientRelay::Book> book;
  // The paired device whose token let the viewer in (none: another PC of the device
  // network): its removal ends the relay with 1008 "token revoked" (the book follows the pairing).
  std::optional<base::Uuid> device;
};
// Carries a viewer to `machine`'s /screen through the window (both sockets on the reactor,
// each queue bounded: a side that stops reading is closed, and either side's end ends the
// other; a link to the other PC gone silent is pinged and then closed, as the client relay's).
// The other PC's refusals are answered before any upgrade of the viewer.
base::Task<void> relayScreen(ScreenRelayPlace place, std::shared_ptr<http::HTTPConnection> connection,
                             http::HTTPServer::Request request, std::string machine);
// The words for another PC's screen that is not available (its 503).
std::string screenUnavailable(std::string_view name, std::string_view reason);

// `meshPeer` reads the device network's mark (empty: the node is not in the network). Runs
// within a root of the node's executor (the node server's routes are), which the node ends
// before it goes: the node (`services.alive`) is not held across the waits (a relayed viewer's may last the
// gateway's whole wait, and a share dropped last there would end the node on a thread its
// destructor waits for).
base::Task<void> serveScreen(ServerServices services, std::shared_ptr<http::HTTPConnection> connection,
                             http::HTTPServer::Request request, ScreenGate::MeshPeerOf meshPeer = {});

}  // namespace varnel::kit
