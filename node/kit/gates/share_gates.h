#pragma once
// ShareGates: the owner's approval of the cross-PC tool calls of a session shared with a
// writer guest. A guest who may write steers the agent, and the agent's tools act on the
// owner's other PCs; so every such call of a session with a writer (`ShareBook::hasWriter`,
// paused writers included) waits for the owner's card before it runs. Follow-up calls on
// something an approved (or ungated) call started pass without asking: the handles its
// result named ("session", "run", "transfer") are approved for the calling session.
//
//   auto gates = ShareGates::create(ShareGates::Services{.executor = actor, ...});
//   CallResult r = co_await gates->call("varnel_run", args, session, hungUp);
//   gates->answerCard(card, session, /*allowed=*/true);   // the owner's answer
//
// A gated call becomes a `ShareGateRequest`, shown as a "shareGate" card of the calling
// session (owner only). The call waits one slice (45 s) for the owner; undecided, the agent
// gets {"approval", "next", "state": "waitingApproval"} and collects the outcome later with
// varnel_wait {"approval": id}. Approved, the gate runs the call itself (`Tools::run`)
// and keeps its result for the waiting or a later call. Undecided requests are refused
// after 600 s; an agent that hangs up (the hang-up test, or the MCP route cancelling the
// call's task) refuses an undecided request and asks a running approved call to stop.
// A session whose last writer goes, or which ends, refuses its undecided requests.
//
// Thread safety: affine to its executor (the node's actor): every member is used there and
// the Tasks hop there first. `ShareGateHangUp` alone is read from the approved run under
// its own lock. Waiting calls and approved runs hold the gates weakly and end when they go.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/task.h"
#include "base/async/waiters.h"
#include "base/date.h"
#include "base/json/wire_json.h"
#include "base/uuid.h"
#include "node/kit/mcp/mcp_server.h"
#include "node/wire/session/wire_permission.h"
#include "node/wire/vocabulary/wire_share.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

class RemoteDesk;
class SessionControls;
class SessionHub;
class ShareDesk;

// The cancel flag an approved run shares with the call that waits for it. Thread-safe.
class ShareGateHangUp {
 public:
  void cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
  }
  bool cancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
  }

 private:
  mutable std::mutex lock_;
  bool cancelled_ = false;  // guarded by lock_
};

// One gated call. Shared by the waiting calls, the owner's answer, the tick and the run.
struct ShareGateRequest {
  base::Uuid id;      // also the card's id
  base::Uuid caller;  // the session whose agent called
  std::string tool;   // the plain tool name, e.g. "varnel_run"
  base::WireJSON arguments = base::WireJSON::object();
  wire::WireShareGate gate;  // what the owner's card shows
  base::Date created;
  base::Clock::SteadyTime createdSteady{};
  std::optional<bool> decision;  // none: undecided; true: approved
  std::optional<base::Date> decidedAt;
  std::optional<MCPServer::CallResult> result;  // the approved call's, once it finished
  std::optional<base::Date> finishedAt;
  std::shared_ptr<ShareGateHangUp> hangUp = std::make_shared<ShareGateHangUp>();

  // The owner's card: kind "shareGate", owner only, the arguments as its input.
  wire::WirePermission permission() const;
};

struct ShareGateTiming {
  double approval = 600;  // seconds the owner has to decide
  double callSlice = 45;  // seconds one tool call waits
  std::chrono::milliseconds waitCheck{1000};  // a waiting call re-checks this often
};

class ShareGates : public std::enable_shared_from_this<ShareGates> {
 public:
  static constexpr bool kHeldWeaklyByRoots = true;

  using CallResult = MCPServer::CallResult;
  using HungUp = std::function<bool()>;

  // ---- texts (for the agent, English; logs Korean) ----
  static constexpr std::string_view kRefused = "The person who shared this session did not approve this.";
  static constexpr std::string_view kCancelled = "Cancelled.";
  static constexpr std::string_view kUnknownApproval = "Unknown approval.";
  static constexpr std::string_view kGone = "Varnel Code on this PC is stopping; the call was not followed further.";
  static constexpr std::string_view kTooManyWaiting =
      "Too many calls of this session already wait for the approval of the person who shared it. "
      "Collect them with varnel_wait, or wait for their answers, before asking for another.";
  // Undecided requests one session may hold; the next call is refused with kTooManyWaiting.
  static constexpr std::size_t kMaxUndecided = 16;
  // The longest text of a card's input, in bytes: a longer one is cut before the character
  // (grapheme cluster) the bound falls in, ending in "…" (the call keeps all).
  static constexpr std::size_t kMaxCardText = 4096;
  static constexpr std::string_view kOwnerAnswered = "공유한 사람이 답해";
  static constexpr std::string_view kExpired = "제때 답이 없어";
  static constexpr std::string_view kHungUp = "claude가 그만둬";
  static constexpr std::string_view kSessionEnded = "세션이 끝나";
  static constexpr std::string_view kWriterGone = "쓰기인 사람이 없어져";

  // What the gates ask of the sessions: the share book, the hub and the controls.
  class Sessions {
   public:
    virtual ~Sessions() = default;
    // Whether the session is shared with a writer (paused entries count).
    virtual bool hasWriter(const base::Uuid& session) const = 0;
    // Whether the session is hosted on this node now.
    virtual bool hosted(const base::Uuid& session) const = 0;
    // The display name of the guest whose text the session received last; none for the owner.
    virtual std::optional<std::string> lastSender(const base::Uuid& session) const = 0;
  };
  // The dispatcher behind the gates.
  class Tools {
   public:
    virtual ~Tools() = default;
    // The name of the PC a call aims at (its "machine", the remote session, run or copy it
    // names), for the card; none when it names none.
    virtual std::optional<std::string> machine(const base::WireJSON& arguments, const base::Uuid& caller) const = 0;
    // Runs one tool call of the session. The gates may go while it runs: what it returns
    // holds what it needs itself.
    virtual base::Task<CallResult> run(std::string tool, base::WireJSON arguments, base::Uuid caller,
                                       HungUp hungUp) = 0;
  };
  class Marks {
   public:
    virtual ~Marks() = default;
    // The calling session's cards changed: state, chat and detail marked and published at once.
    virtual void cardsChanged(const base::Uuid& caller) = 0;
  };

  struct Services {
    base::Executor& executor;
    base::Clock& clock;
    platform::LogLines log;
    // None: no session has a writer or is hosted.
    std::shared_ptr<Sessions> sessions;
    // None: every call answers "Unknown tool".
    std::shared_ptr<Tools> tools;
    // None: nothing is told.
    std::shared_ptr<Marks> marks = nullptr;
    ShareGateTiming timing{};
  };

  static std::shared_ptr<ShareGates> create(Services services);

  // The areas the node's gates are made over (gate_links.cpp): the remote desk the calls run
  // on and the controls (the last sender), held weakly; the share book, watched: a session
  // that loses its last writer refuses what waits for the owner before the change is
  // acknowledged; the hub, whose ended sessions refuse theirs; and the node's publishing.
  struct Areas {
    base::Executor& executor;
    base::Clock& clock;
    platform::LogLines log;
    std::weak_ptr<RemoteDesk> remote;
    std::shared_ptr<ShareDesk> shares;
    std::shared_ptr<SessionHub> sessions;
    std::weak_ptr<SessionControls> controls;
    std::shared_ptr<Marks> marks;
  };
  // The gates and their watch of the share book, which the node ends before the book goes.
  struct Wired {
    std::shared_ptr<ShareGates> gates;
    std::int64_t watch = 0;
  };
  static Wired create(Areas areas);
  // The tool calls through the remote desk, held weakly (`RemoteDesk::call`, the one way to
  // it; `RemoteDesk::callMachine` names the PC).
  static std::shared_ptr<Tools> onDesk(std::weak_ptr<RemoteDesk> desk);

  // ---- the rules (pure) ----
  // Whether the call needs the owner: see the table in the .cpp. `approved` holds the
  // caller's approved handles (upper-case UUID texts, or the texts themselves).
  static bool needsApproval(std::string_view tool, const base::WireJSON& arguments,
                            const std::set<std::string>& approved);
  // The "session", "run" and "transfer" strings of a JSON object result text, trimmed, a
  // UUID in its upper-case text; none for any other text.
  static std::vector<std::string> handles(std::string_view text);
  // {"approval", "next", "state"}: compact, sorted keys, plain slashes.
  static std::string result(const base::Uuid& id, std::string_view state, std::string_view next);
  // The "approved" result: the approved call still runs.
  static std::string approved(const base::Uuid& id);
  // The text telling the agent to wait again: {"approval": "<id>"} in the next call.
  static std::string waitingNext(const base::Uuid& id);

  // ---- the MCP endpoint's call ----
  // The gate first; when it lets the call through, the call runs (`Tools::run`) and the
  // handles of a session that had a writer are approved. Failures are results.
  base::Task<CallResult> call(std::string tool, base::WireJSON arguments, base::Uuid caller, HungUp hungUp);
  // The gate's own answer for the call, or none when it may run as it is.
  base::Task<std::optional<CallResult>> shareGated(std::string tool, base::WireJSON arguments, base::Uuid caller,
                                                   HungUp hungUp);
  void approveShareHandles(const std::vector<std::string>& handles, const base::Uuid& caller);

  // ---- the owner, the tick, the ends ----
  // Whether `card` is an undecided request of that session (its card is up).
  bool isGateCard(const base::Uuid& card, const base::Uuid& session) const;
  // The owner's answer: decides the session's undecided request `card`; false when there
  // is no such request of that session.
  bool answerCard(const base::Uuid& card, const base::Uuid& session, bool allowed);
  // Decides the request (true) unless it was decided already (false, nothing changes).
  bool decideShareGate(ShareGateRequest& request, bool allowed, std::string_view because);
  // The one-second step: undecided requests expire; delivered-never requests leave in time.
  void tickShareGates();
  // The session's undecided requests, oldest first (ties by id text).
  std::vector<std::shared_ptr<ShareGateRequest>> pendingShareGates(const base::Uuid& session) const;
  std::vector<wire::WirePermission> shareGateCards(const base::Uuid& session) const;
  // The calling session's agent ended or the session left: its undecided requests are
  // refused; once it is no longer hosted its requests and handles go.
  void shareGatesCallerEnded(const base::Uuid& session);
  // The share book changed: sessions without a writer refuse their undecided requests
  // (before the change is acknowledged: the share book's watcher runs this).
  void refuseWithoutWriter();

  const std::map<base::Uuid, std::shared_ptr<ShareGateRequest>>& gates() const { return gates_; }
  const std::map<base::Uuid, std::set<std::string>>& approvedHandles() const { return approvedHandles_; }

 private:
  explicit ShareGates(Services services);
  bool hasWriter(const base::Uuid& session) const { return services_.sessions && services_.sessions->hasWriter(session); }
  void cardsChanged(const base::Uuid& caller) const {
    if (services_.marks) services_.marks->cardsChanged(caller);
  }
  base::Date now() const;
  base::Task<CallResult> outcome(std::shared_ptr<ShareGateRequest> request, base::Clock::SteadyTime deadline,
                                 HungUp hungUp);
  void runApproved(const base::Uuid& id);
  void forget(const std::shared_ptr<ShareGateRequest>& request);
  void logDecision(const ShareGateRequest& request, bool allowed, std::string_view because) const;
  void refuseNow(ShareGateRequest& request, std::string_view because);

  Services services_;
  std::map<base::Uuid, std::shared_ptr<ShareGateRequest>> gates_;
  std::map<base::Uuid, std::set<std::string>> approvedHandles_;
  base::Waiters<base::Uuid> waits_;
};

}  // namespace varnel::kit
