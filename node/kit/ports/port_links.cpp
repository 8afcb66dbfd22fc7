// The port service over the node's device network.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "node/kit/net/net_supervisor.h"
#include "node/kit/ports/port_service.h"

namespace varnel::kit {

// Adapts the supervisor to the set of callbacks the other create() takes. They hold it weakly, so
// the port service doesn't keep the device network alive.
std::shared_ptr<PortService> PortService::create(base::Clock& clock, platform::LogLines log,
                                                 std::filesystem::path settingsFile, std::weak_ptr<NetSupervisor> net,
                                                 std::string secret) {
  return create(Services{.clock = clock,
                         .log = std::move(log),
                         .settingsFile = std::move(settingsFile),
                         .network = [net] {
                           // Locked anew on each call, which keeps the supervisor alive while it's
                           // being read. Once it's gone, the network reads as off.
                           auto supervisor = net.lock();
                           return supervisor ? supervisor->current() : wire::WireNet::off();
                         },
                         .hardware = [net] {
                           // Without a supervisor the caller gets an empty map, not an error.
                           auto supervisor = net.lock();
                           return supervisor ? supervisor->hardware() : std::map<std::string, std::string>{};
                         },
                         .window = [net] {
                           // A missing supervisor and a supervisor without a window both come out
                           // as nullopt.
                           auto supervisor = net.lock();
                           return supervisor ? supervisor->window() : std::nullopt;
                         },
                         .secret = [secret = std::move(secret)] { return secret; }});
}

}  // namespace varnel::kit
