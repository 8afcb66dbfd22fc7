#pragma once
// ClientDesk: the front door of client messages, the node's side of its clients. It keeps
// the connected clients (ClientHub), registers and forgets them, takes their messages (the
// quick path on the socket's thread, the rest on the actor: authentication with the hello,
// a share guest's rules, then the dispatch table), and answers their focus and presence.
// The hub is given to it: the areas that send to clients take the hub, and the desk, made
// after them, reaches what they do for a client through the narrow views below, which the
// node's adapters implement over those areas (each holding its area weakly: a view's
// lookups find nothing and its actions do nothing once the area is gone).
//
//   auto desk = ClientDesk::create({.executor = actor, ..., .sessions = views, ...});
//   desk->linkGuests(guests);    // the guests' desk, made after it
//   co_await desk->receive(message, client);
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
#include "base/async/task.h"
#include "base/date.h"
#include "base/uuid.h"
#include "node/kit/access/pairing.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/terminal/terminal_registry.h"
#include "node/wire/net/wire_net.h"
#include "node/wire/state/wire_control_report.h"
#include "node/wire/state/wire_hello.h"
#include "node/wire/state/wire_terminal_font.h"
#include "node/wire/vocabulary/wire_share.h"
#include "platform/instance/log_lines.h"
#include "platform/instance/node_identity.h"

namespace varnel::wire {
class ClientMessage;
struct WireChatHave;
struct WireState;
}  // namespace varnel::wire

namespace varnel::kit {

class ChatStream;
class ClientConnection;

// The hosted sessions as a client's focus and presence reach them (the sessions hub, chat
// delivery and the memo editor).
class ClientSessions {
 public:
  virtual ~ClientSessions() = default;
  // The hosted session's chat stream; null for an outside session or an id not hosted.
  virtual ChatStream* chat(const base::Uuid& session) = 0;
  // A client turned to the session: its transcript is polled fast.
  virtual void quickenTranscriptWatch(const base::Uuid& session) = 0;
  // The user has seen the session: a finished turn reads as idle from `now` on.
  virtual void markViewed(const base::Uuid& session, base::Date now) = 0;
  // Brings the session's viewers but `except` up to date with its chat.
  virtual void deliverChat(const base::Uuid& session, const ClientConnection* except) = 0;
  // Sends the session's memo book to the client.
  virtual void sendMemos(const base::Uuid& session, const std::shared_ptr<ClientConnection>& client) = 0;
};

// The node's facts a hello carries.
class ClientHelloFacts {
 public:
  virtual ~ClientHelloFacts() = default;
  virtual platform::NodeIdentity identity() const = 0;
  // The offered model catalogue as the hello carries it.
  virtual std::vector<wire::WireModel> catalog() const = 0;
  // The terminal font offered to clients, when the node has one.
  virtual std::optional<wire::WireTerminalFont> terminalFont() const = 0;
  // The browsable roots the hello names (none when not set).
  virtual std::vector<std::string> roots() const = 0;
  // The screen can be served now (its readiness as last checked).
  virtual bool screenServable() const = 0;
};

// What a client that logs in is brought up to date with after its hello, and what its
// leaving ends.
class ClientLogin {
 public:
  virtual ~ClientLogin() = default;
  // What a client connected directly to this node sees beside the owner state.
  virtual void addDirect(wire::WireState& state) = 0;
  // The device network's record as last published.
  virtual wire::WireNet network() const = 0;
  // The control check while it runs or once it has a report.
  virtual std::optional<wire::WireControlCheck> controlCheck() const = 0;
  // The client gets the forwarded ports now and on each change (a client of this PC).
  virtual void subscribePorts(const std::shared_ptr<ClientConnection>& client) = 0;
  // The client watches the account's session groups until it goes (not a share guest).
  virtual void subscribeGroups(const std::shared_ptr<ClientConnection>& client) = 0;
  // A client's connection ended: the work it started elsewhere stops (its pulls).
  virtual void clientLeft(const base::Uuid& client) = 0;
};

// What the desk hands on to the node: an authenticated client's message to the dispatch
// table, the state owners see, the publish marks, the lag watch and the tick.
class ClientWork {
 public:
  virtual ~ClientWork() = default;
  // Handles an authenticated client's message through the dispatch table.
  virtual base::Task<void> dispatch(const wire::ClientMessage& message,
                                    std::shared_ptr<ClientConnection> client) = 0;
  // The node state as owners see it.
  virtual wire::WireState state() = 0;
  // The state changed (a publish 0.1 s later); what changed reaches the clients now.
  virtual void markState() = 0;
  virtual void publishNow() = 0;
  // Records a job of the actor that began at `since` on the lag watch.
  virtual void noteWork(const std::function<std::string()>& label, base::Clock::SteadyTime since) = 0;
  // An owner keeps the node's tick running (usage refreshes, notices).
  virtual void ensureTicking() = 0;
};

// Share guests as the desk admits them (the guests' desk).
class ClientGuests {
 public:
  virtual ~ClientGuests() = default;
  // The guest account's role on a session; none: no active share there.
  virtual std::optional<wire::WireShareRole> role(std::string_view account,
                                                  const base::Uuid& session) const = 0;
  // A guest's "auth", which never looks at a token.
  virtual void authenticateGuest(const std::shared_ptr<ClientConnection>& client) = 0;
};

class ClientDesk : public std::enable_shared_from_this<ClientDesk> {
 public:
  struct Services {
    base::Executor& executor;
    base::Clock& clock;
    platform::LogLines log;
    Pairing& pairing;
    TerminalRegistry& terminals;
    // The connected clients; outlives the desk.
    ClientHub& clients;
    // Feature names the node does not serve: never announced.
    std::set<std::string, std::less<>> hiddenFeatures;
    std::shared_ptr<ClientSessions> sessions;
    std::shared_ptr<ClientHelloFacts> hello;
    std::shared_ptr<ClientLogin> login;
    std::shared_ptr<ClientWork> work;
  };

  // The desk, and the pairing's listener that closes the clients of a device whose token
  // was replaced or revoked (it may run on an admin route's thread: the closing runs on the
  // executor, reaching the desk weakly).
  static std::shared_ptr<ClientDesk> create(Services services);
  // The guests' desk, made after this one; until it is linked (and once it is gone) the
  // node admits no guest.
  void linkGuests(std::weak_ptr<ClientGuests> guests) { guests_ = std::move(guests); }

  explicit ClientDesk(Services services);
  // The folders a client may browse as the hello names them: the home folder, then the
  // configured roots, each with its links resolved; a folder named twice is kept once (paths
  // on this system differ by letter case).
  static std::vector<std::string> shownRoots(const std::string& home,
                                             const std::vector<std::string>& configured);

  // Clients and what they were last sent.
  ClientHub& clients() { return services_.clients; }
  // The node's facts its hello carries (a share guest's hello carries them too).
  const ClientHelloFacts& helloFacts() const { return *services_.hello; }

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
  // The user has seen the session: a finished turn reads as idle from now on.
  void markViewed(const base::Uuid& session);

  Services services_;
  std::weak_ptr<ClientGuests> guests_;
};

// The client follows the terminal's output (the replay, then live frames); a client that
// may type also makes the program repaint, so it sees a whole screen. False when the
// terminal is not listed. Shared by the quick path and the terminal rows.
bool attachTerminal(TerminalRegistry& terminals, const base::Uuid& terminal,
                    const ClientConnection& client);

}  // namespace varnel::kit
