#include "node/kit/dispatch/session_links.h"

#include <vector>

#include "node/kit/books/books_desk.h"
#include "node/kit/books/node_book_keeping.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/hooks/hook_desk.h"
#include "node/kit/publish/chat_delivery.h"
#include "node/kit/publish/sender_desk.h"
#include "node/kit/settings/catalog_refresh.h"
#include "node/kit/shares/share_audit.h"
#include "node/kit/shares/share_desk.h"

namespace varnel::kit {

std::shared_ptr<SessionHubAsks> hubAsks(std::shared_ptr<const AreaLinks> links,
                                        std::weak_ptr<NodeBookKeeping> keeping,
                                        std::shared_ptr<NodeWork> node) {
  return std::make_shared<HubAsksForNode>(std::move(links), std::move(keeping),
                                          [node = std::move(node)] { return node->port(); });
}

std::shared_ptr<SessionHubEvents> hubEvents(std::shared_ptr<const AreaLinks> links, base::Executor& executor,
                                            std::shared_ptr<NodeWork> node) {
  return std::make_shared<HubEventsForNode>(std::move(links), executor,
                                            [node = std::move(node)] { node->ensureTicking(); });
}

void AroundForControls::reply(const base::Uuid& client, wire::ServerMessage message) {
  auto clients = links_->clients.lock();
  if (!clients) return;
  if (auto connection = clients->client(client)) connection->send(std::move(message));
}

std::optional<base::Date> AroundForControls::turnStartedAt(const base::Uuid& session) {
  auto hooks = links_->hooks.lock();
  return hooks ? hooks->turnStartedAt(session) : std::nullopt;
}

std::string AroundForControls::title(core::SessionSwitches::Kind kind, const std::string& value) {
  auto books = links_->books.lock();
  return CatalogRefresh::title(kind, value, books ? books->modelCatalog() : std::vector<core::ModelOption>{});
}

void AroundForControls::sent(const std::string& text, const base::Uuid& session,
                             const std::optional<InputSender>& sender) {
  if (sender) log_.info(ShareAudit::line(ShareAudit::GuestSend{.session = session, .account = sender->account}));
  if (auto desk = links_->senders.lock())
    desk->noteSent(text, session, sender ? std::optional(sender->name) : std::nullopt);
}

std::function<bool(const base::Uuid&)> sharedSessions(std::shared_ptr<const AreaLinks> links) {
  return [links = std::move(links)](const base::Uuid& id) {
    auto shares = links->shares.lock();
    return shares && !shares->entries(id).empty();
  };
}

std::function<void(const base::Uuid&)> chatUpdates(std::weak_ptr<ChatDelivery> chat) {
  // What the update brings goes to the viewers at once: kept back, the scheduled publish
  // would find nothing new, and they would keep the older chat until the next change.
  return [chat = std::move(chat)](const base::Uuid& id) {
    if (auto delivery = chat.lock()) delivery->deliverChat(id, nullptr);
  };
}

}  // namespace varnel::kit
