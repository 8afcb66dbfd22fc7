// The node's publishing: changes are recorded in the hub's pending record and sent together
// at most 0.1 s later, each audience getting only what differs from what it last received.
#include <chrono>

#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "node/kit/client/screen_hub.h"
#include "node/kit/node/node.h"
#include "node/kit/publish/node_state.h"
#include "node/kit/publish/publish_record.h"

namespace varnel::kit {

namespace {

base::Task<void> publishAfterDelay(std::weak_ptr<Node> weak, base::Uuid token) {
  // A cancelled sleep still falls through to the token check.
  auto delay = base::sleepFor(std::chrono::duration_cast<base::Clock::Duration>(
      std::chrono::duration<double>(kPublishDelay)));
  co_await delay;
  auto node = weak.lock();
  if (!node || node->screens().pending.timer != token) co_return;
  node->publishNow();
}

}  // namespace

wire::WireState Node::makeState() { return ownerState(identity_.current()); }

void Node::markState() {
  screens_->pending.state = true;
  schedulePublish();
}

void Node::schedulePublish() {
  if (screens_->pending.timer) return;
  const base::Uuid token = base::Uuid::random();
  screens_->pending.timer = token;
  base::spawn(*executor_, publishAfterDelay(weak_from_this(), token));
}

void Node::publishNow() {
  const auto began = clock_.steadyNow();
  ScreenHub::Pending taken = std::move(screens_->pending);
  screens_->pending = {};
  if (taken.state) {
    wire::WireState state = makeState();
    if (!published_->sentState || *published_->sentState != state) {
      ScreenHub::send(wire::ServerMessage::State{state}, screens_->owners());
      published_->sentState = std::move(state);
    }
  }
  if (lagWatch_) lagWatch_->noteWork([] { return std::string("화면에 보내기"); }, began);
}

}  // namespace varnel::kit
