/*
 * Ends a client's work in close(), detaching most holders as it goes so that a repeated call finds
 * them empty.
 */
#include "node/kit/client/client_state.h"

namespace varnel::kit {

void ClientState::noteSubscribed(std::function<void()> unsubscribe) {
  if (subscribed_) return;
  subscribed_ = true;
  subscriptions_.push_back(std::move(unsubscribe));
}

void ClientState::close() {
  if (auto search = std::move(historySearch)) search->stop();
  historySearch.reset();
  polishRequest.reset();
  if (externalWatch) externalWatch->cancel();
  externalWatch.reset();
  // Runs are stopped but left in the map, unlike the copies, since each stays until its end was
  // sent.
  for (const auto& [handle, run] : runs)
    if (run) run->stop();
  stopCopies();
  auto actions = std::move(subscriptions_);
  subscriptions_.clear();
  for (auto& action : actions)
    if (action) action();
  setAgentWatch(nullptr);
}

void ClientState::stopCopies() {
  // Moved out first, so a stop() that reaches back into `copies` cannot disturb the loop.
  auto stopping = std::move(copies);
  copies.clear();
  for (const auto& [id, copy] : stopping)
    if (copy) copy->stop();
}

void ClientState::setAgentWatch(std::shared_ptr<AgentWatch> watch) {
  if (agentWatch_) agentWatch_->task.cancel();
  agentWatch_ = std::move(watch);
}

}  // namespace varnel::kit
