// The rows of the chat messages: older pages ("chat.older"), a sub-agent's chat
// ("agent.focus") and the search in a session's chat ("chat.search", run on the pool).
#include "base/async/blocking_pool.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/publish/chat_delivery.h"
#include "node/wire/session/wire_chat_search.h"

namespace varnel::kit {

using wire::ClientMessage;
using wire::ServerMessage;

namespace {

void rowOlderChat(DispatchAreas& areas, const ClientMessage& message,
                  const std::shared_ptr<ClientConnection>& client) {
  const auto* older = message.as<ClientMessage::OlderChat>();
  ServerMessage::OlderChat answer{.session = older->session, .before = older->before};
  SessionHost* host = areas.session(older->session);
  const std::optional<std::int64_t> page = client->chatPage();
  std::optional<ChatWindow> window = host ? client->chatWindow(older->session) : std::nullopt;
  if (host && page && window)
    if (auto found = host->chat().older(*window, older->before, older->limit, *page)) {
      client->recordChat(older->session, std::move(found->window));
      answer.segments = std::move(found->segments);
      answer.hasMore = found->more;
    }
  client->send(ServerMessage{std::move(answer)});
}

void rowFocusAgent(DispatchAreas& areas, const ClientMessage& message,
                   const std::shared_ptr<ClientConnection>& client) {
  const auto* focus = message.as<ClientMessage::FocusAgent>();
  areas.chat.focusAgent(client, focus->session, focus->agent, focus->toolUseID);
}

base::Task<void> rowSearchChat(DispatchAreas& areas, const ClientMessage& message,
                               std::shared_ptr<ClientConnection> client) {
  const auto* search = message.as<ClientMessage::SearchChat>();
  std::vector<wire::WireSegment> segments;
  bool partial = false;
  if (SessionHost* host = areas.session(search->session)) {
    // The search sees the chat as it is now, and so do its viewers.
    areas.chat.deliverChat(search->session, nullptr);
    segments = host->chat().segments();
    partial = host->core().chat().skippedBytes() > 0 || host->core().chat().trimmedItems() > 0;
  }
  auto searching = base::offThread(
      base::PoolLane::of(client->id()),
      [segments = std::move(segments), query = search->query, ids = search->ids,
       result = wire::WireChatSearchResult{.request = search->request,
                                           .session = search->session,
                                           .partial = partial},
       client]() mutable {
        result.segments = wire::WireChatFind::search(segments, query, ids);
        client->send(ServerMessage::ChatSearch{std::move(result)});
      });
  co_await searching;
}

}  // namespace

void addChatRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::OlderChat>].now = rowOlderChat;
  rows[dispatchRow<ClientMessage::FocusAgent>].now = rowFocusAgent;
  rows[dispatchRow<ClientMessage::SearchChat>].awaited = rowSearchChat;
}

}  // namespace varnel::kit
