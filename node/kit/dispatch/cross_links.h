#pragma once
// The links of the cross-machine areas to what the node alone holds or what is made after
// them: the marks the remote desk, the share gates and the share book set on the node's
// publish schedule; a client leaving a share received (the received desk is made after the
// share book); the owner's mutes the received desk reads of the books.
//
//   auto marks = std::make_shared<CrossMarks>(node->weak_from_this(), *node->marks_);
//   auto desk = ShareDesk::create({..., .marks = marks, .leaveReceived = receivedLeave(links)});
//
// Thread safety: affine to the node actor, as the areas they link.

#include <functional>
#include <memory>

#include "base/async/task.h"
#include "base/uuid.h"
#include "node/kit/gates/share_gates.h"
#include "node/kit/remote/remote_desk.h"
#include "node/kit/shares/share_desk.h"

namespace varnel::kit {

class BooksDesk;
class ClientConnection;
class PublishSchedule;
struct AreaLinks;

// What the cross-machine areas tell the node's publishing. `owner` is the node's weak
// handle, held while a mark is set: the schedule is the node's and stands while the node
// does, so a mark set once the node went (a desk's task still running) is dropped.
class CrossMarks final : public RemoteDesk::Marks, public ShareGates::Marks, public ShareDesk::Marks {
 public:
  CrossMarks(std::weak_ptr<const void> owner, PublishSchedule& marks)
      : owner_(std::move(owner)), marks_(marks) {}
  // The state, the caller's chat and detail marked and published at once.
  void cardsChanged(const base::Uuid& caller) override;
  void childrenChanged(const base::Uuid& caller) override;
  void stateChanged() override;
  // The shares travel in the session's record in the state.
  void sharesChanged(const base::Uuid& session) override;

 private:
  const std::weak_ptr<const void> owner_;
  PublishSchedule& marks_;
};

// A client of this account leaving a session another account shares with it (the share
// book's `leaveReceived`): the received desk as the links find it.
std::function<base::Task<void>(base::Uuid, std::shared_ptr<ClientConnection>)> receivedLeave(
    std::shared_ptr<const AreaLinks> links);
// Whether the owner muted a session (the received desk's `muted`); not once the books went.
std::function<bool(const base::Uuid&)> ownerMuted(std::weak_ptr<BooksDesk> books);

}  // namespace varnel::kit
