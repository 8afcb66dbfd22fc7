#pragma once
// RemoteHub: the node's one store of what its agents do on other PCs: the sessions they
// opened there (`RemoteChild`, by the handle the agent holds), the approval cards that wait
// for the user before such a session opens (`RemoteApproval`, by card id), and the timing
// every cross-machine tool reads. Waiting tool calls park on `waits`, keyed by the id of
// the child or call they wait for; every change of one notifies its id.
//
//   RemoteHub hub;
//   hub.approvals.emplace(approval->id, approval);
//   co_await hub.waits.wait(child->id, clock.steadyNow() + hub.timing.waitCheck);
//
// Thread safety: every field is touched on the node actor only, except `waits`, which
// locks itself (woken tool calls resume on the actor later).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/waiters.h"
#include "base/date.h"
#include "base/uuid.h"
#include "node/core/fileaccess/attachment_pull.h"
#include "node/kit/copy/remote_copies.h"
#include "node/kit/net/peer_session.h"
#include "node/kit/remote/remote_transfer.h"
#include "node/kit/run/remote_runs.h"
#include "node/wire/session/wire_permission.h"
#include "node/wire/session/wire_remote_session.h"
#include "node/wire/session/wire_segment.h"
#include "node/wire/session/wire_session.h"
#include "node/wire/session/wire_session_detail.h"

namespace varnel::kit {

// The constants of cross-machine work, in seconds unless named otherwise.
struct RemoteTiming {
  double approval = 600;       // an open-session card waits this long for the user
  double idleClose = 1800;     // a finished child nobody waits for, views or touches
  double openReply = 30;       // the other node's answer to an open request
  double reconnectDelay = 2;   // before a lost peer link is opened again
  int reconnectLimit = 5;      // reopen attempts of a lost peer link
  double callSlice = 45;       // the longest one tool call stays inside the node
  int keepClosed = 20;         // ended children kept per calling session
  std::chrono::milliseconds waitCheck{1000};  // waiting calls re-check this often
  double unclaimedClose = 300;  // a finished child whose result nobody collected
  bool operator==(const RemoteTiming&) const = default;
};

// One open-session request waiting for the user's answer on its card.
struct RemoteApproval {
  base::Uuid id;      // also the card's id
  base::Uuid caller;  // the calling session, whose owner answers
  wire::WireRemoteRequest request;
  std::optional<bool> decision;  // empty until answered; true: allowed

  // The card the calling session shows for it.
  wire::WirePermission permission() const;
};

// One session an agent of this PC opened on another PC.
struct RemoteChild {
  using State = wire::WireRemoteChild::State;

  base::Uuid id;      // the handle
  base::Uuid caller;  // the calling session
  std::string machine;      // the target's device-network id
  std::string machineName;  // the target's display name
  std::optional<base::Uuid> node;
  std::string folder;
  std::string task;
  base::Date startedAt;
  State state = State::Opening;
  std::optional<base::Date> endedAt;
  std::optional<std::string> reason;
  std::optional<base::Uuid> session;  // the session there, once opened
  std::optional<base::Uuid> claudeSession;
  std::shared_ptr<PeerLink> link;  // the open link to the other node, if any
  // The key that ties the open request to the other node's answer.
  std::string request;
  // The other node's answer to the open request, once it came.
  struct OpenReply {
    std::optional<base::Uuid> session;
    std::optional<base::Uuid> claudeSession;
    std::optional<std::string> error;
  };
  std::optional<OpenReply> openReply;
  std::optional<std::string> openedFolder;  // the folder the other node used
  std::set<std::string, std::less<>> features;  // from the other node's hello
  std::optional<std::string> os;
  std::optional<std::string> model;
  // What the session there shows, as the other node publishes it.
  std::optional<wire::WireDisplay::State> display;
  std::optional<wire::WireSessionDetail> detail;
  int reconnects = 0;  // reopen attempts since the last link that held
  // The link was opened again and the session's chat is being sent anew: until it came, the
  // copy is no ground for a finished turn.
  bool chatPending = false;
  // How many "state" messages showing the session there came.
  std::uint64_t stateReports = 0;

  // What one turn there showed: a new value in `startRemoteTurn`, the one step every path
  // that starts a turn goes through, so no turn inherits the last one's.
  struct Turn {
    // Since when the session there shows its turn finished while its chat has no reply to
    // the turn yet (the transcript comes after the agent's own report of the end).
    std::optional<base::Date> replyAwaitedSince;
    // The reply of the copy, with the count of state reports at which it first showed. The
    // other node may send a session's chat ahead of its state (it holds the state back until
    // its change is on disk): a reply is no ground for a finished turn by itself until a
    // state came after it.
    std::optional<std::string> replySegment;
    std::uint64_t replySeenAtReport = 0;
    bool seen = false;                        // the session there showed working in the turn
    std::optional<std::string> baselineUser;  // the newest prompt before the turn
    std::optional<base::Date> doneSince;
    bool deliveredDone = false;  // a wait or read gave the turn's end to the caller
  };
  Turn turn;

  bool mutedSent = false;  // the caller's mute as last told to the other node
  // What the caller's clients were last shown of it.
  std::optional<wire::WireRemoteChild> publishedWire;
  bool publishedListed = false;
  std::optional<base::Date> exitSeenAt;
  int memos = 0;  // memos of the session there: while any, it is never closed on its own
  std::vector<wire::WireSegment> chat;
  // The tokens of the turn the session there is in, folded into `tokens` when it ends: not
  // per turn here, as a text sent while it works joins that turn there.
  std::int64_t turnTokens = 0;
  std::int64_t tokens = 0;
  int waiters = 0;  // tool calls waiting on it now
  base::Date lastWaited;
  bool closing = false;
  std::optional<base::Uuid> approval;  // the card it waits for; empty once answered
  bool withdrawn = false;
  std::optional<std::string> toolError;
  bool callerAway = false;
  std::optional<base::Date> unclaimedSince;
  bool userTouched = false;
  int viewers = 0;
  std::optional<base::Date> lastViewed;
  // The file transfers with the session there, by handle, and the newest of them.
  std::map<std::string, std::shared_ptr<RemoteTransfer>, std::less<>> transfers;
  std::shared_ptr<RemoteTransfer> lastTransfer;
  // The transfer of the files given at the open, and the task held back until they arrived
  // (or why it was not sent).
  std::optional<RemoteFilePick> openFiles;  // files chosen to go with the open
  bool openIncludeAll = false;
  std::optional<std::string> openTransfer;
  std::optional<std::string> heldTask;
  std::optional<std::string> heldTaskFailure;

  // Neither closed nor failed.
  bool isOpen() const { return state != State::Closed && state != State::Failed; }
  // Open, and the other node has not opened it yet.
  bool isPending() const { return isOpen() && !session; }
  // The newest finished reply of the session there after the newest delivered prompt
  // (any finished reply when no prompt was delivered); nothing while the prompt is last.
  std::optional<std::string> lastReply() const;
  // What the session there waits for from a person, for the agent; nothing when it waits
  // for nobody.
  std::optional<std::string> humanReason() const;
  // The record the caller's clients are shown.
  wire::WireRemoteChild wire() const;
};

class RemoteHub {
 public:
  std::map<base::Uuid, std::shared_ptr<RemoteChild>> children;
  std::map<base::Uuid, std::shared_ptr<RemoteApproval>> approvals;
  // The cards that stand before files move, by card id.
  std::map<base::Uuid, std::shared_ptr<RemoteFileApproval>> fileApprovals;
  // The pulls of fetches this node runs itself, by "remote|" and the transfer's request.
  std::map<std::string, std::shared_ptr<core::AttachmentPull>> fetches;
  // The commands agents run on other PCs, by run id (RemoteRuns keeps them).
  RemoteRuns::Calls runCalls;
  // The copies agents make between PCs, by call id (RemoteCopies keeps them).
  RemoteCopies::Calls copyCalls;
  // Sessions opened here for another PC that may start with permission prompts bypassed.
  std::set<base::Uuid> bypass;
  RemoteTiming timing;
  base::Waiters<base::Uuid> waits;

  // The caller's approvals that wait for an answer, as cards in the order of their ids'
  // text (stable between publishes).
  std::vector<wire::WirePermission> approvalCards(const base::Uuid& caller) const;
  // The caller's children that are neither closed nor failed, oldest first.
  std::vector<std::shared_ptr<RemoteChild>> openChildren(const base::Uuid& caller) const;
  // Closes every child's, run call's and copy call's peer link (node stop); nothing else
  // changes.
  void closeLinks();
};

}  // namespace varnel::kit
