#pragma once
// HubForChat: the sessions hub as chat delivery reaches it (`ChatSessions`), held weakly:
// once the node dropped the hub, its lookups find nothing.
//
// Thread safety: affine to the node actor, as the hub.

#include <memory>

#include "node/kit/publish/chat_delivery.h"

namespace varnel::kit {

class SessionHub;

class HubForChat final : public ChatSessions {
 public:
  explicit HubForChat(std::weak_ptr<SessionHub> hub) : hub_(std::move(hub)) {}
  SessionHost* host(const base::Uuid& sessionID) override;
  std::vector<base::Uuid> hostedIDs() const override;
  std::optional<std::string> sessionFolder(const base::Uuid& sessionID) const override;

 private:
  std::weak_ptr<SessionHub> hub_;
};

}  // namespace varnel::kit
