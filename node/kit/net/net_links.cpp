// The device network's supervisor over the node's areas.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/spawn.h"
#include "base/text/case_mapping.h"
#include "http/client/curl_http.h"
#include "node/core/power/power_hub.h"
#include "node/kit/account/account_http.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/net/net_supervisor.h"
#include "node/wire/message/server_message.h"
#include "platform/autostart.h"
#include "platform/instance/node_identity.h"

namespace varnel::kit {

std::shared_ptr<NetSupervisor> NetSupervisor::create(Areas areas) {
  const auto ports = areas.ports ? areas.ports : std::make_shared<std::weak_ptr<IncomingPorts>>();
  return create(Services{
      .clock = areas.executor.clock(),
      .pool = areas.pool,
      .log = areas.log,
      .children = {.spawner = areas.spawner, .reactor = areas.reactor, .log = areas.log},
      .mark = areas.mark,
      .dataDirectory = areas.dataDirectory,
      .hostname = "varnel-" + base::text::asciiLowercased(areas.identity->current().id.text().substr(0, 8)),
      .environment = areas.environment,
      .locateHelper =
          [path = areas.helperPath, environment = areas.environment] {
            return NetHelper::locate(path, environment, platform::Autostart::executablePath());
          },
      // The port service's switch, as loaded from ports.json (blocked for a run whose file
      // could not be read).
      .allowsIncomingPorts =
          [ports] {
            auto held = ports->lock();
            return !held || held->allowsIncoming();
          },
      // Each record reaches the logged-in clients on the node's actor, in order. The root
      // holds the clients weakly: the supervisor goes first when the node ends, and a root
      // already posted finds the clients gone or ends with the node's executor.
      .deliver =
          [clients = std::move(areas.clients), &executor = areas.executor, ports,
           account = std::make_shared<std::optional<wire::WireNet::Account>>(),
           records = std::move(areas.records)](const wire::WireNet& record) {
            // Forwarded ports follow their machines on the supervisor's thread, in order.
            if (auto held = ports->lock()) held->networkChanged(record);
            base::spawn(executor, "net record", [clients, record, account, records]() -> base::Task<void> {
              if (records) records->seen(record);
              if (auto hub = clients.lock()) {
                // The record names the account's machines, their addresses and the control
                // server: a share gives a guest none of them.
                ClientHub::send(wire::ServerMessage::Net{record}, hub->owners());
                if (record.account.has_value() != account->has_value() && records) records->accountCameOrWent();
              }
              *account = record.account;
              co_return;
            });
          },
      // The hosted service's client; its addresses and key come only from the remembered
      // sign-in. The device connection names this PC as it is named now.
      .account = {.service = AccountService{AccountHTTP::live(
                      areas.pool, http::CurlHTTP::Settings{.environment = areas.environment})},
                  .device =
                      [identity = areas.identity] {
                        const platform::NodeIdentity now = identity->current();
                        return AccountSeam::Device{now.name, now.id};
                      }},
      .wakeBook = areas.wakeBook,
      // The power hub is thread-safe; the share keeps it for the supervisor's last record.
      .localLAN = [hub = std::move(areas.power)] { return hub->lan(); }});
}

}  // namespace varnel::kit
