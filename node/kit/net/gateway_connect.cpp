#include "node/kit/net/gateway_connect.h"

#include <variant>

#include "base/async/async_stream.h"
#include "http/client_websocket.h"
#include "http/http_client.h"
#include "node/kit/net/gateway.h"
#include "node/kit/net/net_supervisor.h"

namespace varnel::kit::Gateway {

Route route(const NetSupervisor& net, const std::string& machine) {
  const wire::WireNet record = net.current();
  Route route{machine, machineName(record, machine), std::nullopt, net.mark().secret(), std::nullopt};
  auto peer = resolve(record, net.window(), machine);
  if (auto* refusal = std::get_if<Refusal>(&peer)) {
    route.refusal = refusal->text;
  } else {
    route.window = std::get<Peer>(peer).window;
  }
  return route;
}

void connect(http::IoReactor& reactor, const Route& route, double timeout, std::size_t limit,
             std::function<void(Connected)> done) {
  if (route.refusal || !route.window) {
    done(Unreachable{route.refusal.value_or(std::string(kNotJoined)), std::nullopt});
    return;
  }
  http::ClientWebSocket::connect(
      reactor,
      {route.window->host, route.window->port, peerPath(route.machine, "/ws"), {{"X-Varnel-Mesh", route.secret}}},
      timeout, limit, [done = std::move(done), name = route.name](http::ClientWebSocket::Opened opened) {
        if (opened.isOk()) return done(opened.value());
        const http::WebSocketConnectFailure& failure = opened.error();
        if (failure.kind == http::WebSocketConnectFailure::Kind::Refused) {
          return done(Unreachable{reason(failure.status, failure.reason, name), failure.status});
        }
        done(Unreachable{unreachable(name, failure.reason), std::nullopt});
      });
}

base::Task<Connected> connect(NetSupervisor& net, std::string machine, double timeout, std::size_t limit) {
  const Route where = route(net, machine);
  auto [writer, stream] = base::AsyncStream<Connected>::create();
  connect(net.reactor(), where, timeout, limit, [writer = writer](Connected connected) {
    // Nobody waits any more (the task was cancelled): a socket would stay open for no one.
    if (!writer.push(connected) && connected.isOk()) connected.value()->close();
  });
  auto next = stream.next();
  auto got = co_await next;
  writer.finish();
  if (!got) co_return Unreachable{unreachable(where.name, http::HTTPClientFailure::closed().description()), std::nullopt};
  co_return std::move(*got);
}

}  // namespace varnel::kit::Gateway
