// The received shares' desk over the node's areas.
#include <memory>
#include <utility>

#include "node/kit/client/client_hub.h"
#include "node/kit/received/received_desk.h"

namespace varnel::kit {

std::shared_ptr<ReceivedDesk> ReceivedDesk::create(Areas areas) {
  return create(Services{.executor = areas.executor,
                         .clock = areas.clock,
                         .log = areas.log,
                         .net = through(areas.net),
                         .muted = std::move(areas.muted),
                         .watched = [hub = std::move(areas.clients)] {
                           auto clients = hub.lock();
                           return clients && !clients->direct().empty();
                         },
                         .publish = std::move(areas.publish)});
}

}  // namespace varnel::kit
