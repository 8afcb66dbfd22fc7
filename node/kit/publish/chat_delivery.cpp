#include "node/kit/publish/chat_delivery.h"

#include <chrono>
#include <variant>

#include "base/async/blocking_pool.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "node/core/terminal/prompt_input.h"
#include "node/kit/controls/session_controls.h"
#include "node/kit/publish/chat_tail.h"
#include "node/kit/publish/hub_for_chat.h"

namespace varnel::kit {

using wire::ServerMessage;

std::shared_ptr<ChatDelivery> ChatDelivery::create(Services services) {
  return std::shared_ptr<ChatDelivery>(new ChatDelivery(std::move(services)));
}

std::shared_ptr<ChatDelivery> ChatDelivery::create(
    base::Executor& executor, std::weak_ptr<SessionHub> sessions, ClientHub& clients,
    PublishSchedule& marks, const SessionControls& controls, base::Clock& clock,
    std::function<std::vector<wire::WireSegment>(SessionHost&)> updateNote,
    std::function<ChatNames(const base::Uuid&)> senders) {
  return create(Services{
      .executor = executor,
      .sessions = std::make_shared<HubForChat>(std::move(sessions)),
      .clients = clients,
      .marks = marks,
      .controls = controls,
      .updateNote = std::move(updateNote),
      .now = [&clock] {
        return clock.wallDate();
      },
      .senders = std::move(senders)});
}

std::vector<wire::WireSegment> ChatDelivery::tailSegments(
    SessionHost& host, const std::optional<std::string>& cwd,
    const std::vector<std::optional<std::string>>& queuedSenders) {
  return chatTail(host, services_.updateNote(host), cwd, services_.now(), services_.controls, queuedSenders);
}

std::optional<ChatStream::Update> ChatDelivery::updateChat(const base::Uuid& sessionID) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host) return std::nullopt;
  // A failed input the user has since cleared from the agent's input box is given up.
  host->input().forgetFailedSends(core::PromptInput::text(host->terminalScreen()));
  const std::optional<std::string> cwd = services_.sessions->sessionFolder(sessionID);
  const ChatNames names = services_.senders ? services_.senders(sessionID) : ChatNames{};
  std::vector<wire::WireSegment> tail = tailSegments(*host, cwd, names.queued);
  return host->chat().rebuild(host->core().chat(), cwd, names.items, std::move(tail));
}

void ChatDelivery::refreshLiveReplies(const std::set<base::Uuid>& sessionIDs) {
  for (const base::Uuid& sessionID : sessionIDs) {
    SessionHost* host = services_.sessions->host(sessionID);
    if (!host) continue;
    const core::SessionState& state = host->core().state();
    // A working turn may be writing a reply; after it, a live segment still shown must go.
    bool refresh = std::holds_alternative<core::SessionState::Phase::Working>(state.phase.value) &&
                   state.pendingPermissions == 0;
    const auto& segments = host->chat().segments();
    for (std::size_t i = host->chat().tailStart(); !refresh && i < segments.size(); ++i)
      refresh = segments[i].live == true;
    if (refresh) services_.marks.markChat(sessionID);
  }
}

void ChatDelivery::dropIdleChats(const std::set<base::Uuid>& focused, base::Date now) {
  std::erase_if(unviewedSince_, [&](const auto& entry) {
    return focused.contains(entry.first) || !services_.sessions->host(entry.first);
  });
  for (const base::Uuid& sessionID : services_.sessions->hostedIDs()) {
    if (focused.contains(sessionID)) continue;
    const base::Date since = unviewedSince_.try_emplace(sessionID, now).first->second;
    if (now.secondsSince(since) < kIdleChatSeconds) continue;
    SessionHost* host = services_.sessions->host(sessionID);
    if (!host) continue;
    if (host->chat().segments().empty() && host->chat().body().segments().empty()) continue;
    host->dropChatCaches();
    for (const auto& [clientID, client] : services_.clients.all()) client->forgetChat(sessionID);
  }
}

void ChatDelivery::catchUpChat(const base::Uuid& sessionID, const ChatStream::Update& update,
                       const ClientConnection* except) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host) return;
  ClientHub::Clients recipients = services_.clients.viewers(sessionID);
  for (auto& guest : services_.clients.guestViewers(sessionID)) recipients.push_back(std::move(guest));
  // Viewers at the same version and page get the same delta: one encoding for them.
  std::vector<std::pair<wire::ChatDelta, ClientBroadcast>> sent;
  for (const auto& client : recipients) {
    if (client.get() == except) continue;
    ChatStream::Answer answer =
        host->chat().catchUp(client->takeChatWindow(sessionID), update, client->chatPage());
    client->recordChat(sessionID, std::move(answer.window));
    if (!answer.delta) continue;
    auto same = std::find_if(sent.begin(), sent.end(),
                             [&](const auto& entry) { return entry.first == *answer.delta; });
    if (same == sent.end()) {
      ServerMessage message = ServerMessage::Chat{.session = sessionID, .delta = *answer.delta};
      sent.emplace_back(std::move(*answer.delta), ClientBroadcast(std::move(message)));
      same = sent.end() - 1;
    }
    same->second.sendTo(*client);
  }
}

void ChatDelivery::deliverChat(const base::Uuid& sessionID, const ClientConnection* except) {
  if (auto update = updateChat(sessionID)) catchUpChat(sessionID, *update, except);
}

// ---- sub-agent chats ----

namespace {

constexpr std::chrono::milliseconds kAgentPoll{500};

base::Task<void> watchAgent(std::weak_ptr<ChatDelivery> weak, base::Uuid key,
                            std::weak_ptr<ClientConnection> weakClient) {
  while (true) {
    std::optional<AgentPoll::Ask> ask;
    {
      auto desk = weak.lock();
      auto client = weakClient.lock();
      if (!desk || !client) co_return;
      ask = desk->askAgent(key, *client);
    }
    if (ask) {
      auto reading = base::offThread([ask = std::move(*ask)] { return AgentPoll::read(ask); });
      AgentPoll::Found found = co_await reading;
      auto desk = weak.lock();
      auto client = weakClient.lock();
      if (!desk || !client) co_return;
      desk->pollAgent(key, *client, std::move(found));
    }
    if (co_await base::sleepFor(kAgentPoll) == base::SleepEnd::Cancelled) co_return;
  }
}

}  // namespace

void ChatDelivery::focusAgent(const std::shared_ptr<ClientConnection>& client, const base::Uuid& session,
                      std::optional<std::string> agent, std::optional<std::string> toolUseID) {
  ClientState* state = services_.clients.state(client->id());
  if (!state) return;
  state->setAgentWatch(nullptr);
  if (!agent && !toolUseID) return;
  if (!services_.sessions->host(session)) return;
  auto watch = std::make_shared<AgentWatch>(session, std::move(agent), std::move(toolUseID));
  watch->task = base::spawn(services_.executor, watchAgent, weak_from_this(), watch->key, client);
  state->setAgentWatch(std::move(watch));
}

namespace {

std::shared_ptr<AgentWatch> currentWatch(ClientHub& clients, const ClientConnection& client,
                                         const base::Uuid& key) {
  ClientState* state = clients.state(client.id());
  if (!state || !state->agentWatch() || state->agentWatch()->key != key) return nullptr;
  return state->agentWatch();
}

}  // namespace

std::optional<AgentPoll::Ask> ChatDelivery::askAgent(const base::Uuid& key, const ClientConnection& client) {
  std::shared_ptr<AgentWatch> watch = currentWatch(services_.clients, client, key);
  if (!watch) return std::nullopt;
  SessionHost* host = services_.sessions->host(watch->session);
  if (!host) return std::nullopt;
  AgentPoll::Ask ask{.feed = watch->feed,
                     .toolUseID = watch->toolUseID,
                     .agentID = watch->agentID,
                     .mainTranscript = host->core().transcriptPath(),
                     .followed = watch->path};
  if (!ask.agentID && ask.toolUseID)
    if (const core::AgentNode* node = host->core().agents().agentForToolUseID(*ask.toolUseID))
      ask.agentID = node->id;
  ask.lookUp = !ask.agentID && ask.toolUseID && ask.mainTranscript;
  if (!ask.agentID && !ask.lookUp) return std::nullopt;
  if (ask.agentID)
    for (const auto& row : host->core().agents().rows())
      if (row.node.id == *ask.agentID && row.node.transcriptPath)
        ask.knownPath = row.node.transcriptPath;
  // Sessions inside WSL would convert the path for this side; the node hosts none.
  return ask;
}

void ChatDelivery::pollAgent(const base::Uuid& key, ClientConnection& client, AgentPoll::Found found) {
  std::shared_ptr<AgentWatch> watch = currentWatch(services_.clients, client, key);
  if (!watch) return;
  watch->agentID = found.agentID;
  if (!found.agentID || !found.path) return;
  if (found.path != watch->path) {
    watch->path = found.path;
    watch->sent = false;
    watch->stream.restart();
  }
  const std::optional<core::ChatLog>& log = found.polled ? found.polled : found.followed;
  if (!log) return;
  std::optional<ChatStream::Update> update =
      watch->stream.rebuild(*log, services_.sessions->sessionFolder(watch->session), {}, {});
  std::optional<wire::ChatDelta> delta;
  if (!watch->sent) {
    const auto& segments = watch->stream.segments();
    delta = wire::ChatDelta{.from = 0, .segments = segments,
                            .total = static_cast<std::int64_t>(segments.size())};
    watch->sent = true;
  } else if (update) {
    delta = watch->stream.change(*update);
  }
  if (!delta) return;
  client.send(ServerMessage::AgentChat{
      .session = watch->session, .agent = *watch->agentID, .delta = std::move(*delta)});
}

}  // namespace varnel::kit
