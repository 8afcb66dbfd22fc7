#pragma once
// GuestDesk: the node's side of share guests. A guest's browser reaches the node through
// the relay and its helper's share channel, marked as a guest with the run's mesh secret;
// it is admitted without a device token when the share book gives its account an active
// share, sees only those sessions, and loses each one the moment the book takes it away.
//
//   auto guests = GuestDesk::create({.sessions = hub, .shares = book, .desk = clients, ...});
//   desk.authenticateGuest(client);          // "auth" of a guest: hello, then its state
//   desk.enforceShares(&before);             // after every change of the book
//   desk.dropHeldOfLostWriters();            // texts held for guests who may no longer write
//
// The rights come from the share book alone (active entries; a paused one grants nothing),
// read from the book as it stands or, for what a change took away, the book before it. The
// desk watches the book from `create` until it goes: each change first drops the held texts
// of writers who lost the role, then applies the new book to every connected guest, before
// the change is acknowledged; `create` also links it into the clients' desk, which holds it
// weakly. The share book and the sessions hub outlive the desk.
//
// Thread safety: affine to the node's executor. Client fields are read and written under
// the clients' own locks, fan-out and size votes under the terminal registry's.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/uuid.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/publish/client_publisher.h"
#include "node/kit/publish/guest_views.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/shares/share_desk.h"
#include "node/kit/terminal/terminal_registry.h"
#include "node/wire/state/wire_hello.h"
#include "node/wire/vocabulary/wire_share.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

class ClientConnection;
class SessionHost;
class SessionHub;

class GuestDesk final : public ClientGuests, public std::enable_shared_from_this<GuestDesk> {
 public:
  struct Services {
    base::Clock& clock;
    platform::LogLines log;
    TerminalRegistry& terminals;
    PublishSchedule& marks;
    // The areas made before it, which outlive it: the hosted sessions, the share book and
    // the clients' desk (its clients, its focus and its hello's facts and features).
    SessionHub& sessions;
    ShareDesk& shares;
    ClientDesk& desk;
    // The node's state as owners see it, and the publisher, which forgets what a guest
    // account was last sent (held weakly: the schedule owns it).
    std::function<wire::WireState()> state;
    std::weak_ptr<ClientPublisher> publisher;
    // Fills in the guest's own mutes, its notices and the ids it saw (the notice book's);
    // none: a guest's state carries none of them.
    std::function<void(const std::string& account, GuestShares& shares)> notices = {};
  };

  static constexpr std::string_view kNoShares = "공유받은 세션이 없어요";
  // "쓰기 권한을 잃은 손님이 보낸 붙잡아 둔 글 " + count + "개를 치지 않고 뺐어요 (세션 " + S + ")"
  static constexpr std::string_view kDroppedHeld = "쓰기 권한을 잃은 손님이 보낸 붙잡아 둔 글 ";

  // The desk, watching the share book until it goes.
  static std::shared_ptr<GuestDesk> create(Services services);
  explicit GuestDesk(Services services) : services_(std::move(services)) {}
  ~GuestDesk() override;
  GuestDesk(const GuestDesk&) = delete;
  GuestDesk& operator=(const GuestDesk&) = delete;

  // The account's role on the session as the book stands (the clients' desk's check).
  std::optional<wire::WireShareRole> role(std::string_view account,
                                          const base::Uuid& session) const override;

  // What the account holds now (roles of its active shares, its mutes and notices); none
  // when it holds nothing.
  std::optional<GuestShares> shares(std::string_view account) const;
  // "auth" of a client that carries a share guest; its token is not looked at. Without an
  // active share the client is turned away. Repeated on every "auth": only the first
  // admission of a connection is audited.
  void authenticateGuest(const std::shared_ptr<ClientConnection>& client) override;
  // Unauthenticates the client, withdraws its focus, terminals and size votes, tells it
  // why ("unauthorized" kNoShares) and closes the connection.
  void turnAway(const std::shared_ptr<ClientConnection>& client);
  // Applies the current book to every admitted guest client: what it lost is told
  // ("shareEnded", when the book before the change is given), a guest left with nothing is
  // turned away, and focus, sub-agent watch, terminal fan-out and size votes of sessions
  // no longer shared are withdrawn; then the full state is marked for publishing.
  void enforceShares(const ShareBook* before);
  // "shareEnded" for each session, in order: paused when the book still holds a paused
  // entry of the guest there, else removed.
  void tellEnded(const std::vector<base::Uuid>& sessions, const ClientConnection& client,
                 const ShareGuest& guest);
  // Held texts of guests who are no longer writers of their session are dropped.
  void dropHeldOfLostWriters();

 private:
  Services services_;
  ShareDesk::WatchID watch_ = 0;
};

}  // namespace varnel::kit
