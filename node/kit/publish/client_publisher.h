#pragma once
// ClientPublisher: the clients' side of the node's coalesced publish. Each publish sends,
// per audience and only when it differs from what that audience last received, the node
// state to the owners and each changed session's chat to its viewers, every viewer caught up
// within its own window. (Session details join with the detail builders; guests with the
// share book.)
//
//   marks.setPublisher(std::make_shared<ClientPublisher>(node));
//   node.markState();    // 0.1 s later: "state" to every owner, if it changed
//
// Thread safety: affine to the node actor (the schedule calls it there).

#include <optional>

#include "node/kit/session/publish_schedule.h"
#include "node/wire/node/wire_state.h"

namespace varnel::kit {

class Node;

class ClientPublisher final : public Publisher {
 public:
  // `node` owns the schedule that owns this publisher, so it outlives it.
  explicit ClientPublisher(Node& node) : node_(node) {}
  void publish(const PublishMarks& marks) override;

 private:
  void sendState();

  Node& node_;
  // The last state sent to owners.
  std::optional<wire::WireState> sentState_;
};

}  // namespace varnel::kit
