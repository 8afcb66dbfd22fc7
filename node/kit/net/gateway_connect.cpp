#include "node/kit/net/gateway_connect.h"

#include <variant>

#include "base/async/async_stream.h"
#include "http/websocket/client_websocket.h"
#include "http/client/http_client.h"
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

namespace {

http::ClientWebSocket::Target target(const NetWindow& window, const std::string& machine, std::string_view path,
                                     const std::string& secret) {
  return {window.host, window.port, peerPath(machine, path), {{"X-Varnel-Mesh", secret}}};
}

// The failure in the user's words, naming the machine.
Connected worded(const Opened& opened, const std::string& name) {
  if (opened.isOk()) return opened.value();
  const http::WebSocketConnectFailure& failure = opened.error();
  if (failure.kind == http::WebSocketConnectFailure::Kind::Refused) {
    return Unreachable{reason(failure.status, failure.reason, name), failure.status};
  }
  return Unreachable{unreachable(name, failure.reason), std::nullopt};
}

Unreachable refused(const Route& route) { return {route.refusal.value_or(std::string(kNotJoined)), std::nullopt}; }

}  // namespace

void connect(http::IoReactor& reactor, const Route& route, double timeout, std::size_t limit,
             std::function<void(Connected)> done) {
  if (route.refusal || !route.window) return done(refused(route));
  http::ClientWebSocket::connect(reactor, target(*route.window, route.machine, "/ws", route.secret), timeout, limit,
                                 [done = std::move(done), name = route.name](http::ClientWebSocket::Opened opened) {
                                   done(worded(opened, name));
                                 });
}

base::Task<std::optional<Opened>> open(http::IoReactor& reactor, const NetWindow& window, const std::string& machine,
                                       std::string_view path, const std::string& secret, double timeout,
                                       std::size_t limit) {
  auto [writer, stream] = base::AsyncStream<Opened>::create();
  http::ClientWebSocket::connect(reactor, target(window, machine, path, secret), timeout, limit,
                                 [writer = writer](Opened opened) {
                                   // Nobody waits any more: the socket would stay open for no one.
                                   if (!writer.push(opened) && opened.isOk()) opened.value()->close();
                                 });
  auto next = stream.next();
  auto got = co_await next;
  writer.finish();
  co_return std::move(got);
}

base::Task<Connected> connect(NetSupervisor& net, std::string machine, double timeout, std::size_t limit) {
  const Route where = route(net, machine);
  if (where.refusal || !where.window) co_return refused(where);
  auto opening = open(net.reactor(), *where.window, machine, "/ws", where.secret, timeout, limit);
  auto opened = co_await opening;
  if (!opened) co_return Unreachable{unreachable(where.name, http::HTTPClientFailure::closed().description()), std::nullopt};
  co_return worded(*opened, where.name);
}

}  // namespace varnel::kit::Gateway
