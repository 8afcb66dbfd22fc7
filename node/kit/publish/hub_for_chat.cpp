/*
 * Forwards each lookup to the hub if it still exists.
 */
#include "node/kit/publish/hub_for_chat.h"

#include "node/kit/session/session_hub.h"

namespace varnel::kit {

// ---- the hub as the chat reaches it ----

SessionHost* HubForChat::host(const base::Uuid& sessionID) {
  auto hub = hub_.lock();
  // The lock ends on return, so the raw pointer keeps neither the hub nor the host alive; use it
  // at once and do not store it.
  return hub ? hub->host(sessionID) : nullptr;
}

std::vector<base::Uuid> HubForChat::hostedIDs() const {
  auto hub = hub_.lock();
  return hub ? hub->hostedIDs() : std::vector<base::Uuid>{};
}

std::optional<std::string> HubForChat::sessionFolder(const base::Uuid& sessionID) const {
  auto hub = hub_.lock();
  return hub ? hub->sessionFolder(sessionID) : std::nullopt;
}

}  // namespace varnel::kit
