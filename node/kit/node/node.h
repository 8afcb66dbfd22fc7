#pragma once
// Node: the node actor. One object on its own SerialExecutor that owns the node's state
// and books: its identity (`node.json`), pairing (`devices.json`), the per-run hook token
// and its configuration. Built by `create` on the main thread before it is shared (never
// failing: damaged files are moved aside and logged), started once by `start(port)` after
// the HTTP server listens, stopped once by `stop()` after the server stopped accepting.
//
//   auto node = Node::create(folders, configuration, clock, log);
//   base::blocking(node->executor(), node->start(port));
//
// File writes of the actor run on `pool` (offThread), never on the actor's thread. Once
// started, a probe thread asks the actor every half second how late it answers and logs
// a WARN line when it is 1 s or more late. Destroy the node off its executor.
//
// Terminals (sessions, shells, the setup terminal; kit::Terminal) run on the node's own
// IoReactor, its ProcessSpawner (forks), the `pool` given to create (screen feeding) and
// its executor (exits). The node owns the reactor and the spawner; `pool` must outlive the
// node. The reactor outlives every terminal: the destructor ends the sessions hub (and
// with it the terminals, which hand their teardown to the reactor) first, then stops the
// reactor (running that teardown), and the executor goes last.
//
// Thread safety: `identity()`, `pairing()`, `hookToken()`, `folders()` and
// `configuration()` are safe from any thread (immutable references to objects that lock
// themselves). Every Task member runs on the node's executor (it hops there first).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/async/task.h"
#include "http/io_reactor.h"
#include "node/kit/agent/claude_token.h"
#include "node/kit/fonts/terminal_font_catalog.h"
#include "node/kit/node/log_lines.h"
#include "node/kit/node/node_identity.h"
#include "node/kit/access/pairing.h"
#include "node/kit/chat/agent_watch.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/session/session_hub.h"
#include "platform/node/lag_watch.h"
#include "platform/process/process_spawner.h"
#include "platform/pty/pty.h"

namespace varnel::wire {
class ClientMessage;
struct WireState;
struct WireChatHave;
}  // namespace varnel::wire

namespace varnel::kit {

class ScreenClient;
class ScreenHub;

// The node's folders: its data folder, this run's agent-settings folder and the agent's
// projects folder.
struct NodeFolders {
  std::filesystem::path dataDirectory;
  std::filesystem::path settingsDirectory;
  std::filesystem::path claudeProjects;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  struct UsageTiming {
    double interval = 300;
    double settle = 5;
    double afterTurn = 60;
    bool operator==(const UsageTiming&) const = default;
  };

  // The start-up configuration, built once by `run` and never changed. The fields whose
  // consumers exist in this build; the rest join with their subsystems.
  struct Configuration {
    std::optional<std::string> claudePath;
    Environment environment;
    std::pair<int, int> terminalSize{120, 40};
    std::vector<std::string> fileRoots;
    std::optional<std::string> netHelperPath;
    std::optional<std::string> screenHelperPath;
    std::optional<std::string> inputSourceHelperPath;
    UsageTiming usageTiming;
    double polishTimeout = 20;
    // Where the terminal font is looked for; the system's sources when absent.
    std::optional<TerminalFontCatalog::Sources> terminalFonts;
  };

  struct SessionCounts {
    int running = 0;
    int busy = 0;
    bool operator==(const SessionCounts&) const = default;
  };

  enum class RenameOutcome { Renamed, Invalid, SaveFailed };
  struct Rename {
    RenameOutcome outcome;
    std::string cause;  // SaveFailed: why node.json could not be written
  };

  // Reads or makes `node.json` and `devices.json` in the data folder. A damaged
  // `node.json` is moved aside (node.json.broken-N) with an ERROR line before a new
  // identity is made. Blocks on file I/O; call on the main thread before sharing.
  static std::shared_ptr<Node> create(NodeFolders folders, Configuration configuration,
                                      base::Clock& clock, base::BlockingPool& pool,
                                      LogLines log);
  ~Node();

  base::SerialExecutor& executor() { return *executor_; }
  const NodeFolders& folders() const { return folders_; }
  const Configuration& configuration() const { return configuration_; }
  NodeIdentity identity() const { return identity_.current(); }
  Pairing& pairing() { return pairing_; }
  const std::string& hookToken() const { return hookToken_; }
  // The terminal font announced to clients and served by the font route ("terminal-font.json"
  // in the data folder). Thread-safe; shared with the scans it starts.
  const std::shared_ptr<TerminalFontCatalog>& terminalFonts() const { return terminalFonts_; }

  base::Task<void> start(std::uint16_t port);
  base::Task<void> stop();
  // The port set by start; 0 before.
  base::Task<std::uint16_t> port();
  // Sessions whose agent process runs, and the working ones among them.
  base::Task<SessionCounts> sessionCounts();
  // Validates the name, writes node.json, then takes it in memory.
  base::Task<Rename> renameNode(std::string name);

  // ---- clients (node/kit/client) and publishing (node/kit/publish) ----
  // Every Task below hops onto the executor first; the plain members are affine to it.

  // Registers a client whose WebSocket just opened; it is unauthenticated.
  base::Task<void> connect(std::shared_ptr<ScreenClient> client);
  // Forgets a client whose connection ended (after its last message was handled).
  base::Task<void> disconnect(std::shared_ptr<ScreenClient> client);
  // Handles one message of a client, in the client's order; never fails.
  base::Task<void> receive(wire::ClientMessage message, std::shared_ptr<ScreenClient> client);
  // The quick path, on the socket's thread: true when the message was handled without the
  // actor ("ping" from any client). Thread-safe; never blocks.
  bool receiveQuickly(const wire::ClientMessage& message, ScreenClient& client);
  // "auth": checks the device token and brings the client up to date (hello, then state).
  void authenticate(const std::shared_ptr<ScreenClient>& client, std::string_view token);
  // The feature names of this build's hello, in hello order.
  std::vector<std::string> helloFeatures() const;
  void focus(const std::shared_ptr<ScreenClient>& client, std::optional<base::Uuid> session,
             std::optional<wire::WireChatHave> have, std::optional<std::int64_t> page);
  void setPresence(bool active, std::optional<bool> attentive, ScreenClient& client);
  // The user has seen the session: a finished turn reads as idle from now on.
  void markViewed(SessionHost& host);
  // The node state as owners see it.
  wire::WireState makeState();
  // The tick's row: closes clients that never authenticated within 10 s, and pinging
  // clients silent for 90 s. They stay registered until their connections end.
  void closeDeadClients();
  ScreenHub& screens() { return *screens_; }
  // Records a job of the actor that began at `since` on the lag watch (once started).
  void noteWork(const std::function<std::string()>& label, base::Clock::SteadyTime since) {
    if (lagWatch_) lagWatch_->noteWork(label, since);
  }
  base::Clock& clock() const { return clock_; }

  // ---- on the node's executor only ----
  // The hosted sessions: workspaces, launches, transcripts, setup (see SessionHub).
  SessionHub& sessions() { return *sessions_; }
  // A hosted session by its id, and by the route its hooks, status line and tools name
  // (the same id); null when the node hosts no such session.
  SessionHost* session(const base::Uuid& sessionID) { return sessions_->host(sessionID); }
  SessionHost* sessionForRoute(const base::Uuid& routeID) {
    return sessions_->hostForRoute(routeID);
  }
  // Every hosted terminal for the connections' fast path. Thread-safe; lives as long as
  // the node.
  TerminalRegistry& terminals() { return terminals_; }
  // What the clients must be sent: one publish 0.1 s after the first mark.
  void markState() { marks_->markState(); }
  void markChat(const base::Uuid& sessionID) { marks_->markChat(sessionID); }
  void markDetails(const base::Uuid& sessionID) { marks_->markDetails(sessionID); }
  void publishNow() { marks_->publishNow(); }
  // The clients' fan-out; until one is set publishes go nowhere.
  void setPublisher(std::shared_ptr<Publisher> publisher) {
    marks_->setPublisher(std::move(publisher));
  }
  // ---- chat: streams, viewers' windows, sub-agent chats and search
  //      (node/kit/publish/chat_delivery.cpp, node/kit/client/chat_rows.cpp) ----
  // Brings a hosted session's chat stream up to date with its log (and its tail); nothing
  // when the session is not hosted or nothing changed.
  std::optional<ChatStream::Update> updateChat(const base::Uuid& sessionID);
  // Catches every viewer (owners, then guests) of the session up with an update, skipping
  // `except`; viewers that need the same delta share one encoding.
  void catchUpChat(const base::Uuid& sessionID, const ChatStream::Update& update,
                   const ScreenClient* except);
  // updateChat, then catchUpChat when there was a change.
  void deliverChat(const base::Uuid& sessionID, const ScreenClient* except);
  // The segments after the transcript: inputs it does not hold yet.
  std::vector<wire::WireSegment> tailSegments(const SessionHost& host);
  // Follows (or, with neither id, stops following) a sub-agent's chat for one client.
  void focusAgent(const std::shared_ptr<ScreenClient>& client, const base::Uuid& session,
                  std::optional<std::string> agent, std::optional<std::string> toolUseID);
  // One poll of a client's sub-agent watch, in two steps around the file read on the pool
  // (AgentPoll::read); a stale key does nothing.
  std::optional<AgentPoll::Ask> askAgent(const base::Uuid& key, const ScreenClient& client);
  void pollAgent(const base::Uuid& key, ScreenClient& client, AgentPoll::Found found);

  // One pass of the node's housekeeping. The loop runs it every second after start while
  // a row has something to look at (today: while sessions are hosted).
  void tick();
  void ensureTicking();

 private:
  Node(NodeFolders folders, Configuration configuration, base::Clock& clock, LogLines log,
       NodeIdentity identity);

  NodeFolders folders_;
  Configuration configuration_;
  base::Clock& clock_;
  LogLines log_;
  IdentityStore identity_;
  Pairing pairing_;
  const std::string hookToken_;
  const std::shared_ptr<TerminalFontCatalog> terminalFonts_;
  // Touched only on the executor:
  std::uint16_t port_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  // Made by start: the watch lives on the actor, the probe asks it from its own thread.
  std::shared_ptr<platform::LagWatch> lagWatch_;
  std::shared_ptr<platform::LagProbe> lagProbe_;
  // Clients and what they were last sent; touched only on the executor.
  std::unique_ptr<ScreenHub> screens_;
  // Feature names this build does not serve yet: never announced.
  std::set<std::string, std::less<>> hiddenFeatures_;
  base::SpawnHandle ticker_;
  bool tickerRunning_ = false;
  bool tickHasWork() const;
  static base::Task<void> runTicks(std::weak_ptr<Node> weak);
  // Terminals are watched on the reactor; pty children and child commands are forked on
  // the spawner's thread. Both outlive the sessions hub (see the destructor).
  std::unique_ptr<http::IoReactor> reactor_;
  std::unique_ptr<platform::ProcessSpawner> spawner_;
  std::unique_ptr<PublishSchedule> marks_;
  TerminalRegistry terminals_;
  std::shared_ptr<SessionHub> sessions_;  // shared only so its tasks can hold it weakly
  std::unique_ptr<base::SerialExecutor> executor_;  // last: its thread runs the members above
};

// The node's identity from `node.json`, or a new one written there.
NodeIdentity loadOrCreateIdentity(const std::filesystem::path& dataDirectory, double now,
                                  const LogLines& log);

}  // namespace varnel::kit
