#pragma once
// Gateway::connect: a client WebSocket to another machine's node through varnel-net's local
// window (path /peer/<id>/ws, the run's mesh secret in X-Varnel-Mesh), on the reactor.
//
//   auto route = Gateway::route(*net, machine);      // window, secret and name, read once
//   Gateway::connect(reactor, route, 40, PeerLink::kQueueLimit, [](Gateway::Connected c) { ... });
//   auto connected = co_await Gateway::connect(*net, machine, 40);
//
// A machine the network record does not list is never put into a window path. Failures are
// the user's text: no window gives "기기 네트워크에 들어가 있지 않아요"; a refused upgrade the
// failure text of its status and trimmed body, keeping the status; a connection that fails
// the machine's name, "에 닿지 못했어요: " and why.
//
// Thread safety: route reads the supervisor's thread-safe views; connect's callback runs
// on the reactor thread; the Task resumes on the awaiting task's executor.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "base/result.h"
#include "http/websocket/websocket.h"
#include "node/kit/net/net_records.h"

namespace varnel::http {
class ClientWebSocket;
class IoReactor;
}  // namespace varnel::http

namespace varnel::kit {
class NetSupervisor;
}

namespace varnel::kit::Gateway {

struct Unreachable {
  std::string reason;
  std::optional<int> status;  // the refused upgrade's status; nothing for other failures
  bool operator==(const Unreachable&) const = default;
};
using Connected = base::Result<std::shared_ptr<http::ClientWebSocket>, Unreachable>;

// Where a machine is reached: nothing in `refusal` and a window, or why not.
struct Route {
  std::string machine;
  std::string name;
  std::optional<NetWindow> window;
  std::string secret;
  std::optional<std::string> refusal;
};
Route route(const NetSupervisor& net, const std::string& machine);

void connect(http::IoReactor& reactor, const Route& route, double timeout, std::size_t limit,
             std::function<void(Connected)> done);

// A socket to `machine`'s `path` (such as "/screen") through `window`, with the client's own
// failure (not yet in the user's words), for a caller that words it itself; nothing when the
// reactor stopped before an answer. A socket opened after its task was cancelled is closed.
using Opened = base::Result<std::shared_ptr<http::ClientWebSocket>, http::WebSocketConnectFailure>;
base::Task<std::optional<Opened>> open(http::IoReactor& reactor, const NetWindow& window, const std::string& machine,
                                       std::string_view path, const std::string& secret, double timeout,
                                       std::size_t limit);
base::Task<Connected> connect(NetSupervisor& net, std::string machine, double timeout, std::size_t limit);

}  // namespace varnel::kit::Gateway
