#pragma once
// ClientPublisher: the clients' side of the node's coalesced publish. Each publish sends,
// per audience and only when it differs from what that audience last received, the node
// state to the owners, each changed session's chat to its viewers (every viewer caught up
// within its own window), and to each owner client the detail of the session it looks at,
// when that session was marked or the client turned to another. Each share guest account
// gets the state cut down to what is shared with it, and each guest client the guest view
// of the shared session it looks at, each likewise only when it changed.
//
//   auto publisher = ClientPublisher::create(marks, ClientPublisher::Services{...});
//   marks.markState();    // 0.1 s later: "state" to every owner, if it changed
//
// Thread safety: affine to the node actor (the schedule calls it there).

#include <functional>
#include <map>
#include <memory>
#include <vector>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/uuid.h"

#include "node/kit/publish/chat_delivery.h"
#include "node/kit/publish/guest_views.h"
#include "node/kit/session/publish_schedule.h"
#include "node/wire/state/wire_state.h"
#include "node/wire/session/wire_session_detail.h"

namespace varnel::kit {

class ClientConnection;
class ClientHub;
class SessionHub;

// Sends a detail to clients in the form each understands (the legacy form to those that do
// not know "turnActivityBackground").
void deliverDetail(const wire::WireSessionDetail& detail,
                   const std::vector<std::shared_ptr<ClientConnection>>& clients);

// What only the node puts together for a publish (its adapter, holding it weakly): the state
// to send owners (none once the node is going: nothing is sent), a hosted session's detail,
// and the lag watch's note of a job of the actor that began at `since`.
class PublishedNode {
 public:
  virtual ~PublishedNode() = default;
  virtual std::optional<wire::WireState> publishedState() = 0;
  virtual std::optional<wire::WireSessionDetail> detail(const base::Uuid& session) = 0;
  virtual void noteWork(const std::function<std::string()>& label, base::Clock::SteadyTime since) = 0;
};

class ClientPublisher final : public Publisher {
 public:
  struct Services {
    // The clients; outlives the publisher (its owner drops the publisher first).
    ClientHub& clients;
    base::Clock& clock;
    // The hosted sessions (a chat is delivered only for one of them), and the chat delivery,
    // which brings a session's chat stream up to date and its viewers with it (held weakly:
    // once it is gone no chat is delivered).
    std::shared_ptr<ChatSessions> sessions;
    std::weak_ptr<ChatDelivery> chat;
    // The node state as owners see it (none once the node is going: nothing is sent), and
    // a hosted session's detail.
    std::function<std::optional<wire::WireState>()> state;
    std::function<std::optional<wire::WireSessionDetail>(const base::Uuid&)> detail;
    // What clients connected directly to this node see beside the owner state (the shares
    // this account received); none: they get the owner state as it is.
    std::function<void(wire::WireState&)> direct;
    // Records a job of the actor that began at `since` on the lag watch.
    std::function<void(const std::function<std::string()>& label,
                       base::Clock::SteadyTime since)>
        noteWork;
    // What the guest account holds on this node now; none: nothing (it is sent nothing).
    std::function<std::optional<GuestShares>(const std::string& account)> guestShares = {};
  };

  // The publisher, made the schedule's: every publish goes through it until the schedule
  // drops it (its owner does, before the clients go).
  static std::shared_ptr<ClientPublisher> create(PublishSchedule& marks, Services services);
  // As the node makes it: over the hub and chat delivery (held weakly), what the node puts
  // together, and what the areas made after it add (`direct`, `guestShares`).
  static std::shared_ptr<ClientPublisher> create(
      PublishSchedule& marks, ClientHub& clients, base::Clock& clock, std::weak_ptr<SessionHub> sessions,
      std::weak_ptr<ChatDelivery> chat, std::shared_ptr<PublishedNode> node,
      std::function<void(wire::WireState&)> direct,
      std::function<std::optional<GuestShares>(const std::string& account)> guestShares);
  explicit ClientPublisher(Services services) : services_(std::move(services)) {}
  void publish(const PublishMarks& marks) override;
  // The next publish sends the account's guest state again, changed or not.
  void forgetGuestState(const std::string& account) { sentGuestStates_.erase(account); }

 private:
  void sendGuestStates(const wire::WireState& owner);
  void sendState();
  void sendDetails(const PublishMarks& marks);

  Services services_;
  // The last state sent to owners through another PC, and to those connected directly.
  std::optional<wire::WireState> sentState_;
  std::optional<wire::WireState> sentDirect_;
  // The last state sent to each guest account (lower case).
  std::map<std::string, wire::WireState> sentGuestStates_;
  // The last detail each client was sent, by client id.
  std::map<base::Uuid, wire::WireSessionDetail> sentDetails_;
};

}  // namespace varnel::kit
