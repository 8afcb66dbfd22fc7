#include "node/kit/publish/client_publisher.h"

#include "node/kit/client/screen_hub.h"
#include "node/kit/node/node.h"
#include "node/kit/publish/node_state.h"

namespace varnel::kit {

wire::WireState Node::makeState() { return ownerState(identity_.current(), *sessions_); }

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
  node_.noteWork([] { return std::string("화면에 보내기"); }, began);
}

void ClientPublisher::sendState() {
  wire::WireState state = node_.makeState();
  if (sentState_ && *sentState_ == state) return;
  ScreenHub::send(wire::ServerMessage::State{state}, node_.screens().owners());
  sentState_ = std::move(state);
}

}  // namespace varnel::kit
