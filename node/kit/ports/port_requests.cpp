/*
 * Turns clients' port messages into work for the port service. open() and close() first turn away
 * a client that has a peer, then hand a lambda to the blocking pool, as list() does at once. The
 * lambdas capture copies and shared pointers instead of `this`, so queued work does not depend on
 * this object staying alive.
 */
#include "node/kit/ports/port_requests.h"

#include <unistd.h>

#include "node/kit/ports/listening_ports.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {

using wire::ServerMessage;

std::shared_ptr<PortRequests> PortRequests::create(Services services) {
  // Filled in before construction, so list() can call the function without testing it for empty.
  if (!services.listening) services.listening = ListeningPorts::current;
  return std::shared_ptr<PortRequests>(new PortRequests(std::move(services)));
}

void PortRequests::open(const wire::ClientMessage::OpenPort& message,
                        const std::shared_ptr<ClientConnection>& client) {
  if (client->peer()) {
    client->send(ServerMessage{ServerMessage::Error{std::string(kOnlyHere)}});
    return;
  }
  services_.pool.run([ports = services_.ports, message, client] {
    auto opened = ports->open(message.machine, message.port, message.label, message.keep);
    if (opened.isError()) client->send(ServerMessage{ServerMessage::Error{opened.error().message}});
  });
}

void PortRequests::close(const base::Uuid& id, const std::shared_ptr<ClientConnection>& client) {
  if (client->peer()) {
    client->send(ServerMessage{ServerMessage::Error{std::string(kOnlyHere)}});
    return;
  }
  services_.pool.run([ports = services_.ports, id, client] {
    if (!ports->close(id, std::nullopt)) client->send(ServerMessage{ServerMessage::Error{std::string(kNoSuchPort)}});
  });
}

void PortRequests::list(const std::string& request, const std::shared_ptr<ClientConnection>& client) {
  services_.pool.run([listening = services_.listening, request, client] {
    // The set holds this process's own id, which keeps the node's own listeners, its tunnels among
    // them, out of the answer.
    client->send(ServerMessage{ServerMessage::Listening{.request = request, .ports = listening({::getpid()})}});
  });
}

}  // namespace varnel::kit
