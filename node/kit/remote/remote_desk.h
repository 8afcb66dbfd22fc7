#pragma once
// RemoteDesk: the node's cross-machine tools, the area that owns the remote hub. An agent's
// tool call from the MCP endpoint reaches `runVarnelTool`, which hands it by exact name to
// the tool's operation (`toolRows`, in the catalogue's order); `mcpTools` is what a session
// is offered, `remoteHint` the text its agent is launched with ("--append-system-prompt").
// The hub's approvals are cards of the calling session's detail, answered over /ws by the
// session's owner; the tick closes forgotten finished children; a calling session that
// ends takes its open children and unanswered approvals with it.
//
//   auto desk = RemoteDesk::create(RemoteDesk::Services{.executor = actor, ...});
//   MCPServer::CallResult r = co_await desk->runVarnelTool("varnel_list_machines", args, id, hungUp);
//
// Machines named by an agent go through `peerMachine` (machine_lookup.h): only a machine the
// device network lists, reached by the id the network gave it, ever becomes part of a
// window path.
//
// Thread safety: on the node actor only (the Task members hop there first). The probes of
// `varnelListMachines` run as roots of their own on the executor, each holding only what it
// needs, so a listing still waiting when the node goes keeps nothing alive.

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/task.h"
#include "base/date.h"
#include "base/json/wire_json.h"
#include "base/uuid.h"
#include "node/core/workspace/workspace_list.h"
#include "node/core/fileaccess/attachment_pull.h"
#include "node/core/fileaccess/file_service.h"
#include "node/core/fileaccess/part_file_book.h"
#include "node/kit/copy/copy_paths.h"
#include "node/kit/copy/remote_copies.h"
#include "node/kit/mcp/mcp_server.h"
#include "node/kit/net/peer_files.h"
#include "node/kit/net/peer_probe.h"
#include "node/kit/remote/machine_lookup.h"
#include "node/kit/remote/remote_hub.h"
#include "node/kit/run/remote_runs.h"
#include "platform/instance/log_lines.h"
#include "node/core/agent/permission_mode.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "node/wire/net/wire_net.h"
#include "node/wire/session/wire_permission.h"

namespace varnel::kit {

class FileArea;
class NetSupervisor;
class SessionHub;

class RemoteDesk : public std::enable_shared_from_this<RemoteDesk> {
 public:
  // Roots the desk starts run on its executor and hold it weakly.
  static constexpr bool kHeldWeaklyByRoots = true;
  // How long a run's link to another PC stays open for the next run there.
  static constexpr std::chrono::milliseconds kKeepRunLinks{20000};

  // True once nobody waits for the call's answer any more.
  using HungUp = std::function<bool()>;
  using CallResult = MCPServer::CallResult;
  // One tool's operation: the call's arguments object, the calling session, the hang-up
  // test. Runs on the node actor; its failures are results it builds itself.
  using Operation = base::Task<CallResult> (*)(RemoteDesk& desk, base::WireJSON arguments,
                                               base::Uuid caller, HungUp hungUp);
  struct ToolRow {
    std::string_view name;
    Operation run;
  };

  // What this PC allows other PCs' nodes: sessions opened here, and those sessions
  // bypassing permission prompts when asked to.
  struct Admission {
    bool remoteSessions = true;
    bool bypassPermissions = false;
  };

  // What the desk asks of the device network. Each answer is what a PC in no network gets
  // once the supervisor is gone (`through` holds it weakly); the defaults are that answer.
  class Network {
   public:
    virtual ~Network() = default;
    // The record as last published, copied under the supervisor's lock.
    virtual wire::WireNet record() const { return wire::WireNet::off(); }
    // This PC's own device-network id; empty when it has none.
    virtual std::string selfMachine() const { return {}; }
    // One short look at another machine's node, bounded by `timeout` seconds.
    virtual base::Task<PeerProbe> probe(std::string machine, double timeout);
    // A peer session to another machine's node, `timeout` seconds for it to open.
    virtual base::Task<PeerSession::Opened> openPeer(std::string machine, double timeout);
    // The way to other PCs' file routes (callable from a pull's copy thread).
    virtual PeerFiles::Access access() const { return {}; }
  };
  // What the desk tells the node's publishing; the defaults tell nothing.
  class Marks {
   public:
    virtual ~Marks() = default;
    // A calling session's cards changed: the state, its chat and its detail are marked and
    // published at once, so an answered card goes without the publish delay.
    virtual void cardsChanged(const base::Uuid& caller) { (void)caller; }
    // A calling session's remote children changed: its detail goes with the next publish.
    virtual void childrenChanged(const base::Uuid& caller) { (void)caller; }
    // The node state changed (a session was added for another PC): it goes with the next
    // publish.
    virtual void stateChanged() {}
  };
  // This PC as the desk asks of it.
  class Here {
   public:
    virtual ~Here() = default;
    // This node's name as it is now (under the identity store's lock).
    virtual std::string nodeName() const = 0;
    // This node's id in its identity (the sessions it opens elsewhere name it).
    virtual base::Uuid nodeID() const { return {}; }
    // Whether the owner muted a session here (its remote sessions are muted with it).
    virtual bool callerMuted(const base::Uuid& caller) const {
      (void)caller;
      return false;
    }
    virtual Admission admission() const { return {}; }
  };
  // The transfers' way to the file area: the read grants of a put's paths to the receiving
  // PC, where a get's pull copies (a blocking thread), and a pull of another PC's files into
  // a session's folder with English texts for the agent (not started), or the refusal's text.
  class Transfers {
   public:
    virtual ~Transfers() = default;
    virtual void grant(const std::string& transfer, const std::string& machine,
                       const std::vector<std::string>& paths) = 0;
    virtual void runPull(std::function<void()> run) = 0;
    virtual std::variant<std::shared_ptr<core::AttachmentPull>, std::string> makePull(
        const wire::ClientMessage::AttachFromMachine& request, core::AttachmentPull::Report report) = 0;
  };

  struct Services {
    base::Executor& executor;
    base::Clock& clock;
    // The hosted sessions and the workspaces list.
    SessionHub& sessions;
    // None: a PC in no network.
    std::shared_ptr<Network> network;
    std::shared_ptr<Here> here;
    // The node's environment: the user's home folder is read from it.
    std::map<std::string, std::string> environment;
    // None: nothing is told.
    std::shared_ptr<Marks> marks = nullptr;
    platform::LogLines log = {};
    // None: this PC copies no files to or from other PCs.
    std::shared_ptr<Transfers> transfers = nullptr;
    // The part files the copies are writing, written down in the data folder; none: not
    // written down.
    std::shared_ptr<core::PartFileBook> partFiles = nullptr;
    // This PC's file service as the node's clients read it (its sets are shared, so it stays
    // current): what the transfers read of this PC.
    std::optional<core::FileService> files = std::nullopt;
  };

  // The device network through the supervisor, held weakly; `executor` is the desk's, where
  // the probes' answers are read.
  static std::shared_ptr<Network> through(std::weak_ptr<NetSupervisor> net, std::string secret,
                                          base::Executor& executor);

  // The node's areas the desk is made over: the device network (held weakly), the file area
  // (its service read by the transfers, its pulls made while it stands), the pool the pulls
  // copy on (one lane of their own, so they never take every thread), and the node's side.
  struct Areas {
    base::Executor& executor;
    base::Clock& clock;
    platform::LogLines log;
    std::shared_ptr<SessionHub> sessions;
    std::weak_ptr<NetSupervisor> net;
    // This run's mesh secret: the file routes of other PCs are asked with it.
    std::string secret;
    std::shared_ptr<FileArea> files;
    base::BlockingPool& pool;
    std::map<std::string, std::string> environment;
    std::shared_ptr<Here> here;
    std::shared_ptr<Marks> marks;
    // The node's data folder: the book of the part files fetched ("part-files-fetched.txt"),
    // those an earlier run left removed first.
    std::filesystem::path dataFolder;
  };
  // The desk over those areas. A session that leaves the node (stopped, closed, started
  // again) ends what its agent's calls started; one started again is hosted anew at once and
  // keeps its children with memos.
  static std::shared_ptr<RemoteDesk> create(Areas areas);

  static std::shared_ptr<RemoteDesk> create(Services services);

  RemoteHub& hub() { return hub_; }
  const RemoteHub& hub() const { return hub_; }
  // The commands agents of this PC run on other PCs (their calls are the hub's runCalls).
  RemoteRuns& runs() { return *runs_; }
  // The copies agents of this PC make between PCs (their calls are the hub's copyCalls).
  RemoteCopies& copies() { return *copies_; }

  // ---- dispatch ----
  // The tools whose operations the node has, in the catalogue's order.
  static const std::vector<ToolRow>& toolRows();
  // Hands the call to the row whose name equals `name` exactly (case matters); "Unknown
  // tool <name>" with the error flag when none does. Adds, logs and catches nothing.
  base::Task<CallResult> runVarnelTool(std::string name, base::WireJSON arguments,
                                       base::Uuid session, HungUp hungUp);
  // The one way from the MCP endpoint to the desk: the call runs while the desk stands
  // ("Unknown tool <name>" with the error flag once it went). No share of the desk is held
  // while the call waits: its tools check the desk's alive mark after each suspension.
  static base::Task<CallResult> call(std::weak_ptr<RemoteDesk> desk, std::string name, base::WireJSON arguments,
                                     base::Uuid session, HungUp hungUp);
  // The name of the PC a call aims at, for an approval card: its "machine" as the device
  // network knows it (else as given), or the machine of the remote session, run or copy of
  // the caller it names; none otherwise.
  std::optional<std::string> callMachine(const base::WireJSON& arguments, const base::Uuid& caller) const;
  // The tools offered to a session listed in the workspaces and hosted; nothing otherwise.
  // A session another PC opened is offered the smaller list (delegation is one level deep).
  std::optional<std::vector<MCPServer::Tool>> mcpTools(const base::Uuid& session) const;
  // The system-prompt addition of a session's agent; nothing while this PC is in no joined
  // device network (unless another PC opened the session).
  std::optional<std::string> remoteHint(const core::WorkspaceSession& session) const;

  // ---- cards, the tick, ends ----
  std::vector<wire::WirePermission> remoteApprovalCards(const base::Uuid& session) const;
  // Whether `card` is a cross-machine card of that session still waiting for an answer.
  bool isRemoteCard(const base::Uuid& card, const base::Uuid& session) const;
  // Takes the answer of a cross-machine card: true when the card was one of the session's
  // unanswered approvals (allow: allowed; any other answer: declined).
  bool answerRemoteCard(const base::Uuid& card, const base::Uuid& session,
                        const wire::ClientMessage::Decision& decision);
  // The one-second step: finished children nobody collects, waits on, views or touches are
  // closed (never one with memos on the other PC).
  void tickRemote(base::Date now);
  // The tick's step of the command runs: ended calls leave in time.
  void tickRemoteRuns(base::Date now) { runs_->tick(now); }
  // The tick's step of the copies: ended calls leave in time.
  void tickRemoteCopies(base::Date now) { copies_->tick(now); }
  // A calling session's agent ended (`Hosting::Stays`) or the session left the node
  // (`Hosting::Gone`): its open children and unanswered approvals end with it.
  enum class Hosting { Stays, Gone };
  void remoteCallerEnded(const base::Uuid& session, Hosting hosting);
  // Node stop: every peer link of the hub is closed.
  void closeLinks() {
    hub_.closeLinks();
    runs_->closeKept();
  }

  // Closes a child: "session.close" to the other node over its link (when it has both),
  // the link closed, the child marked closed.
  void closeChild(RemoteChild& child, const std::string& reason);
  // The child becomes closed with its end time and reason; its waiters are woken.
  void markClosed(RemoteChild& child, const std::string& reason);
  // A child that never opened ends: failed and withdrawn, `text` told to the agent; its
  // card, if still up, goes at once.
  void withdraw(RemoteChild& child, const std::string& text);
  // Wakes the waits of the children that wait for that approval card.
  void wakeOpening(const base::Uuid& approval);
  // A child ends as failed with `reason` (for users); its link is closed.
  void fail(RemoteChild& child, const std::string& reason);

  // ---- sessions opened on other PCs (remote_sessions.cpp) ----
  // varnel_open_session: checks, the probe, the card in the calling session; then, in the
  // background, the user's answer, the link and the open request. Returns within one call
  // slice: the opened session's handle, an error, or the record to wait on.
  base::Task<CallResult> varnelOpen(base::WireJSON arguments, base::Uuid caller, HungUp hungUp);
  // varnel_wait: the remote turn's result (done, needsHuman), a timeout after one slice,
  // or the session's end.
  base::Task<CallResult> varnelWait(base::WireJSON arguments, base::Uuid caller, HungUp hungUp);
  CallResult varnelSend(const base::WireJSON& arguments, const base::Uuid& caller);
  CallResult varnelRead(const base::WireJSON& arguments, const base::Uuid& caller);
  CallResult varnelClose(const base::WireJSON& arguments, const base::Uuid& caller);
  // The child a handle names, only for its own caller; null otherwise.
  std::shared_ptr<RemoteChild> child(const base::WireJSON& arguments, const base::Uuid& caller) const;
  // The caller's children its clients are shown (neither waiting for the card nor
  // withdrawn), oldest first; nothing when there are none.
  std::optional<std::vector<wire::WireRemoteChild>> remoteChildren(const base::Uuid& caller) const;
  // The calling session's unanswered open cards.
  int remoteApprovalCount(const base::Uuid& session) const;
  // One event of a child's peer link; ignored unless `link` is the child's own.
  base::Task<void> remoteEvent(base::Uuid id, const PeerLink* link, PeerLink::Event event);
  // The child's state from what the other node shows; its record published when changed.
  void evaluate(RemoteChild& child);
  // The caller's mute changed: its open children's sessions are muted or unmuted there.
  void remoteCallerMuteChanged(const base::Uuid& caller);

  // ---- sessions other PCs open here (delegated_sessions.cpp) ----
  // "session.openRemote": the answer for the requesting node. `fromPeer`: the client came
  // through the device network (any other client is refused).
  wire::ServerMessage::RemoteSessionOpened openRemoteSession(const wire::WireRemoteOpen& open, bool fromPeer);
  // The launch mode of a session another PC opened asking to bypass permission prompts,
  // while bypassing is allowed; nothing otherwise.
  std::optional<core::PermissionMode> remoteLaunchMode(const base::Uuid& session) const;
  // The opener's node follows a session here: its detail (with the viewer count) goes
  // out with the next publish.
  void followedFromPeer(const base::Uuid& session) {
    services_.marks->childrenChanged(session);
  }
  // A client's focus or attention moved off or onto these sessions: those another PC opened
  // send their detail (with the viewer count the opener reads) with the next publish.
  void delegatedFocusChanged(std::initializer_list<std::optional<base::Uuid>> sessions);
  // A session leaves the list: its bypass mark goes with it.
  void forgetDelegated(const base::Uuid& session) { hub_.bypass.erase(session); }

  // ---- files moved with sessions on other PCs (remote_transfers.cpp) ----
  // varnel_send_files and varnel_fetch_files: checks, the pick, the transfer (with its card
  // when one is needed), then its outcome within one call slice; with "transfer" the outcome
  // of that transfer.
  base::Task<CallResult> varnelSendFiles(base::WireJSON arguments, base::Uuid caller, HungUp hungUp);
  base::Task<CallResult> varnelFetchFiles(base::WireJSON arguments, base::Uuid caller, HungUp hungUp);
  // The string elements of a JSON array, trimmed, blank ones dropped; nothing when none is left.
  static std::optional<std::vector<std::string>> pathList(const base::WireJSON* value);
  // A path on the child's PC made absolute from `folder`, in that PC's style.
  static std::string remotePath(std::string_view path, std::string_view folder, const std::optional<std::string>& os);
  // The folder on the child's PC where sent files land.
  static std::string destinationFolder(const RemoteChild& child, const std::optional<wire::WireAttachPlace>& place);
  // Checks and sizes paths of this PC (blocking): absolute, readable, existing.
  static std::variant<RemoteFilePick, RemoteFileFailure> pickLocal(const std::vector<std::string>& paths,
                                                                   const core::FileService& files, bool includeAll);
  // Learns which paths of another PC are folders (blocking); never fails.
  static RemoteFilePick pickPeer(const std::vector<std::string>& paths, const PeerFiles::Access& access,
                                 const std::string& machine, bool includeAll);
  // Whether every path lies in the folder, by canonical forms (blocking: links are followed).
  static bool insideFolder(const std::vector<std::string>& paths, const std::string& folder);
  // The agent's "done" answer for a transfer.
  static base::WireJSON transferResult(const RemoteChild& child, const RemoteTransfer& transfer);
  // A pull's report for a transfer of the child; a report of no current request is dropped.
  void transferProgress(const base::Uuid& child, wire::WireAttachPull report);
  // After the child's link was rebuilt: running sends go again for what has not arrived.
  void resumeTransfers(RemoteChild& child);
  // The files given at the open go as a send that needs no card; large folders go unasked.
  void sendOpenFiles(RemoteFilePick pick, RemoteChild& child, bool includeAll);
  // The calling session ended: its file cards are declined and its fetches stopped.
  void remoteFilesCallerEnded(const base::Uuid& session);
  // The session's unanswered file cards, by their ids' text.
  std::vector<wire::WirePermission> fileApprovalCards(const base::Uuid& session) const;
  bool isFileCard(const base::Uuid& card, const base::Uuid& session) const;
  // Records the answer of one of the session's unanswered file cards (allow: allowed).
  bool answerFileCard(const base::Uuid& card, const base::Uuid& session,
                      const wire::ClientMessage::Decision& decision);

  // ---- tools ----
  // varnel_list_machines: this PC, then every machine of the device network, each online
  // one probed at the same time (at most kProbeTimeout seconds in all).
  static constexpr double kProbeTimeout = 8;
  base::Task<CallResult> varnelListMachines(base::Uuid caller);
  // The machine an agent's "machine" argument names, or the refusal text for the agent.
  std::variant<wire::WireNet::Machine, PeerMachineFailure> peerMachine(
      std::string_view machine, std::string_view hereHint) const;

 private:
  explicit RemoteDesk(Services services);
  base::Date now() const;
  // The transfers' grants and pull threads as the copies take them; none without transfers.
  std::function<void(const std::string&, const std::string&, const std::vector<std::string>&)> grants() const;
  std::function<void(std::function<void()>)> pulls() const;
  // An ended child's bulk freed, and the caller's ended children beyond `keepClosed` gone.
  void release(RemoteChild& child);
  base::Task<void> runOpen(base::Uuid id);
  base::Task<CallResult> openOutcome(std::shared_ptr<RemoteChild> child, base::Clock::SteadyTime deadline,
                                     HungUp hungUp);
  // A peer link to the child's machine, its events routed to remoteEvent; false (and the
  // child's reason) when none opened.
  base::Task<bool> connect(std::shared_ptr<RemoteChild> child);
  base::Task<void> reconnect(std::shared_ptr<RemoteChild> child);
  void unclaimed(RemoteChild& child);
  void follow(RemoteChild& child);
  void syncMute(RemoteChild& child);
  void publishDetailIfChanged(RemoteChild& child);
  CallResult waitResult(const RemoteChild& child, std::string_view state) const;
  // The transfers' steps (remote_transfers.cpp).
  // A send or fetch call: on the executor, the child the arguments name, the call's deadline
  // and a given "transfer" handle waited on; otherwise a new transfer of that direction.
  base::Task<CallResult> transferCall(RemoteTransfer::Direction direction, base::WireJSON arguments, base::Uuid caller,
                                      HungUp hungUp);
  // The new transfer's checks, pick and start, then its outcome until `deadline`; awaited at
  // once by transferCall, whose arguments these are.
  base::Task<CallResult> newSend(const base::WireJSON& arguments, base::Uuid caller, std::shared_ptr<RemoteChild> child,
                                 base::Clock::SteadyTime deadline, HungUp hungUp);
  base::Task<CallResult> newFetch(const base::WireJSON& arguments, base::Uuid caller,
                                  std::shared_ptr<RemoteChild> child, base::Clock::SteadyTime deadline, HungUp hungUp);
  base::Task<CallResult> transferOutcome(std::shared_ptr<RemoteChild> child, std::shared_ptr<RemoteTransfer> transfer,
                                         base::Clock::SteadyTime deadline, HungUp hungUp);
  bool waitsForCard(const RemoteTransfer& transfer) const;
  base::WireJSON pendingTransfer(const RemoteChild& child, const RemoteTransfer& transfer) const;
  void begin(std::shared_ptr<RemoteTransfer> transfer, RemoteChild& child, std::optional<wire::WireRemoteRequest> asking);
  base::Task<void> runTransfer(base::Uuid child, std::string handle);
  void start(RemoteTransfer& transfer, RemoteChild& child);
  void finish(RemoteTransfer& transfer, RemoteChild& child);
  void failTransfer(RemoteTransfer& transfer, RemoteChild& child, const std::string& text);
  void cancel(RemoteTransfer& transfer, RemoteChild& child, const std::string& text);
  void stopFetch(RemoteTransfer& transfer);
  void release(RemoteTransfer& transfer);
  void askLarge(RemoteTransfer& transfer, RemoteChild& child);
  base::Task<void> waitLarge(base::Uuid child, std::string handle, base::Uuid card);
  void confirmLarge(RemoteTransfer& transfer, RemoteChild& child);
  void dropFileApproval(const base::Uuid& card);
  void sendHeldTask(const std::string& task, const std::vector<std::string>& mentions, RemoteChild& child);

  Services services_;
  const std::string home_;
  RemoteHub hub_;
  // Over hub_'s runCalls and waits: made after the hub, gone before it.
  std::unique_ptr<RemoteRuns> runs_;
  // Over hub_'s copyCalls and waits, likewise.
  std::unique_ptr<RemoteCopies> copies_;
};

}  // namespace varnel::kit
