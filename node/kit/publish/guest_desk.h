#pragma once
// GuestDesk: the node's side of share guests. A guest's browser reaches the node through
// the relay and its helper's share channel, marked as a guest with the run's mesh secret;
// it is admitted without a device token when the share book gives its account an active
// share, sees only those sessions, and loses each one the moment the book takes it away.
//
//   desk.authenticateGuest(client);          // "auth" of a guest: hello, then its state
//   desk.enforceShares(lookupsBefore);       // after every change of the book
//   desk.dropHeldOfLostWriters();            // texts held for guests who may no longer write
//
// The rights come from the book alone (active entries; a paused one grants nothing), read
// through `GuestLookups` so that the book before a change can be asked the same questions.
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
#include "node/kit/client/client_hub.h"
#include "node/kit/publish/guest_views.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/terminal/terminal_registry.h"
#include "node/wire/node/wire_hello.h"
#include "node/wire/vocabulary/wire_share.h"
#include "platform/node/log_lines.h"
#include "platform/node/node_identity.h"

namespace varnel::kit {

class ClientConnection;
class SessionHost;

// The questions the share book answers about guests. Accounts are compared in lower case.
struct GuestLookups {
  // The sessions in which the account holds an active entry, in the book's order.
  std::function<std::vector<base::Uuid>(std::string_view account)> sharedSessions;
  // The role of the account's active entry in the session; none without one.
  std::function<std::optional<wire::WireShareRole>(std::string_view account, const base::Uuid&)> role;
  // Whether the session holds a paused entry of the account.
  std::function<bool(std::string_view account, const base::Uuid&)> paused;
};

class GuestDesk {
 public:
  struct Services {
    base::Clock& clock;
    platform::LogLines log;
    ClientHub& clients;
    TerminalRegistry& terminals;
    PublishSchedule& marks;
    // The current book's answers.
    std::function<GuestLookups()> shares;
    std::function<std::vector<base::Uuid>()> hostedIDs;
    std::function<SessionHost*(const base::Uuid&)> host;
    // Clears the client's focus as a focus message without a session would.
    std::function<void(const std::shared_ptr<ClientConnection>&)> clearFocus;
    // The pieces of the guest's hello: the node's identity, its hello's features in order,
    // its model catalogue, and the owner's name as guests see it.
    std::function<platform::NodeIdentity()> identity;
    std::function<std::vector<std::string>()> helloFeatures;
    std::function<std::vector<wire::WireModel>()> helloCatalog;
    std::function<std::string()> ownerName;
    // The node's state as owners see it, and forgetting what a guest account was last sent.
    std::function<wire::WireState()> state;
    std::function<void(const std::string& account)> forgetSentState;
    // The audit of a guest connection admitted for the first time.
    std::function<void(const std::string& account)> connected;
    // Fills in the guest's own mutes, its notices and the ids it saw (the notice book's);
    // none: a guest's state carries none of them.
    std::function<void(const std::string& account, GuestShares& shares)> notices = {};
  };

  static constexpr std::string_view kNoShares = "공유받은 세션이 없어요";
  // "쓰기 권한을 잃은 손님이 보낸 붙잡아 둔 글 " + count + "개를 치지 않고 뺐어요 (세션 " + S + ")"
  static constexpr std::string_view kDroppedHeld = "쓰기 권한을 잃은 손님이 보낸 붙잡아 둔 글 ";

  explicit GuestDesk(Services services) : services_(std::move(services)) {}

  // What the account holds now (roles of its active shares, its mutes and notices); none
  // when it holds nothing.
  std::optional<GuestShares> shares(std::string_view account) const;
  // "auth" of a client that carries a share guest; its token is not looked at. Without an
  // active share the client is turned away. Repeated on every "auth": only the first
  // admission of a connection is audited.
  void authenticateGuest(const std::shared_ptr<ClientConnection>& client);
  // Unauthenticates the client, withdraws its focus, terminals and size votes, tells it
  // why ("unauthorized" kNoShares) and closes the connection.
  void turnAway(const std::shared_ptr<ClientConnection>& client);
  // Applies the current book to every admitted guest client: what it lost is told
  // ("shareEnded", when the book before the change is given), a guest left with nothing is
  // turned away, and focus, sub-agent watch, terminal fan-out and size votes of sessions
  // no longer shared are withdrawn; then the full state is marked for publishing.
  void enforceShares(const std::optional<GuestLookups>& before);
  // "shareEnded" for each session, in order: paused when the book still holds a paused
  // entry of the guest there, else removed.
  void tellEnded(const std::vector<base::Uuid>& sessions, const ClientConnection& client,
                 const ShareGuest& guest);
  // Held texts of guests who are no longer writers of their session are dropped.
  void dropHeldOfLostWriters();

 private:
  Services services_;
};

}  // namespace varnel::kit
