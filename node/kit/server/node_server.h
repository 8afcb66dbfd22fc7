#pragma once
// NodeServer: the node's HTTP front. It owns the node's HTTPServer, hands every request to
// one of the node's route handlers by method and path, and serves the web app's folder.
//
//   NodeServer server(node, adminSecret, webDirectory, pool, log);
//   NodeServer server(services, adminSecret, webDirectory, pool, log);   // over the parts
//   auto port = server.start("127.0.0.1", 7780);   // binds, then starts the node
//   ...
//   server.stop();                                  // stops accepting, then stops the node
//
// Routes (the first match wins):
//   GET /ws                          the client WebSocket (openClientRoute, on the reactor)
//   POST /hook/..., /statusline/...  the agent's hooks and status line (openHook, on the
//                                    reactor; HookLanes to the actor)
//   GET /vnc                         410 (the retired screen)
//   GET /screen                      the screen's viewers (serveScreen, screen_route.h)
//   any /mcp/<route id>              the agents' MCP endpoint (MCPRoute, NodeTools)
//   any /api/files/...?machine=<id>  another PC's files through the device network's
//                                    window (FileRelay); a machine that is this PC (its
//                                    node id, network id or "local", as a pull reads it)
//                                    stays here
//   any /api/...                     the API table (`api`)
//   GET or HEAD anything else        the static web app
//   anything else                    404 "없는 경로예요"
// A request carrying this run's mesh mark (another PC's, through varnel-net's local window)
// is refused by the admin routes (but the pair code) and by /mcp (401), and admitted by the
// file routes, the power information and /screen as a paired device is.
// API table: GET info; POST pair; POST admin/pair-code; GET admin/sessions;
// POST admin/rename; POST admin/app-token; GET admin/devices; POST admin/unpair (the paired
// devices, one removed by its name or id); POST admin/import; GET admin/net (the device
// network's current record); POST admin/net/join, /invite, /control (a network command,
// answered once the supervisor has carried it out; any other action 404); any files/font (a paired device: the terminal
// font's files); any files/content, files/folder, files/tree, files/attachments (a paired
// device: the file area's routes, file_route.h); anything else 404 "없는 API예요".
//
// /ws is opened on the reactor; every other request is a coroutine handler on the node's
// actor (HTTPServer::onExecutor): no thread waits for anything. What touches files (pairing's `devices.json`, the web app's files)
// runs on the blocking pool through offThread, in the caller's lane of the pool's fair queue:
// another PC's (by its mesh mark), a share guest's (by the account its guest mark proves),
// the admin's, a paired device's (by the device its token names), or, before any of these,
// the remote address's. So one caller's burst (hundreds of
// file reads or pairing attempts) waits behind itself, and a caller holds at most
// `kCallerRequests` such requests open at once. Web-app files are streamed from disk in
// pieces, with bounded memory per connection whatever the client's speed; HEAD reads no
// file and answers its real Content-Length.
//
// Thread safety: start and stop from the owner's thread (not an executor, not the
// reactor). The handlers share their state with the server through a shared pointer, so
// one still running after the server is gone touches nothing freed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/result.h"
#include "http/server/http_server.h"
#include "platform/instance/log_lines.h"
#include "node/kit/server/server_services.h"

namespace varnel::kit {

class Node;
class NodeOwner;
class NodeProgram;

class NodeServer {
 public:
  using Request = http::HTTPServer::Request;
  using Response = http::HTTPServer::Response;

  static constexpr const char* noRoute = "없는 경로예요";
  static constexpr const char* noAPI = "없는 API예요";
  static constexpr const char* noFile = "없는 파일이에요";
  static constexpr const char* forbidden = "권한이 없어요";
  static constexpr const char* filesNotPaired = "짝지은 기기만 파일을 볼 수 있어요";
  static constexpr const char* powerNotPaired = "짝지은 기기만 볼 수 있어요";
  static constexpr const char* tooManyRequests = "요청이 너무 많아요. 잠시 뒤에 다시 해 주세요";
  // Requests with blocking work one caller may have open at once; past them it is answered
  // 503 with "Retry-After: 1".
  static constexpr int kCallerRequests = 64;
  // SO_SNDBUF of each accepted connection.
  static constexpr int kClientSendBuffer = 256 << 10;
  // SO_SNDBUF of a connection once it sends a file's bytes (the kernel doubles it): a range
  // of 8 MiB over loopback went from about 1.6 to 2.1 GiB/s against 256 KiB.
  static constexpr int kFileSendBuffer = 2 << 20;

  using Services = ServerServices;

  // Over a node, a share of which the server holds for its life: the server goes before
  // the node's owner lets go (the owner's release waits for that share).
  NodeServer(const NodeOwner& node, std::string adminSecret,
             std::optional<std::filesystem::path> webDirectory, base::BlockingPool& pool,
             platform::LogLines log);
  // Over the node a NodeProgram holds, as above.
  NodeServer(const NodeProgram& node, std::string adminSecret,
             std::optional<std::filesystem::path> webDirectory, base::BlockingPool& pool,
             platform::LogLines log);
  // Over the parts `services` names, which the caller keeps for the server's life.
  NodeServer(Services services, std::string adminSecret,
             std::optional<std::filesystem::path> webDirectory, base::BlockingPool& pool,
             platform::LogLines log);
  ~NodeServer();

  // "web" beside the program, then "../Resources/web": the first holding index.html.
  static std::optional<std::filesystem::path> bundledWebDirectory(
      const std::optional<std::filesystem::path>& program);
  // The Content-Type of a web-app file by its extension.
  static std::string webType(std::string_view extension);

  // Binds host:port (the system's longest backlog) and starts the HTTP server, then starts
  // the node on the bound port and returns it. A bind failure is returned at once
  // (EADDRINUSE for a taken port) and leaves no trace, so the caller may try another port.
  base::Result<std::uint16_t> start(const std::string& host, std::uint16_t port);
  // Stops accepting (returns once the listener is closed), then stops the node.
  void stop();

  // Whether the request may use the admin routes: a loopback peer ("127.") that sent
  // X-Varnel-Admin equal to `secret` and, unless `markedMayPass`, carries no matching mesh
  // mark (another PC's request, which the local window brings over loopback too).
  static bool adminAllowed(const Request& request, const std::optional<std::string>& remoteAddress,
                           std::string_view secret, const MeshMark& mark,
                           bool markedMayPass = false);

  // The size of each piece of a web-app file read and sent.
  static constexpr std::size_t filePiece = 256 << 10;

  // What the server uses of `node` (its parts; `alive` is the node).
  static Services servicesOf(const std::shared_ptr<Node>& node);

  struct Routes;

 private:
  std::shared_ptr<Routes> routes_;
  // The node the server was made over, if any: held so that its parts outlive the server.
  std::shared_ptr<Node> node_;
  std::unique_ptr<http::HTTPServer> server_;
};

// The path cut at every "/" with empty pieces dropped.
std::vector<std::string> pathSegments(std::string_view path);

}  // namespace varnel::kit
