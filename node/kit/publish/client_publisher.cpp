#include "node/kit/publish/client_publisher.h"

#include "node/kit/client/screen_hub.h"
#include "node/kit/node/node.h"
#include "node/kit/publish/node_state.h"
#include "node/kit/publish/session_detail.h"
#include "node/wire/node/wire_feature.h"

namespace varnel::kit {

wire::WireState Node::makeState() {
  wire::WireState state = ownerState(identity_.current(), *sessions_);
  addBooks(state);
  // ---- memos: the session list's counts ----
  for (auto& workspace : state.workspaces)
    for (auto& session : workspace.sessions) session.memos = memos_->counts().count(session.id);
  return state;
}

namespace {

base::Date publishDate(const base::Clock& clock) {
  return base::Date::fromSecondsSince1970(
      std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count());
}

}  // namespace

void ClientPublisher::publish(const PublishMarks& marks) {
  const auto began = node_.clock().steadyNow();
  if (marks.state) sendState();
  for (const base::Uuid& sessionID : marks.details) sendDetail(sessionID);
  node_.noteWork([] { return std::string("화면에 보내기"); }, began);
}

void ClientPublisher::sendState() {
  wire::WireState state = node_.makeState();
  if (sentState_ && *sentState_ == state) return;
  ScreenHub::send(wire::ServerMessage::State{state}, node_.screens().owners());
  sentState_ = std::move(state);
}

void ClientPublisher::sendDetail(const base::Uuid& sessionID) {
  SessionHost* host = node_.session(sessionID);
  if (!host) {
    sentDetails_.erase(sessionID);
    return;
  }
  const ScreenHub::Clients viewers = node_.screens().viewers(sessionID);
  if (viewers.empty()) return;
  wire::WireSessionDetail detail = makeDetail(*host, publishDate(node_.clock()));
  const auto sent = sentDetails_.find(sessionID);
  if (sent != sentDetails_.end() && sent->second == detail) return;
  deliverDetail(detail, viewers);
  sentDetails_[sessionID] = std::move(detail);
}

void deliverDetail(const wire::WireSessionDetail& detail, const ScreenHub::Clients& clients) {
  ScreenHub::Clients knowing, legacy;
  for (const auto& client : clients)
    (client->knows(wire::WireFeature::turnActivityBackground) ? knowing : legacy).push_back(client);
  if (!knowing.empty()) ScreenHub::send(wire::ServerMessage::Session{detail}, knowing);
  if (!legacy.empty())
    ScreenHub::send(wire::ServerMessage::Session{wire::legacyDetail(detail)}, legacy);
}

}  // namespace varnel::kit
