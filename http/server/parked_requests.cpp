#include "http/server/parked_requests.h"

#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "http/io/socket.h"
#include "http/server/http_connection.h"

namespace varnel::http::detail {

ParkedRequests::ParkedRequests(const HTTPServer::Options& options, const HTTPServer::Handler& handler,
                               Connections& connections, ServerCore& owner)
    : options_(options), handler_(handler), connections_(connections), owner_(owner) {}

void ParkedRequests::dispatch(Conn& c) {
  c.state = Conn::State::Handling;
  c.headDeadline = c.idleDeadline = c.windowEnd = kNever;
  connections_.rearm(c);
  auto connection = std::make_shared<HTTPConnection>(owner_.weak_from_this(), c.id, c.remote);
  c.connection = connection;
  HTTPServer::Request request = HTTPServer::Request::from(std::move(c.head.request));
  c.head = {};
  // The handler may answer, park or drop the connection; anything it does to the
  // connection goes through posted jobs or (answerNow) writes and at most buries it, so `c`
  // stays valid here. One that throws has not
  // answered: the connection, once dropped, is answered 500 "응답 없음".
  const std::string name = request.method + " " + request.path;
  try {
    handler_(std::move(connection), std::move(request));
  } catch (const std::exception& error) {
    reportHandlerFailure(name, error.what());
  } catch (...) {
    reportHandlerFailure(name, "(not a std::exception)");
  }
}

void ParkedRequests::hungUp(Conn& c) {
  c.inputCapped = false;
  if (auto connection = c.connection.lock()) connection->markHungUp();
  // Keep the connection until it is answered, taken or dropped: the answer may still
  // reach a peer that only shut its sending side.
}

std::optional<ServerCore::Taken> ParkedRequests::take(std::uint64_t id) {
  IoReactor* reactor = connections_.reactor();
  if (!reactor) return std::nullopt;
  if (reactor->isReactorThread()) return takeNow(id);
  std::promise<std::optional<ServerCore::Taken>> taken;
  if (!connections_.post([this, id, &taken](Connections&) { taken.set_value(takeNow(id)); })) {
    return std::nullopt;
  }
  return taken.get_future().get();
}

void ParkedRequests::reportHandlerFailure(const std::string& name, std::string_view what) {
  const std::string line = "HTTP handler \"" + name + "\" ended by an exception: " + std::string(what);
  if (options_.failureLog) {
    options_.failureLog(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

std::optional<ServerCore::Taken> ParkedRequests::takeNow(std::uint64_t id) {
  Conn* c = connections_.find(id);
  if (!c || c->state != Conn::State::Handling) return std::nullopt;
  connections_.reactor()->unwatch(c->token);
  if (c->timer) connections_.reactor()->cancelTimer(c->timer);
  setNonBlocking(c->fd, false);
  ServerCore::Taken taken{c->fd, std::move(c->in)};
  c->fd = -1;
  c->closed = true;
  connections_.bury(*c);
  return taken;
}

}  // namespace varnel::http::detail
