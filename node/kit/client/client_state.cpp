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
  for (const auto& [handle, run] : runs)
    if (run) run->stop();
  auto actions = std::move(subscriptions_);
  subscriptions_.clear();
  for (auto& action : actions)
    if (action) action();
  setAgentWatch(nullptr);
}

void ClientState::setAgentWatch(std::shared_ptr<AgentWatch> watch) {
  if (agentWatch_) agentWatch_->task.cancel();
  agentWatch_ = std::move(watch);
}

}  // namespace varnel::kit
