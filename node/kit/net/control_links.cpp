// The control-PC check over the node's areas.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "node/kit/client/client_hub.h"
#include "node/kit/net/control_check.h"
#include "node/kit/net/net_records.h"
#include "node/kit/net/net_supervisor.h"
#include "node/wire/message/server_message.h"
#include "platform/autostart.h"

namespace varnel::kit {

// Builds the callbacks so that each looks at the supervisor, the hub or the helper's place when it
// is called, not when the check is made.
std::shared_ptr<ControlCheck> ControlCheck::create(Areas areas) {
  std::vector<std::string> environment;
  // Flattened for the child, for example PATH and /usr/bin into "PATH=/usr/bin", in key order. The
  // map itself is copied below for the helper search.
  for (const auto& [key, value] : areas.environment) environment.push_back(key + "=" + value);
  return create(Services{
      .executor = areas.executor,
      .pool = areas.pool,
      .children = areas.children,
      .locateHelper =
          [path = std::move(areas.helperPath), place = areas.environment] {
            return NetHelper::locate(path, place, platform::Autostart::executablePath());
          },
      .environment = std::move(environment),
      .controlRunning =
          [net = std::move(areas.net)] {
            auto supervisor = net.lock();
            // A supervisor that is gone counts as no control server, so the check may go on.
            return supervisor && supervisor->current().control.has_value();
          },
      .tell = [hub = std::move(areas.clients)](const wire::WireControlCheck& check) {
        // Once the hub is gone the state is dropped; the check still keeps it in state().
        if (auto clients = hub.lock())
          ClientHub::send(wire::ServerMessage::ControlCheck{.check = check}, clients->owners());
      }});
}

}  // namespace varnel::kit
