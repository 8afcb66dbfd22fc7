// The node's side of its clients: connecting and disconnecting, the dispatch of client
// messages, authentication with the hello, a guest's rules, focus and presence.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/async/blocking.h"
#include "base/async/spawn.h"
#include "node/kit/chat/chat_stream.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/client/client_state.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/client/guest_policy.h"
#include "node/kit/client/hello_features.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/client/wire_builders.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "node/wire/state/wire_state.h"
#include "node/wire/vocabulary/connection_texts.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

using wire::ClientMessage;
using wire::ServerMessage;

namespace {

// The record a client another PC brought stands under: made anew for each login, never
// stored with the paired devices.
Pairing::Device meshDevice(const MeshPeer& peer, const base::Clock& clock) {
  return Pairing::Device{
      .id = base::Uuid::random(),
      .name = peer.name.empty() ? std::string("다른 기기") : peer.name,
      .tokenHash = {},
      .pairedAt = clock.wallDate(),
      .app = std::nullopt};
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

bool recordsWork(const ClientMessage& message) {
  return !message.is<ClientMessage::SetNodeSettings>() && !message.is<ClientMessage::RunSetup>() &&
         !message.is<ClientMessage::ResumeExternal>();
}

}  // namespace

ClientDesk::ClientDesk(Services services) : services_(std::move(services)) {}

std::shared_ptr<ClientDesk> ClientDesk::create(Services services) {
  auto desk = std::make_shared<ClientDesk>(std::move(services));
  base::Executor& executor = desk->services_.executor;
  desk->services_.pairing.addRemovedListener([weak = std::weak_ptr<ClientDesk>(desk), &executor] {
    base::spawn(executor, "revoked tokens", [weak]() -> base::Task<void> {
      if (auto clients = weak.lock()) clients->closeRevoked();
      co_return;
    });
  });
  return desk;
}

base::Task<void> ClientDesk::connect(std::shared_ptr<ClientConnection> client) {
  co_await services_.executor;
  services_.clients.connect(std::move(client));
}

base::Task<void> ClientDesk::disconnect(std::shared_ptr<ClientConnection> client) {
  co_await services_.executor;
  auto removed = services_.clients.remove(client->id());
  if (removed && removed->state) removed->state->close();
  services_.terminals.release(client->id());
  services_.login->clientLeft(client->id());
  // A guest looking at a shared session is shown to the owners as viewing it: no longer.
  if (client->guest() && client->focus()) services_.work->markState();
}

void ClientDesk::closeDeadClients() {
  constexpr double kUnauthenticatedLimit = 10.0;
  constexpr int kSilenceLimit = 90;
  const auto now = services_.clock.steadyNow();
  auto secondsSince = [&](base::Clock::SteadyTime then) {
    return std::chrono::duration<double>(now - then).count();
  };
  for (const auto& [id, client] : services_.clients.all()) {
    if (!client->isAuthenticated()) {
      if (secondsSince(client->connectedAt()) > kUnauthenticatedLimit) {
        services_.log.info("인증하지 않은 화면 연결을 닫아요");
        client->socket().close(ClientSocket::kPolicy, "login timeout");
      }
    } else if (client->pings() && secondsSince(client->receivedAt()) > kSilenceLimit) {
      services_.log.info(std::to_string(kSilenceLimit) +
                         "초 동안 아무것도 오지 않은 화면 연결을 닫아요");
      client->socket().close(ClientSocket::kPolicy, "silent");
    }
  }
}

void ClientDesk::closeRevoked() {
  for (const auto& [id, client] : services_.clients.all()) {
    // A peer holds no token of this node's: its mark, not the pairing, let it in. A guest
    // came in by its share, which the share book judges, never the pairing.
    if (client->peer() || client->guest()) continue;
    const std::optional<Pairing::Device> device = client->device();
    if (!device || services_.pairing.holds(device->id)) continue;
    client->clearDevice();
    services_.log.info("기기 토큰이 취소되어 화면 연결을 닫아요");
    client->socket().close(ClientSocket::kPolicy, "token revoked");
  }
}

bool ClientDesk::receiveQuickly(const ClientMessage& message, ClientConnection& client) {
  if (message.is<ClientMessage::Ping>()) {
    client.notePing();
    client.send(ServerMessage::Pong{});
    return true;
  }
  // Terminal traffic of a client that may type goes straight to the terminal registry.
  if (!client.isAuthenticated() || client.guest()) return false;
  if (const auto* input = message.as<ClientMessage::TerminalInput>()) {
    const auto now = services_.clock.wallDate();
    return services_.terminals.input(input->session, input->data, now);
  }
  if (const auto* resize = message.as<ClientMessage::TerminalResize>()) {
    return services_.terminals.resize(resize->session, client.id(), static_cast<int>(resize->cols),
                                      static_cast<int>(resize->rows), resize->visible);
  }
  if (const auto* attach = message.as<ClientMessage::TerminalAttach>())
    return attachTerminal(services_.terminals, attach->session, client);
  if (const auto* detach = message.as<ClientMessage::TerminalDetach>())
    return services_.terminals.detach(detach->session, client.id());
  // The two listings (files, ports) have no service on this node: they go to the actor.
  return false;
}

base::Task<void> ClientDesk::receive(ClientMessage message,
                                     std::shared_ptr<ClientConnection> client) {
  co_await services_.executor;
  const auto began = services_.clock.steadyNow();
  if (const auto* auth = message.as<ClientMessage::Auth>()) {
    authenticate(client, auth->token);
  } else if (message.is<ClientMessage::Ping>()) {
    client->notePing();
    client->send(ServerMessage::Pong{});
  } else if (!client->isAuthenticated()) {
    client->send(ServerMessage::Unauthorized{std::string(wire::ConnectionText::authFirst)});
  } else if (client->guest() &&
             !GuestPolicy::admit(message, [&](const base::Uuid& session) {
               auto guests = guests_.lock();
               return guests ? guests->role(client->guest()->account, session) : std::nullopt;
             })) {
    client->send(ServerMessage::Error{std::string(ClientText::guestRefused)});
  } else {
    auto handled = services_.work->dispatch(message, client);
    co_await handled;
    // What the handler changed reaches the clients now rather than after the delay.
    services_.work->publishNow();
  }
  if (recordsWork(message))
    services_.work->noteWork([&message] { return "화면 " + std::string(message.type()); }, began);
}

void ClientDesk::authenticate(const std::shared_ptr<ClientConnection>& client,
                              std::string_view token) {
  // A share guest is admitted by the share book alone, never by a device token.
  if (client->guest()) {
    if (auto guests = guests_.lock())
      guests->authenticateGuest(client);
    else
      client->send(ServerMessage::Unauthorized{std::string(wire::ConnectionText::unknownDevice)});
    return;
  }
  // A client another PC brought with this run's mesh mark is authenticated by that mark,
  // whatever token it sends (a relayed client sends none); every other one by its token.
  std::optional<Pairing::Device> device =
      client->peer() ? std::optional<Pairing::Device>(meshDevice(*client->peer(), services_.clock))
                     : services_.pairing.authenticate(token);
  if (!device) {
    client->send(ServerMessage::Unauthorized{std::string(wire::ConnectionText::unknownDevice)});
    return;
  }
  client->setDevice(std::move(*device));
  // Logged in: full-size messages, no login deadline.
  client->socket().admit();
  const ClientHelloFacts& facts = *services_.hello;
  const platform::NodeIdentity identity = facts.identity();
  const std::string home = homeFolder();
  wire::WireHello hello = makeHello({.nodeID = identity.id,
                                     .name = identity.name,
                                     .home = home,
                                     .roots = shownRoots(home, facts.roots()),
                                     .features = helloFeatures(),
                                     .catalog = facts.catalog()});
  if (client->peer()) hello.viaPeer = true;
  if (client->onThisPC()) hello.onThisPC = true;
  hello.terminalFont = facts.terminalFont();
  client->send(ServerMessage::Hello{std::move(hello)});
  ClientLogin& login = *services_.login;
  wire::WireState state = services_.work->state();
  if (!client->peer() && !client->guest()) login.addDirect(state);
  client->send(ServerMessage::State{std::move(state)});
  if (!client->guest())
    if (auto check = login.controlCheck()) client->send(ServerMessage::ControlCheck{*check});
  client->send(ServerMessage::Net{login.network()});
  if (!client->peer() && !client->guest()) login.subscribePorts(client);
  if (!client->guest()) login.subscribeGroups(client);
  // An owner keeps the tick running (usage refreshes, notices).
  services_.work->ensureTicking();
}

std::vector<std::string> ClientDesk::shownRoots(const std::string& home,
                                                const std::vector<std::string>& configured) {
  std::vector<std::string> roots;
  std::set<std::string> seen;
  const auto add = [&](const std::string& folder) {
    if (folder.empty()) return;
    std::error_code failed;
    std::filesystem::path real = std::filesystem::weakly_canonical(folder, failed);
    std::string shown = failed ? folder : real.string();
    // A folder given with a trailing slash is the same folder.
    while (shown.size() > 1 && shown.ends_with('/')) shown.pop_back();
    if (seen.insert(shown).second) roots.push_back(std::move(shown));
  };
  add(home);
  for (const std::string& folder : configured) add(folder);
  return roots;
}

std::vector<std::string> ClientDesk::helloFeatures() const {
  // The input-source helper has no place in the node: its name stays hidden, whatever the
  // conditions say.
  const wire::WireFeature::Conditions conditions{
      .screenServable = services_.hello->screenServable()};
  return helloFeatureList(conditions, services_.hiddenFeatures);
}

void ClientDesk::focus(const std::shared_ptr<ClientConnection>& client,
                       std::optional<base::Uuid> session, std::optional<wire::WireChatHave> have,
                       std::optional<std::int64_t> page) {
  const std::optional<base::Uuid> old = client->focus();
  // A sub-agent's chat belongs to the session it was opened in.
  if (old != session)
    if (ClientState* state = services_.clients.state(client->id())) state->setAgentWatch(nullptr);
  client->setFocus(session);
  if (old != session) client->setFocusedAt(services_.clock.steadyNow());
  if (!session) return;
  if (!page)
    client->setChatPage(std::nullopt);
  else if (*page <= 0)
    client->setChatPage(200);
  else
    client->setChatPage(std::clamp<std::int64_t>(*page, 20, 1000));
  ClientSessions& sessions = *services_.sessions;
  ChatStream* chat = sessions.chat(*session);
  if (!chat) return;  // an outside session or an unknown id
  sessions.quickenTranscriptWatch(*session);
  if (client->isActive() && !client->guest()) markViewed(*session);
  // The other viewers first, so that the stream is current; then this client's own window.
  sessions.deliverChat(*session, client.get());
  ChatStream::Answer answer = chat->focus(client->takeChatWindow(*session), have, client->chatPage());
  client->recordChat(*session, std::move(answer.window));
  if (answer.delta)
    client->send(ServerMessage::Chat{.session = *session, .delta = std::move(*answer.delta)});
  // The detail follows with the publish this focus marks (the client turned to it).
  services_.work->markState();
  if (!client->guest()) sessions.sendMemos(*session, client);
}

void ClientDesk::markViewed(const base::Uuid& session) {
  services_.sessions->markViewed(
      session, services_.clock.wallDate());
}

void ClientDesk::setPresence(bool active, std::optional<bool> attentive, ClientConnection& client) {
  if (attentive == true && client.attentive() != true)
    client.setFocusedAt(services_.clock.steadyNow());
  client.setActive(active);
  client.setStoredAttentive(attentive ? std::optional<bool>(*attentive && active) : std::nullopt);
  if (!active || client.guest()) return;
  const std::optional<base::Uuid> focus = client.focus();
  if (!focus || !services_.sessions->chat(*focus)) return;
  markViewed(*focus);
  services_.work->markState();
}

}  // namespace varnel::kit

namespace varnel::kit {

// The client follows the terminal's output (the replay, then live frames); a client that
// may type also makes the program repaint, so it sees a whole screen. False when the
// terminal is not listed.
bool attachTerminal(TerminalRegistry& terminals, const base::Uuid& terminal,
                    const ClientConnection& client) {
  if (!terminals.attach(terminal, client.id(), client.socket().webSocket())) return false;
  if (client.guest()) return true;
  if (auto entry = terminals.lookup(terminal); entry && entry->terminal) entry->terminal->nudge();
  return true;
}

void ClientDesk::closeAll() {
  for (const auto& [id, client] : services_.clients.all())
    if (ClientState* state = services_.clients.state(id)) state->close();
  for (const auto& [id, client] : services_.clients.all())
    client->socket().close(ClientSocket::kGoingAway, "node stopping");
}

}  // namespace varnel::kit
