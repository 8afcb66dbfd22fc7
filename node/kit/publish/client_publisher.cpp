#include "node/kit/publish/client_publisher.h"

#include "node/kit/client/screen_hub.h"
#include "node/kit/node/node.h"
#include "node/kit/publish/node_state.h"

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
  node_.noteWork([] { return std::string("화면에 보내기"); }, began);
}

void ClientPublisher::sendState() {
  wire::WireState state = node_.makeState();
  if (sentState_ && *sentState_ == state) return;
  ScreenHub::send(wire::ServerMessage::State{state}, node_.screens().owners());
  sentState_ = std::move(state);
}

}  // namespace varnel::kit
