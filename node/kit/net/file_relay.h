#pragma once
// FileRelay: a client's file request for another PC (/api/files/<action>?machine=<id>),
// carried through varnel-net's local window as one HTTP exchange with the other PC's node.
//
//   co_await FileRelay::relay(services, connection, std::move(request), machine);
//
// Checked here, in this order: a request that itself came through the device network is
// never carried on (400); the client's paired-device token ("authorization: Bearer", else
// the query's `token`) must be known (401) and is never forwarded; the action must stay one
// of the peer's file routes (400); the window must be open (502) and the machine listed in
// the network record (as the window answers an unknown one). The forwarded request keeps the
// method, the body, the query without `machine`, `token` and `scope`, and only the
// "Content-Type" and "Range" headers; it carries the mesh secret. Five answer headers come
// back (Content-Type, -Disposition, Cache-Control, Content-Range, Accept-Ranges); a plain
// text 404 or 502 is reworded to name the machine; any failure to reach the window is 502.
//
// The answer's body is streamed to the client in pieces (ResponseStream): a read of any
// size holds about two pieces in memory, and a client that stops reading stops the reading
// from the window. The request body is the server's, already capped by its body limit.
// Every wait on the window is at most 40 s; the client's hang-up closes the window's socket.
//
// Threading contract: `relay` is a task for any executor (the node's actor); the socket
// work runs on the blocking pool, never on the calling executor or the reactor.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/blocking_pool.h"
#include "base/async/task.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "node/kit/net/mesh_mark.h"
#include "node/kit/net/net_records.h"
#include "node/wire/net/wire_net.h"

namespace varnel::kit {

class FileRelay {
 public:
  static constexpr const char* kNotPaired = "짝지은 기기만 파일을 볼 수 있어요";
  static constexpr const char* kBadAction = "잘못된 파일 경로예요";
  // What one read from the window holds.
  static constexpr std::size_t kPiece = 1 << 20;

  struct Services {
    base::BlockingPool& pool;
    // The requester's lane of the pool's fair queue.
    base::PoolLane lane;
    const MeshMark& mark;
    std::function<bool(const std::string& token)> authenticate;
    // The network record and the window as they are now (any thread).
    std::function<wire::WireNet()> network;
    std::function<std::optional<NetWindow>()> window;
  };

  // Whether the path is one of the file routes (/api/files/ and an action).
  static bool isFileRoute(const http::HTTPServer::Request& request);

  static base::Task<void> relay(Services services, std::shared_ptr<http::HTTPConnection> connection,
                                http::HTTPServer::Request request, std::string machine);
};

}  // namespace varnel::kit
