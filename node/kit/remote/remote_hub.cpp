#include "node/kit/remote/remote_hub.h"

#include <algorithm>

namespace varnel::kit {

using base::WireJSON;

wire::WirePermission RemoteApproval::permission() const {
  wire::WirePermission card;
  card.id = id;
  card.toolName = std::string(wire::WirePermission::remoteSessionKind);
  card.kind = std::string(wire::WirePermission::remoteSessionKind);
  card.displayName = "다른 PC 세션";
  card.title = request.machineName + "에 새 세션을 열까요?";
  WireJSON input = WireJSON::object();
  input.set("machine", WireJSON::string(request.machineName));
  input.set("folder", WireJSON::string(request.folder));
  input.set("task", WireJSON::string(request.task));
  card.input = std::move(input);
  card.answerableQuestion = false;
  card.detail = "폴더 " + request.folder + "\n할 일 " + request.task;
  card.remote = request;
  return card;
}

std::vector<wire::WirePermission> RemoteHub::approvalCards(const base::Uuid& caller) const {
  std::vector<const RemoteApproval*> waiting;
  for (const auto& [id, approval] : approvals)
    if (approval->caller == caller && !approval->decision) waiting.push_back(approval.get());
  std::sort(waiting.begin(), waiting.end(), [](const RemoteApproval* a, const RemoteApproval* b) {
    return a->id.text() < b->id.text();
  });
  std::vector<wire::WirePermission> cards;
  for (const RemoteApproval* approval : waiting) cards.push_back(approval->permission());
  return cards;
}

std::vector<std::shared_ptr<RemoteChild>> RemoteHub::openChildren(const base::Uuid& caller) const {
  std::vector<std::shared_ptr<RemoteChild>> out;
  for (const auto& [id, child] : children)
    if (child->caller == caller && child->isOpen()) out.push_back(child);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a->startedAt < b->startedAt;
  });
  return out;
}

void RemoteHub::closeLinks() {
  for (const auto& [id, child] : children)
    if (child->link) child->link->close();
  for (const auto& [id, call] : runCalls)
    if (call->link) call->link->close();
  for (const auto& [id, call] : copyCalls)
    if (call->link) call->link->close();
}

}  // namespace varnel::kit
