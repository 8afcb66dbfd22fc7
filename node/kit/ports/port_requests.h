#pragma once
// PortRequests: the clients' port messages. "port.open" and "port.close" are taken only from
// a screen attached to this PC (a client that came through the device network from another
// PC is refused); "ports.list" (this PC's listening ports) from every authenticated client.
// The work runs on the blocking pool; a refusal or failure is answered with "error", a
// listing always with one "listening" carrying the request's text. Opened and closed ports
// reach the clients through the service's "ports" lists.
//
//   auto requests = PortRequests::create({.ports = service, .pool = pool, .log = log});
//   requests->open(message, client);  requests->close(id, client);  requests->list("r1", client);
//
// Thread safety: any thread; nothing runs on the caller's thread but the peer check.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/uuid.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/ports/port_service.h"
#include "node/wire/message/client_message.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

class PortRequests : public std::enable_shared_from_this<PortRequests> {
 public:
  static constexpr std::string_view kOnlyHere = "포트 연결은 그 PC에 직접 붙은 화면에서만 열고 닫을 수 있어요";
  static constexpr std::string_view kNoSuchPort = "그런 포트 연결이 없어요";

  struct Services {
    std::shared_ptr<PortService> ports;
    base::BlockingPool& pool;
    platform::LogLines log;
    // This PC's listening ports, without the given processes.
    std::function<std::vector<wire::WireListeningPort>(const std::set<pid_t>&)> listening;
  };

  static std::shared_ptr<PortRequests> create(Services services);

  void open(const wire::ClientMessage::OpenPort& message, const std::shared_ptr<ClientConnection>& client);
  void close(const base::Uuid& id, const std::shared_ptr<ClientConnection>& client);
  void list(const std::string& request, const std::shared_ptr<ClientConnection>& client);

 private:
  explicit PortRequests(Services services) : services_(std::move(services)) {}
  Services services_;
};

}  // namespace varnel::kit
