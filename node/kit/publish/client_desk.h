#pragma once
// ClientDesk: the node's side of its clients. It keeps the connected clients (ClientHub),
// registers and forgets them, takes their messages (the quick path on the socket's thread,
// the rest on the actor: authentication with the hello, then the dispatch table), and
// answers their focus and presence. The hub is given to it: the areas that send to clients
// take the hub, and the desk, made after them, reaches what they do for a client through
// the Services.
//
// Thread safety: on the node's executor only (the Tasks hop there first), except
// `receiveQuickly` (the socket's thread; thread-safe, never blocks).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "node/wire/node/wire_terminal_font.h"
#include "node/wire/net/wire_net.h"
#include "node/wire/vocabulary/wire_share.h"
#include "node/wire/node/wire_control_report.h"
#include "base/async/task.h"
#include "base/uuid.h"
#include "node/kit/access/pairing.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/terminal/terminal_registry.h"
#include "platform/node/log_lines.h"
#include "platform/node/node_identity.h"

namespace varnel::wire {
class ClientMessage;
struct WireChatHave;
struct WireModel;
struct WireState;
}  // namespace varnel::wire

namespace varnel::kit {

class ClientConnection;
struct SessionHost;

class ClientDesk {
 public:
  struct Services {
    base::Executor& executor;
    base::Clock& clock;
    platform::LogLines log;
    Pairing& pairing;
    TerminalRegistry& terminals;
    PublishSchedule& marks;
    // The connected clients; outlives the desk.
    ClientHub& clients;
    // Feature names the node does not serve: never announced.
    std::set<std::string, std::less<>> hiddenFeatures;
    // The screen can be served now (its readiness as last checked); none: never.
    std::function<bool()> screenServable;
    std::function<platform::NodeIdentity()> identity;
    // The hosted session, or null; its transcript poll made fast (a client turned to it).
    std::function<SessionHost*(const base::Uuid&)> host;
    std::function<void(const base::Uuid&)> quickenTranscriptWatch;
    // Brings the session's other viewers up to date with its chat.
    std::function<void(const base::Uuid&, const ClientConnection* except)> deliverChat;
    // Sends the session's memo book to the client.
    std::function<void(const base::Uuid&, const std::shared_ptr<ClientConnection>&)> sendMemos;
    // The terminal font offered to clients, when the node has one.
    std::function<std::optional<wire::WireTerminalFont>()> terminalFont;
    // The offered model catalogue as the hello carries it.
    std::function<std::vector<wire::WireModel>()> helloCatalog;
    // The node state as owners see it.
    std::function<wire::WireState()> state;
    // What a client connected directly to this node sees beside it; none: nothing.
    std::function<void(wire::WireState&)> direct;
    // Handles an authenticated client's message through the dispatch table.
    std::function<base::Task<void>(const wire::ClientMessage&, std::shared_ptr<ClientConnection>)>
        dispatch;
    // Records a job of the actor that began at `since` on the lag watch.
    std::function<void(const std::function<std::string()>&, base::Clock::SteadyTime)> noteWork;
    // An owner keeps the node's tick running (usage refreshes, notices).
    std::function<void()> ensureTicking;
    // The browsable roots the hello names (none when not set).
    std::function<std::vector<std::string>()> roots;
    // A client's connection ended: the work it started elsewhere stops (its pulls).
    std::function<void(const base::Uuid&)> clientLeft;
    // The device network's record as last published; sent to each client that logs in.
    std::function<wire::WireNet()> network;
    // The control check while it runs or once it has a report; sent to an owner logging in.
    std::function<std::optional<wire::WireControlCheck>()> controlCheck;
    // Gives a client of this PC (not one another PC brought, nor a share guest) the
    // forwarded ports now and on each change; none: the node forwards none.
    std::function<void(const std::shared_ptr<ClientConnection>&)> subscribePorts;
    // A share guest's role on a session (none: no active share there), and its "auth",
    // which never looks at a token; none: the node admits no guest.
    std::function<std::optional<wire::WireShareRole>(std::string_view account, const base::Uuid&)>
        guestRole = {};
    std::function<void(const std::shared_ptr<ClientConnection>&)> authenticateGuest = {};
    // Has a client that is not a share guest watch the account's session groups (its
    // "sessionGroups" now and on each change, until it goes); none: the node keeps none.
    std::function<void(const std::shared_ptr<ClientConnection>&)> subscribeGroups;
  };

  explicit ClientDesk(Services services);
  // The folders a client may browse as the hello names them: the home folder, then the
  // configured roots, each with its links resolved; a folder named twice is kept once (paths
  // on this system differ by letter case).
  static std::vector<std::string> shownRoots(const std::string& home,
                                             const std::vector<std::string>& configured);

  // Clients and what they were last sent.
  ClientHub& clients() { return services_.clients; }

  // Registers a client whose WebSocket just opened; it is unauthenticated.
  base::Task<void> connect(std::shared_ptr<ClientConnection> client);
  // Forgets a client whose connection ended (after its last message was handled).
  base::Task<void> disconnect(std::shared_ptr<ClientConnection> client);
  // Handles one message of a client, in the client's order; never fails.
  base::Task<void> receive(wire::ClientMessage message, std::shared_ptr<ClientConnection> client);
  // The quick path, on the socket's thread: true when the message was handled without the
  // actor ("ping" from any client). Thread-safe; never blocks.
  bool receiveQuickly(const wire::ClientMessage& message, ClientConnection& client);
  // "auth": checks the device token and brings the client up to date (hello, then state).
  void authenticate(const std::shared_ptr<ClientConnection>& client, std::string_view token);
  // The feature names of the node's hello, in hello order.
  std::vector<std::string> helloFeatures() const;
  void focus(const std::shared_ptr<ClientConnection>& client, std::optional<base::Uuid> session,
             std::optional<wire::WireChatHave> have, std::optional<std::int64_t> page);
  void setPresence(bool active, std::optional<bool> attentive, ClientConnection& client);
  // The user has seen the session: a finished turn reads as idle from now on.
  void markViewed(SessionHost& host);
  // The tick's row: closes clients that never authenticated within 10 s, and pinging
  // clients silent for 90 s. They stay registered until their connections end.
  void closeDeadClients();
  // Closes (1008 "token revoked") every client logged in with a device the pairing no
  // longer lists; what it still has queued is handled as a stranger's. On the executor.
  void closeRevoked();
  // The work each client started ends, then each client's connection is closed (its inbox
  // drains, then it is disconnected as usual).
  void closeAll();

 private:
  Services services_;
};

// The client follows the terminal's output (the replay, then live frames); a client that
// may type also makes the program repaint, so it sees a whole screen. False when the
// terminal is not listed. Shared by the quick path and the terminal rows.
bool attachTerminal(TerminalRegistry& terminals, const base::Uuid& terminal,
                    const ClientConnection& client);

}  // namespace varnel::kit
