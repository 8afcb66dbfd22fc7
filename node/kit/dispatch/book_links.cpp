/*
 * Ties the books, push decision, network records and hook desk together with callbacks that look
 * up their areas when called, so an area that is gone drops a step or gives an empty answer. A
 * changed push setting, through the reach, and a changed remembered sign-in, through the records,
 * end in the same baseline restart.
 */
#include "node/kit/dispatch/book_links.h"

#include <utility>

#include "node/kit/client/client_hub.h"
#include "node/kit/controls/controls_for_hooks.h"
#include "node/kit/dispatch/area_links.h"
#include "node/kit/groups/session_groups_hub.h"
#include "node/kit/hooks/hub_for_hooks.h"
#include "node/kit/prompt/prompts_for_hooks.h"
#include "node/kit/session/session_hub.h"

namespace varnel::kit {

namespace {

// The push baseline starts again from the state the clients were last sent, while the
// decision and the books stand (and the node: its part).
void restartPush(NodeForBooks& node, const std::weak_ptr<PushDecision>& push,
                         const std::weak_ptr<BooksDesk>& books) {
  auto decision = push.lock();
  auto desk = books.lock();
  if (decision && desk) node.restartPushBaseline(*decision, desk->settings().pushNotifications);
}

}  // namespace

std::shared_ptr<BooksReach> booksReach(std::shared_ptr<const AreaLinks> links, std::shared_ptr<NodeForBooks> node,
                                       std::weak_ptr<PushDecision> push) {
  // `links` is copied, not moved, because the last lambda captures it too and the order of
  // evaluating arguments is not fixed. That lambda reads `links->books` only when called, by which
  // time the books can be filled in.
  return std::make_shared<BooksReachForNode>(
      links,
      [node](const base::Uuid& session) { return node->detail(session); },
      [node, push = std::move(push), links] { restartPush(*node, push, links->books); });
}

std::function<std::vector<PushDecision::ShareEntry>(const PushEvent&)> pushShares(
    std::shared_ptr<const AreaLinks> links) {
  return [links = std::move(links)](const PushEvent& event) {
    auto books = links->books.lock();
    return books ? books->pushShares(event) : std::vector<PushDecision::ShareEntry>{};
  };
}

void RecordsForNode::seen(const wire::WireNet& record) {
  // An unset `remembered` compares unequal to true, so it counts as not remembered.
  const bool remembered = record.account && record.account->remembered == true;
  // `setSignedIn` answers true only on a change: after a signed-out start, remembered, remembered,
  // then unset gives two restarts. It still runs when the books are gone.
  if (auto decision = push_.lock(); decision && decision->setSignedIn(remembered))
    restartPush(*node_, push_, books_);
  std::optional<std::string> email;
  if (remembered) email = record.account->email;
  // Posted for each record, changed or not; the email is captured by value so the job does not
  // depend on `record`.
  if (auto groupsHub = groups.lock())
    groupsHub->later("groups account", [email](SessionGroupsHub& hub) { return hub.accountChanged(email); });
}

void RecordsForNode::accountCameOrWent() {
  node_->markState();
  node_->ensureTicking();
}

std::shared_ptr<HookDesk> createHookDesk(HookAreas areas) {
  auto desk = HookDesk::create(HookDesk::Services{
      .executor = areas.executor,
      .clock = areas.executor.clock(),
      .log = areas.log,
      .sessions = std::make_shared<HubForHooks>(areas.sessions),
      .marks = areas.marks,
      .switches = std::make_shared<ControlsForHooks>(areas.controls),
      .prompts = std::make_shared<PromptsForHooks>(areas.prompts),
      .activelyViewed = activelyViewed(areas.clients),
      .books = areas.books,
      // A name typed in the session's terminal (/rename) shows there first.
      .statusLineSeen = statusLineSeen(areas.updates, areas.outside),
      .noteWork = [node = areas.node](const std::function<std::string()>& label,
                                      base::Clock::SteadyTime since) { node->noteWork(label, since); }});
  // Held weakly, so the listener does not keep the desk alive.
  areas.sessions->onSessionEnded([hooks = std::weak_ptr<HookDesk>(desk)](const base::Uuid& id) {
    if (auto held = hooks.lock()) held->sessionEnded(id);
  });
  return desk;
}

}  // namespace varnel::kit
