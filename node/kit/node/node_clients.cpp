// The node's side of its clients: connecting and disconnecting, the dispatch of client
// messages through the rows' table (dispatch/), authentication with the hello, focus and
// presence.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/async/blocking.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/client/guest_policy.h"
#include "node/kit/client/hello_features.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/node/node.h"
#include "node/kit/publish/chat_delivery.h"
#include "node/kit/publish/client_publisher.h"
#include "node/kit/publish/session_detail.h"
#include "node/kit/publish/wire_builders.h"
#include "node/kit/settings/books_desk.h"
#include "node/wire/vocabulary/connection_texts.h"
#include "node/wire/message/client_message.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

using wire::ClientMessage;
using wire::ServerMessage;

namespace {

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

bool recordsWork(const ClientMessage& message) {
  return !message.is<ClientMessage::SetNodeSettings>() && !message.is<ClientMessage::RunSetup>() &&
         !message.is<ClientMessage::ResumeExternal>();
}

}  // namespace

base::Task<void> Node::connect(std::shared_ptr<ClientConnection> client) {
  co_await executor();
  clients_->connect(std::move(client));
}

base::Task<void> Node::disconnect(std::shared_ptr<ClientConnection> client) {
  co_await executor();
  auto removed = clients_->remove(client->id());
  if (removed && removed->state) removed->state->close();
  terminals_.release(client->id());
  // The node follows no remote sessions and keeps no shares: a focus is only this client's.
}

void Node::closeDeadClients() {
  constexpr double kUnauthenticatedLimit = 10.0;
  constexpr int kSilenceLimit = 90;
  const auto now = clock_.steadyNow();
  auto secondsSince = [&](base::Clock::SteadyTime then) {
    return std::chrono::duration<double>(now - then).count();
  };
  for (const auto& [id, client] : clients_->all()) {
    if (!client->isAuthenticated()) {
      if (secondsSince(client->connectedAt()) > kUnauthenticatedLimit) {
        log_.info("인증하지 않은 화면 연결을 닫아요");
        client->socket().close();
      }
    } else if (client->pings() && secondsSince(client->receivedAt()) > kSilenceLimit) {
      log_.info(std::to_string(kSilenceLimit) + "초 동안 아무것도 오지 않은 화면 연결을 닫아요");
      client->socket().close();
    }
  }
}

bool Node::receiveQuickly(const ClientMessage& message, ClientConnection& client) {
  if (message.is<ClientMessage::Ping>()) {
    client.notePing();
    client.send(ServerMessage::Pong{});
    return true;
  }
  // Terminal traffic of a client that may type goes straight to the terminal registry.
  if (!client.isAuthenticated() || client.guest()) return false;
  if (const auto* input = message.as<ClientMessage::TerminalInput>()) {
    const auto now = base::Date::fromSecondsSince1970(
        std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count());
    return terminals_.input(input->session, input->data, now);
  }
  if (const auto* resize = message.as<ClientMessage::TerminalResize>()) {
    return terminals_.resize(resize->session, client.id(), static_cast<int>(resize->cols),
                             static_cast<int>(resize->rows), resize->visible);
  }
  if (const auto* attach = message.as<ClientMessage::TerminalAttach>())
    return attachTerminal(terminals_, attach->session, client);
  if (const auto* detach = message.as<ClientMessage::TerminalDetach>())
    return terminals_.detach(detach->session, client.id());
  // The two listings (files, ports) have no service on this node: they go to the actor.
  return false;
}

base::Task<void> Node::receive(ClientMessage message, std::shared_ptr<ClientConnection> client) {
  co_await executor();
  static const auto rows = dispatchRows();
  const auto began = clock_.steadyNow();
  if (const auto* auth = message.as<ClientMessage::Auth>()) {
    authenticate(client, auth->token);
  } else if (message.is<ClientMessage::Ping>()) {
    client->notePing();
    client->send(ServerMessage::Pong{});
  } else if (!client->isAuthenticated()) {
    client->send(ServerMessage::Unauthorized{std::string(wire::ConnectionText::authFirst)});
  } else if (client->guest() &&
             // The node keeps no shares: a guest holds no role on any session.
             !GuestPolicy::allows(message, [](const base::Uuid&) {
               return std::optional<wire::WireShareRole>();
             })) {
    client->send(ServerMessage::Error{std::string(ClientText::guestRefused)});
  } else {
    const DispatchRow& row = rows[message.payload().index()];
    if (row.now) row.now(*this, message, client);
    if (row.awaited) {
      auto handled = row.awaited(*this, message, client);
      co_await handled;
    }
    // What the handler changed reaches the clients now rather than after the delay.
    publishNow();
  }
  if (recordsWork(message))
    noteWork([&message] { return "화면 " + std::string(message.type()); }, began);
}

void Node::authenticate(const std::shared_ptr<ClientConnection>& client, std::string_view token) {
  // Share guests and device-network peers would be recognised by the device network's marks,
  // which the node does not read: every client here presents a device token.
  std::optional<Pairing::Device> device = pairing_.authenticate(token);
  if (!device) {
    client->send(ServerMessage::Unauthorized{std::string(wire::ConnectionText::unknownDevice)});
    return;
  }
  client->setDevice(std::move(*device));
  const platform::NodeIdentity identity = identity_.current();
  // Roots and the terminal font come from the file service and the font catalogue once
  // they exist; an empty part is sent empty.
  wire::WireHello hello = makeHello({.nodeID = identity.id,
                                     .name = identity.name,
                                     .home = homeFolder(),
                                     .roots = {},
                                     .features = helloFeatures(),
                                     .catalog = books_->helloCatalog()});
  if (client->peer()) hello.viaPeer = true;
  if (client->onThisPC()) hello.onThisPC = true;
  client->send(ServerMessage::Hello{std::move(hello)});
  client->send(ServerMessage::State{makeState()});
  // An owner keeps the tick running (usage refreshes, notices).
  ensureTicking();
}

std::vector<std::string> Node::helloFeatures() const {
  // The node offers no screen stream and no input-source helper: their names stay hidden.
  return helloFeatureList(wire::WireFeature::Conditions{}, hiddenFeatures_);
}

void Node::focus(const std::shared_ptr<ClientConnection>& client, std::optional<base::Uuid> session,
                 std::optional<wire::WireChatHave> have, std::optional<std::int64_t> page) {
  const std::optional<base::Uuid> old = client->focus();
  // A sub-agent's chat belongs to the session it was opened in.
  if (old != session)
    if (ClientState* state = clients_->state(client->id())) state->setAgentWatch(nullptr);
  client->setFocus(session);
  if (old != session) client->setFocusedAt(clock_.steadyNow());
  if (!session) return;
  if (!page)
    client->setChatPage(std::nullopt);
  else if (*page <= 0)
    client->setChatPage(200);
  else
    client->setChatPage(std::clamp<std::int64_t>(*page, 20, 1000));
  SessionHost* host = sessions_->host(*session);
  if (!host) return;  // an outside session or an unknown id
  sessions_->quickenTranscriptWatch(*session);
  if (client->isActive() && !client->guest()) markViewed(*host);
  // The other viewers first, so that the stream is current; then this client's own window.
  chat_->deliverChat(*session, client.get());
  ChatStream::Answer answer =
      host->chat.focus(client->takeChatWindow(*session), have, client->chatPage());
  client->recordChat(*session, std::move(answer.window));
  if (answer.delta) client->send(ServerMessage::Chat{.session = *session, .delta = std::move(*answer.delta)});
  // The detail follows with the publish this focus marks (the client turned to it).
  markState();
  if (!client->guest()) memoEditor_->send(*session, {client});
}

void Node::markViewed(SessionHost& host) {
  host.core.apply(core::SessionSignal{core::SessionSignal::UserViewed{}},
                  base::Date::fromSecondsSince1970(
                      std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count()));
}

void Node::setPresence(bool active, std::optional<bool> attentive, ClientConnection& client) {
  if (attentive == true && client.attentive() != true) client.setFocusedAt(clock_.steadyNow());
  client.setActive(active);
  client.setStoredAttentive(attentive ? std::optional<bool>(*attentive && active) : std::nullopt);
  if (!active || client.guest()) return;
  const std::optional<base::Uuid> focus = client.focus();
  SessionHost* host = focus ? sessions_->host(*focus) : nullptr;
  if (!host) return;
  markViewed(*host);
  markState();
}

}  // namespace varnel::kit
