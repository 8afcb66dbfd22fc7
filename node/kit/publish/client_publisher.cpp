#include "node/kit/publish/client_publisher.h"

#include "node/kit/client/screen_hub.h"
#include "node/kit/node/node.h"
#include "node/kit/publish/node_state.h"
#include "node/kit/publish/session_detail.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

wire::WireState Node::makeState() {
  wire::WireState state = ownerState(identity_.current(), *sessions_);
  addBooks(state);
  // ---- memos: the session list's counts ----
  for (auto& workspace : state.workspaces)
    for (auto& session : workspace.sessions) session.memos = memos_->counts().count(session.id);
  return state;
}

void ClientPublisher::publish(const PublishMarks& marks) {
  const auto began = node_.clock().steadyNow();
  if (marks.state) sendState();
  for (const base::Uuid& session : marks.chats) {
    // A session nobody looks at keeps its stream as it is until somebody does.
    if (!node_.session(session)) continue;
    if (node_.screens().viewers(session).empty() && node_.screens().guestViewers(session).empty())
      continue;
    if (auto update = node_.updateChat(session)) node_.catchUpChat(session, *update, nullptr);
  }
  sendDetails(marks);
  node_.noteWork([] { return std::string("화면에 보내기"); }, began);
}

void ClientPublisher::sendState() {
  wire::WireState state = node_.makeState();
  if (sentState_ && *sentState_ == state) return;
  ScreenHub::send(wire::ServerMessage::State{state}, node_.screens().owners());
  sentState_ = std::move(state);
}

void deliverDetail(const wire::WireSessionDetail& detail, const ScreenHub::Clients& clients) {
  ScreenHub::Clients knowing, legacy;
  for (const auto& client : clients)
    (client->knows(wire::WireFeature::turnActivityBackground) ? knowing : legacy).push_back(client);
  if (!knowing.empty()) ScreenHub::send(wire::ServerMessage::Session{detail}, knowing);
  if (!legacy.empty())
    ScreenHub::send(wire::ServerMessage::Session{wire::legacyDetail(detail)}, legacy);
}

void ClientPublisher::sendDetails(const PublishMarks& marks) {
  // Clients gone since the last publish are forgotten.
  std::erase_if(sentDetails_, [this](const auto& entry) {
    return node_.screens().client(entry.first) == nullptr;
  });
  std::map<base::Uuid, std::optional<wire::WireSessionDetail>> built;
  for (const auto& client : node_.screens().owners()) {
    const std::optional<base::Uuid> focus = client->focus();
    if (!focus) continue;
    const auto sent = sentDetails_.find(client->id());
    const bool turned = sent == sentDetails_.end() || sent->second.id != *focus;
    if (!turned && !marks.details.contains(*focus)) continue;
    auto [slot, fresh] = built.try_emplace(*focus);
    if (fresh) slot->second = node_.makeDetail(*focus);
    if (!slot->second) continue;  // not hosted: no detail
    if (!turned && sent->second == *slot->second) continue;
    deliverDetail(*slot->second, {client});
    sentDetails_[client->id()] = *slot->second;
  }
}

}  // namespace varnel::kit
