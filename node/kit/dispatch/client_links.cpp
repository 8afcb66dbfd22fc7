// The clients' desk's links to the areas that serve its views.
#include "node/kit/dispatch/client_links.h"

#include "node/kit/books/books_desk.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/client/client_state.h"
#include "node/kit/files/file_area.h"
#include "node/kit/fonts/terminal_font_catalog.h"
#include "node/kit/groups/session_groups_hub.h"
#include "node/kit/memo/memo_editor.h"
#include "node/kit/net/control_check.h"
#include "node/kit/net/net_supervisor.h"
#include "node/kit/ports/port_service.h"
#include "node/kit/publish/chat_delivery.h"
#include "node/kit/received/received_desk.h"
#include "node/kit/screen/screen_readiness_watch.h"
#include "node/kit/session/session_hub.h"
#include "node/wire/message/server_message.h"
#include "node/wire/state/wire_state.h"
#include "platform/instance/node_identity.h"

namespace varnel::kit {

ChatStream* SessionsForClients::chat(const base::Uuid& session) {
  auto sessions = sessions_.lock();
  SessionHost* host = sessions ? sessions->host(session) : nullptr;
  return host ? &host->chat() : nullptr;
}

void SessionsForClients::quickenTranscriptWatch(const base::Uuid& session) {
  if (auto sessions = sessions_.lock()) sessions->quickenTranscriptWatch(session);
}

void SessionsForClients::markViewed(const base::Uuid& session, base::Date now) {
  auto sessions = sessions_.lock();
  if (SessionHost* host = sessions ? sessions->host(session) : nullptr)
    host->apply(core::SessionSignal{core::SessionSignal::UserViewed{}}, now);
}

void SessionsForClients::deliverChat(const base::Uuid& session, const ClientConnection* except) {
  if (auto delivery = chat_.lock()) delivery->deliverChat(session, except);
}

void SessionsForClients::sendMemos(const base::Uuid& session,
                                   const std::shared_ptr<ClientConnection>& client) {
  if (auto editor = memoEditor_.lock()) editor->send(session, {client});
}

platform::NodeIdentity HelloForClients::identity() const {
  auto store = areas_.identity.lock();
  return store ? store->current() : platform::NodeIdentity{};
}

std::vector<wire::WireModel> HelloForClients::catalog() const {
  auto desk = areas_.books.lock();
  return desk ? desk->helloCatalog() : std::vector<wire::WireModel>{};
}

std::optional<wire::WireTerminalFont> HelloForClients::terminalFont() const {
  return areas_.fonts ? areas_.fonts->current() : std::nullopt;
}

std::vector<std::string> HelloForClients::roots() const {
  auto area = areas_.files.lock();
  return area ? area->shownRoots() : std::vector<std::string>{};
}

bool HelloForClients::screenServable() const {
  auto watch = areas_.screenReadiness.lock();
  return watch && watch->canServe();
}

void LoginForClients::addDirect(wire::WireState& state) {
  if (auto received = areas_.received.lock()) received->addTo(state);
}

wire::WireNet LoginForClients::network() const {
  auto supervisor = areas_.net.lock();
  return supervisor ? supervisor->current() : wire::WireNet::off();
}

std::optional<wire::WireControlCheck> LoginForClients::controlCheck() const {
  auto checker = areas_.controlCheck.lock();
  if (!checker) return std::nullopt;
  const wire::WireControlCheck& check = checker->state();
  if (!check.running && !check.report) return std::nullopt;
  return check;
}

void LoginForClients::subscribePorts(const std::shared_ptr<ClientConnection>& client) {
  if (auto service = areas_.ports.lock()) service->subscribe(client);
}

// The hub holds the client weakly; the client's leaving takes it off the hub.
void LoginForClients::subscribeGroups(const std::shared_ptr<ClientConnection>& client) {
  auto groupsHub = areas_.groups.lock();
  if (!groupsHub) return;
  const base::Uuid id = client->id();
  SessionGroupsHub::Send send = [weakClient = std::weak_ptr<ClientConnection>(client)](
                                    const wire::ServerMessage& message) {
    if (auto connection = weakClient.lock()) connection->send(message);
  };
  groupsHub->later("groups subscribe",
                   [id, send](SessionGroupsHub& groupsNow) { return groupsNow.subscribe(id, send); });
  auto clients = areas_.clients.lock();
  ClientState* state = clients ? clients->state(id) : nullptr;
  if (!state) return;
  state->noteSubscribed([groups = areas_.groups, id] {
    if (auto groupsNow = groups.lock())
      groupsNow->later("groups unsubscribe", [id](SessionGroupsHub& left) -> base::Task<void> {
        left.unsubscribe(id);
        co_return;
      });
  });
}

void LoginForClients::clientLeft(const base::Uuid& client) {
  if (auto area = areas_.files.lock()) area->clientLeft(client);
}

}  // namespace varnel::kit
