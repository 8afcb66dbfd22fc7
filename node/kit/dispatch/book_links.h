#pragma once
// The links of the books' side: what only the node knows as the books, the push decision,
// the hook desk and the device network's records reach it (`NodeForBooks`, served by the node
// holding itself weakly), the books' reach, the push decision's share entries, the network's
// records (`RecordsForNode`) and the hook desk over the areas it reaches.
//
//   auto node = std::make_shared<ForBooks>(weak);  // the node's NodeForBooks
//   auto books = BooksDesk::create(keeping, {..., .reach = booksReach(links, node, decision)});
//   auto records = std::make_shared<RecordsForNode>(node, decision, books);
//   records->groups = groupsHub;  // once the groups hub stands, before the node starts
//
// Thread safety: affine to the node actor, as the areas they link; the links are filled on
// the thread that makes the node, before it starts.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/hooks/hook_desk.h"
#include "node/kit/net/net_supervisor.h"
#include "node/kit/push/push_decision.h"
#include "node/kit/session/publish_schedule.h"
#include "node/wire/session/wire_session_detail.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

struct AreaLinks;
class ClientHub;
class ExternalHub;
class SessionControls;
class SessionGroupsHub;
class SessionHub;
class SessionPrompts;
class UpdateRestarts;

// What only the node puts together, as the books' side reaches it; each answers nothing once
// the node is gone.
class NodeForBooks {
 public:
  virtual ~NodeForBooks() = default;
  // The push baseline starts again from the state the clients were last published (the
  // setting `pushNotifications` is `on` now).
  virtual void restartPushBaseline(PushDecision& decision, bool on) = 0;
  // A hosted session's detail (none when it is not hosted).
  virtual std::optional<wire::WireSessionDetail> detail(const base::Uuid& session) = 0;
  virtual void markState() = 0;
  // Starts the tick loop once started while a row has something to look at.
  virtual void ensureTicking() = 0;
  // Records a job of the actor that began at `since` on the lag watch.
  virtual void noteWork(const std::function<std::string()>& label, base::Clock::SteadyTime since) = 0;
};

// The books' reach over the areas made after them, a session's detail from the node, and a
// change of the push setting starting the push baseline again.
std::shared_ptr<BooksReach> booksReach(std::shared_ptr<const AreaLinks> links, std::shared_ptr<NodeForBooks> node,
                                       std::weak_ptr<PushDecision> push);

// The share entries of a push's session, as the books keep them (the push decision's `shares`;
// the books are made after it).
std::function<std::vector<PushDecision::ShareEntry>(const PushEvent&)> pushShares(
    std::shared_ptr<const AreaLinks> links);

// What the device network's records tell the node: a remembered sign-in that came or went
// starts the push baseline again and the groups hub hears of the account; a sign-in or
// sign-out marks the state and the received shares follow it on the tick.
class RecordsForNode final : public NetSupervisor::Records {
 public:
  RecordsForNode(std::shared_ptr<NodeForBooks> node, std::weak_ptr<PushDecision> push,
                 std::weak_ptr<BooksDesk> books)
      : node_(std::move(node)), push_(std::move(push)), books_(std::move(books)) {}
  void seen(const wire::WireNet& record) override;
  void accountCameOrWent() override;

  // Made after the supervisor: set once it stands, before the node starts.
  std::weak_ptr<SessionGroupsHub> groups;

 private:
  const std::shared_ptr<NodeForBooks> node_;
  const std::weak_ptr<PushDecision> push_;
  const std::weak_ptr<BooksDesk> books_;
};

// The hook desk over the areas it reaches: the hub, the controls and the prompts through their
// hook views, the clients (who looks at a session), the books, update restarts and outside
// sessions (a status line came), the node's lag watch. A session's part of it goes with its
// host, its held requests answered before later listeners hear of the end.
struct HookAreas {
  base::Executor& executor;
  platform::LogLines log;
  PublishSchedule& marks;
  std::shared_ptr<SessionHub> sessions;
  std::weak_ptr<SessionControls> controls;
  std::weak_ptr<SessionPrompts> prompts;
  std::weak_ptr<ClientHub> clients;
  std::weak_ptr<BooksDesk> books;
  std::weak_ptr<UpdateRestarts> updates;
  std::weak_ptr<ExternalHub> outside;
  std::shared_ptr<NodeForBooks> node;
};
std::shared_ptr<HookDesk> createHookDesk(HookAreas areas);

}  // namespace varnel::kit
