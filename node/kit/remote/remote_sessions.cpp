// The sessions an agent of this PC opens on another PC: varnel_open_session (the card, the
// link, the open request), the link's events (the child's state from what the other node
// publishes, a lost link opened again), varnel_wait, varnel_send, varnel_read and
// varnel_close, and the child's end (fail, follow, mute, the published record).
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/async/blocking_pool.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/text/grapheme.h"
#include "base/text/whitespace.h"
#include "node/core/agent/model_catalog.h"
#include "node/core/chat/message_preview.h"
#include "node/core/terminal/mode_line.h"
#include "node/kit/net/gateway.h"
#include "node/kit/remote/remote_desk.h"
#include "node/kit/remote/remote_results.h"
#include "node/kit/session/session_hub.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

using base::WireJSON;

namespace {

using DisplayState = wire::WireDisplay::State;
using Segment = wire::WireSegment;

// Wraps a text as an error result; the `true` is the error flag, which successful results set to
// false.
MCPServer::CallResult sessionRefusal(std::string text) { return {std::move(text), true}; }

// A string argument of the open, trimmed of white space and line breaks; another type is empty.
std::string openArgument(const WireJSON& arguments, std::string_view key) {
  // The value and its string form are checked apart, since the argument may be missing or of
  // another type; both end as the empty string that callers test for.
  const WireJSON* value = arguments[key];
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? std::string(base::text::trimmingWhitespaceAndNewlines(*text)) : std::string();
}

// Returned by calls that resume after a suspension and find the desk gone. It is a constant
// outside the desk because no member can be read by then.
constexpr std::string_view kStopping = "Varnel Code on this PC is stopping; the session was not followed further.";
// The most children one calling session may have open, counting one whose machine is still being
// probed.
constexpr int kChildLimit = 3;
constexpr double kConnectTimeout = 20;
constexpr double kProbeSeconds = 8;
// Counted in user-perceived characters, not bytes, where the last reply is put into a wait result.
constexpr std::size_t kReplyLimit = 8000;
// How long a finished turn without a reply in the copy is taken for still working.
constexpr double kReplyGrace = 2.0;
// How long a reply that no state of the session there followed yet is taken for a turn
// still working, when the session was never seen working in the turn.
constexpr double kUnreportedReplyGrace = 10.0;

// Turns the settings kept as fractional seconds into the clock's own duration; anything finer than
// a clock tick is cut off.
base::Clock::Duration remoteSeconds(double seconds) {
  return std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---- the child's derived values ----

std::optional<std::string> RemoteChild::lastReply() const {
  // Finds the newest delivered prompt first, since a reply before it belongs to an earlier turn.
  // With prompt, reply A, prompt the result is nothing, not A. A queued prompt does not count, so
  // prompt, reply A, queued prompt still gives A. Without any delivered prompt the whole copy is
  // searched.
  std::optional<std::size_t> user;
  for (std::size_t i = chat.size(); i-- > 0;)
    if (chat[i].kind == Segment::Kind::User && !chat[i].pending) {
      user = i;
      break;
    }
  if (user && *user + 1 == chat.size()) return std::nullopt;
  const std::size_t from = user ? *user + 1 : 0;
  for (std::size_t i = chat.size(); i-- > from;) {
    const Segment& segment = chat[i];
    // A segment still marked live is passed over, so a half-written text is never given out as the
    // reply.
    if (segment.kind == Segment::Kind::Assistant && !segment.live.value_or(false) && segment.text) return segment.text;
  }
  return std::nullopt;
}

// Says what the session waits for, from the most to the least specific: the title of the first
// open permission, then a hint about its terminal, then the bare display state. Nothing is
// returned when none applies, and the wait result then puts in its own general words.
std::optional<std::string> RemoteChild::humanReason() const {
  if (detail && !detail->permissions.empty()) return detail->permissions.front().title;
  if (detail && detail->hint) {
    using Kind = wire::WireHint::Kind;
    // The stuck flag separates a trust prompt that was merely seen from one that could not be
    // answered; only the second text asks the user to act.
    if (detail->hint->kind == Kind::FolderTrust)
      return detail->hint->stuck.value_or(false)
                 ? "the folder trust prompt on that PC: Varnel could not answer it, so the user must open that "
                   "session and choose to trust the folder"
                 : "the folder trust prompt";
    if (detail->hint->kind == Kind::WaitingInTerminal) return "a prompt in its terminal";
  }
  if (display == DisplayState::AwaitingPermission) return "a permission prompt";
  return std::nullopt;
}

// Builds the record that is published for the calling session. It is also compared with the last
// published one to decide whether to announce a change, so a value added here causes an
// announcement whenever it changes.
wire::WireRemoteChild RemoteChild::wire() const {
  wire::WireRemoteChild out{.id = id,
                            .node = node,
                            .machine = machine,
                            .machineName = machineName,
                            .session = session,
                            .claudeSession = claudeSession,
                            .folder = folder,
                            .task = wire::WireRemoteRequest::preview(task, wire::WireRemoteRequest::taskPreviewLength),
                            .state = state,
                            .startedAt = startedAt,
                            .endedAt = endedAt,
                            .tokens = std::nullopt,
                            .lastReply = std::nullopt,
                            .reason = reason,
                            .files = std::nullopt};
  // Finished turns and the running one are counted apart and added up here. A sum of zero leaves
  // the field out.
  if (tokens + turnTokens > 0) out.tokens = tokens + turnTokens;
  if (lastTransfer) out.files = lastTransfer->wire();
  if (auto reply = lastReply()) {
    auto line = core::MessagePreview::line(*reply, 200);
    // When the preview gives no line or an empty one, the whole reply is used, so a reply that
    // exists is not published as blank.
    out.lastReply = line && !line->empty() ? *line : *reply;
  }
  return out;
}

// ---- lookups and lists ----

std::shared_ptr<RemoteChild> RemoteDesk::child(const WireJSON& arguments, const base::Uuid& caller) const {
  // Resolves the handle of a tool call to one of the caller's own children. Null covers a missing
  // or malformed handle, an unknown one and one of another caller.
  const WireJSON* value = arguments["session"];
  const std::string* text = value ? value->stringValue() : nullptr;
  if (!text) return nullptr;
  // Spaces and tabs around a pasted handle are forgiven; a line break is not.
  const auto id = base::Uuid::parse(base::text::trimmingWhitespace(*text));
  if (!id) return nullptr;
  const auto found = hub_.children.find(*id);
  // A child of another session is answered just like an unknown handle, so one session can neither
  // drive nor detect the children of another.
  if (found == hub_.children.end() || found->second->caller != caller) return nullptr;
  return found->second;
}

std::optional<std::vector<wire::WireRemoteChild>> RemoteDesk::remoteChildren(const base::Uuid& caller) const {
  std::vector<std::shared_ptr<RemoteChild>> listed;
  // A child whose approval is pending is left out, and that includes the time of the probe,
  // because the approval id is set before it starts. It appears once the user has said yes.
  for (const auto& [id, child] : hub_.children)
    if (child->caller == caller && !child->approval && !child->withdrawn) listed.push_back(child);
  if (listed.empty()) return std::nullopt;
  // Oldest first. The sort is stable, so children started at the same moment keep the order in
  // which they were gathered.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a->startedAt < b->startedAt; });
  std::vector<wire::WireRemoteChild> out;
  for (const auto& child : listed) out.push_back(child->wire());
  return out;
}

int RemoteDesk::remoteApprovalCount(const base::Uuid& session) const {
  // An approval without a decision is still waiting for the user; a given yes or no is a decision
  // either way and is no longer counted.
  const auto waiting = [&](const auto& entry) { return entry.second->caller == session && !entry.second->decision; };
  return static_cast<int>(std::count_if(hub_.approvals.begin(), hub_.approvals.end(), waiting) +
                          std::count_if(hub_.fileApprovals.begin(), hub_.fileApprovals.end(), waiting));
}

// ---- opening ----

base::Task<RemoteDesk::CallResult> RemoteDesk::varnelOpen(WireJSON arguments, base::Uuid caller, HungUp hungUp) {
  // Checks the arguments, reserves a child, probes the machine, picks the files to send and puts
  // up the approval card. The opening itself then runs as a task of its own, and this call only
  // watches it for one time slice, so the call may return while the user has not answered yet.
  base::Executor& executor = services_.executor;
  // Every suspension may outlast the desk. This weak pointer lives in the coroutine and can still
  // be asked afterwards, so it must be checked after each wait before any member is touched.
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  co_await executor;
  // Queued without a share of the desk: it may have gone meanwhile.
  if (alive.expired()) co_return sessionRefusal(std::string(kStopping));
  // Being listed is not enough: the caller must also have a live host here.
  const auto entry = services_.sessions.list().session(caller);
  if (!entry || !services_.sessions.host(caller)) co_return sessionRefusal("This session is not running in Varnel Code.");
  // A session that was itself opened from another PC may not open more, which keeps chains of
  // sessions from growing across machines.
  if (entry->openedBy)
    co_return sessionRefusal(
        "This session was opened by a session on another PC and cannot open more sessions (depth limit 1).");
  const std::string limitText = "At most " + std::to_string(kChildLimit) +
                                " sessions on other PCs can be open at once. Close one with varnel_close first.";
  // Nothing suspends between this check and the insertion of the new child below. A suspension in
  // between would let two overlapping opens both count two children and end with four.
  if (hub_.openChildren(caller).size() >= static_cast<std::size_t>(kChildLimit)) co_return sessionRefusal(limitText);
  const std::string machineArgument = openArgument(arguments, "machine");
  const std::string folder = openArgument(arguments, "folder");
  const std::string task = openArgument(arguments, "task");
  std::optional<std::string> model;
  // A model id that is not valid is dropped without an error, and the open request then carries no
  // model.
  if (const WireJSON* value = arguments["model"]; value && value->stringValue() &&
                                                  core::ModelCatalog::isValidID(*value->stringValue()))
    model = *value->stringValue();
  if (machineArgument.empty() || folder.empty() || task.empty())
    co_return sessionRefusal("machine, folder and task are required.");
  const std::optional<std::vector<std::string>> files = pathList(arguments["files"]);
  // Counts the paths as listed, so a folder is one entry however many files it holds.
  if (files && files->size() > 200) co_return sessionRefusal("At most 200 files at a time; send a folder instead.");
  const WireJSON* includeValue = arguments["includeAll"];
  // Only a boolean true switches this on; a missing value or another type counts as false.
  const bool includeAll = includeValue && includeValue->boolValue().value_or(false);
  auto found = peerMachine(machineArgument, "Do the work here directly.");
  if (auto* refused = std::get_if<PeerMachineFailure>(&found)) co_return sessionRefusal(refused->text);
  const wire::WireNet::Machine machine = std::get<wire::WireNet::Machine>(std::move(found));

  // A place among the caller's children is taken before the probe suspends: an overlapping
  // open of the same caller counts it, and it is given back when the probe refuses.
  auto child = std::make_shared<RemoteChild>();
  child->id = base::Uuid::random();
  child->caller = caller;
  child->machine = machine.id;
  child->machineName = machine.name;
  child->folder = folder;
  child->task = task;
  child->model = model;
  child->startedAt = now();
  child->lastWaited = child->startedAt;
  // The other node repeats this text in its answer, and an answer with a different one is ignored.
  // It is separate from the child's id, which is the handle the agent sees.
  child->request = base::Uuid::random().text();
  child->approval = base::Uuid::random();  // unlisted while it is probed
  child->withdrawn = false;
  hub_.children[child->id] = child;
  // Removes the reservation only if the map still holds this very child, as the entry may have
  // gone while the probe or the file pick was suspended.
  const auto giveBack = [this, child] {
    auto it = hub_.children.find(child->id);
    if (it != hub_.children.end() && it->second == child) hub_.children.erase(it);
  };

  auto probing = services_.network->probe(machine.id, kProbeSeconds);
  PeerProbe probe = co_await probing;
  co_await executor;
  if (alive.expired()) co_return sessionRefusal(std::string(kStopping));
  // The name the node gives itself wins over the listed one, which steps in when there was no
  // greeting or its name is empty.
  std::string name = probe.hello ? probe.hello->name : machine.name;
  if (name.empty()) name = machine.name;
  // The first match decides, and the order matters: the file checks read the greeting without
  // testing it, which works only because a missing greeting was refused in an earlier branch.
  std::optional<std::string> refusal;
  if (!hub_.children.contains(child->id) || !child->isOpen()) {
    // The calling session ended during the probe.
    refusal = "This session is not running in Varnel Code.";
  } else if (probe.failure) {
    refusal = "Could not reach " + name + ": " + *probe.failure;
  } else if (!probe.hello || !probe.hello->supports(wire::WireFeature::remoteSessions)) {
    refusal = name + " runs an older Varnel Code that cannot open sessions from other PCs.";
  } else if (probe.settings && probe.settings->allowRemoteSessions == std::optional<bool>(false)) {
    // Reached only when the setting is explicitly false; missing settings or an unset value do not
    // refuse the open.
    refusal = name + " does not allow sessions from other PCs (its setting \"다른 PC가 이 PC에 세션을 열 수 있음\" is off).";
  } else if (files && !probe.hello->supports(wire::WireFeature::remoteFiles)) {
    refusal = name + " runs an older Varnel Code that cannot receive files with a new session. Ask the user to update "
                     "Varnel Code on that PC, or open the session without files.";
  } else if (files && !services_.files) {
    refusal = "This PC cannot read its files for other PCs.";
  }
  if (refusal) {
    giveBack();
    co_return sessionRefusal(*refusal);
  }
  if (files) {
    // Walking the files may block, so it runs off the executor. The lambda takes copies of the
    // paths and the file service and holds no reference to the desk, which may go away meanwhile.
    auto picking = base::offThread([paths = *files, service = *services_.files, includeAll] {
      return pickLocal(paths, service, includeAll);
    });
    auto picked = co_await picking;
    co_await executor;
    if (alive.expired()) co_return sessionRefusal(std::string(kStopping));
    if (auto* failed = std::get_if<RemoteFileFailure>(&picked)) {
      giveBack();
      co_return sessionRefusal(failed->text);
    }
    // The calling session may also have ended while the files were being picked, so the child is
    // checked a second time before a card is shown for it.
    if (!hub_.children.contains(child->id) || !child->isOpen()) co_return sessionRefusal("This session is not running in Varnel Code.");
    RemoteFilePick pick = std::get<RemoteFilePick>(std::move(picked));
    // If the pick comes out empty, the session opens as if no files had been asked for and the
    // task travels with the open request. Otherwise the task is held here until the files have
    // arrived.
    if (!pick.paths.empty()) {
      child->openFiles = std::move(pick);
      child->openIncludeAll = includeAll;
      child->heldTask = task;
    }
  }

  // The card takes the id already stored in the child. That id is the only link between the two,
  // and the opening task finds the card by it.
  auto approval = std::make_shared<RemoteApproval>();
  approval->id = *child->approval;
  approval->caller = caller;
  approval->request = wire::WireRemoteRequest{
      .machine = machine.id,
      .machineName = name,
      .os = probe.hello->os,
      .folder = folder,
      .task = wire::WireRemoteRequest::preview(task, wire::WireRemoteRequest::taskPreviewLength),
      .model = model,
      .files = std::nullopt,
      .from = std::nullopt,
      .fetch = std::nullopt};
  child->machineName = name;
  child->node = probe.hello->nodeID;
  // The features are kept with the child because later steps depend on them, such as whether a
  // mute may be sent.
  if (probe.hello->features)
    for (const std::string& feature : *probe.hello->features) child->features.insert(feature);
  child->os = probe.hello->os;
  // Renewed because the probe and the file pick may have taken a while since the child was
  // created.
  child->lastWaited = now();
  // The card must be in the map before the opening task starts: a child whose card cannot be found
  // is withdrawn as if its session had closed.
  hub_.approvals[approval->id] = approval;
  services_.marks->cardsChanged(caller);

  // The task holds the desk only long enough to create the inner coroutine and then lets go, so a
  // long wait for the user does not keep the desk alive. It goes on after this call has returned.
  base::spawn(executor, "remote open", [weak = alive, id = child->id]() -> base::Task<void> {
    auto desk = weak.lock();
    if (!desk) co_return;
    auto running = desk->runOpen(id);
    desk.reset();
    co_await running;
  });
  // The deadline limits this call, not the opening. When it passes, the agent gets a pending
  // result and is told to call varnel_wait.
  auto outcome = openOutcome(child, services_.clock.steadyNow() + remoteSeconds(hub_.timing.callSlice), std::move(hungUp));
  co_return co_await outcome;
}

// Takes one child from its card to a working session: wait for the user, connect, send the open
// request, wait for the answer, then follow the session. It returns nothing; the outcome is left
// in the child, and the tool calls that wait on the child's id read it there.
base::Task<void> RemoteDesk::runOpen(base::Uuid id) {
  base::Executor& executor = services_.executor;
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  co_await executor;
  // Queued without a share of the desk: it may have gone meanwhile.
  if (alive.expired()) co_return;
  auto found = hub_.children.find(id);
  if (found == hub_.children.end() || !found->second->approval) co_return;
  const std::shared_ptr<RemoteChild> child = found->second;
  base::Waiters<base::Uuid>& waits = hub_.waits;
  // Sleeps until the child is notified or the time is up. The extra ten milliseconds make sure the
  // deadline has passed on waking, so the loop does not go round again just short of it.
  const auto park = [&](base::Clock::SteadyTime until, std::int64_t since) {
    return waits.wait(id, until + std::chrono::milliseconds(10), base::WaitOptions{.check = std::nullopt, .since = since});
  };
  const auto approvalDeadline = services_.clock.steadyNow() + remoteSeconds(hub_.timing.approval);
  while (true) {
    // Read before the state is looked at and handed to the wait, so that a notification after the
    // checks is not slept through. The other wait loops here follow the same order.
    const auto since = waits.notifiedCount();
    if (child->withdrawn || !child->isOpen()) co_return;
    auto approved = hub_.approvals.find(*child->approval);
    // The card disappeared without this loop having taken its decision, so there is no answer left
    // to wait for.
    if (approved == hub_.approvals.end()) {
      withdraw(*child, "The session closed before the user answered.");
      co_return;
    }
    const std::shared_ptr<RemoteApproval> card = approved->second;
    if (!card->decision) {
      if (services_.clock.steadyNow() >= approvalDeadline) {
        // The limit is kept in seconds and shown in whole minutes, rounded down: 600 reads as 10
        // and 90 as 1.
        withdraw(*child, "The user did not answer within " +
                             std::to_string(static_cast<std::int64_t>(hub_.timing.approval / 60)) +
                             " minutes, so the session was not opened.");
        co_return;
      }
      auto waiting = park(approvalDeadline, since);
      co_await waiting;
      co_await executor;
      if (alive.expired()) co_return;
      continue;
    }
    // Checked before the decision is read, so a yes for a caller that has closed meanwhile opens
    // nothing.
    const auto entry = services_.sessions.list().session(child->caller);
    if (!entry || !services_.sessions.host(child->caller)) {
      withdraw(*child, "This session closed.");
      co_return;
    }
    if (!*card->decision) {
      withdraw(*child, "The user declined opening a session on " + child->machineName + ".");
      co_return;
    }
    // From here on the child is listed among the caller's children and varnel_close no longer
    // withdraws it. The card is removed in the same step, so the two never disagree across a
    // suspension.
    child->approval.reset();
    if (hub_.approvals.erase(card->id) > 0) {
      wakeOpening(card->id);
      services_.marks->cardsChanged(card->caller);
    }
    child->lastWaited = now();
    services_.marks->childrenChanged(child->caller);
    break;
  }

  auto connecting = connect(child);
  const bool connected = co_await connecting;
  co_await executor;
  if (alive.expired()) co_return;
  // The child may have been ended while the connection was being made; its reason is already
  // recorded and must not be overwritten.
  if (!child->isOpen()) co_return;
  if (!connected) {
    // Two texts are kept: `toolError` is the English one for the agent, and the reason goes into
    // the published record. It is set before fail(), which notifies the waiting calls that read
    // it.
    child->toolError = "Could not reach " + child->machineName + ": " + child->reason.value_or("connection failed");
    fail(*child, child->reason.value_or("연결하지 못했어요"));
    co_return;
  }
  // The session id is not known yet, so the request text identifies this open. The hold flag is
  // sent only when files are to follow and tells the other node that the task will come later.
  wire::WireRemoteOpen open{.request = child->request,
                            .folder = child->folder,
                            .task = child->task,
                            .title = std::nullopt,
                            .model = child->model,
                            .bypassPermissions = false,
                            .callerNode = services_.here->nodeID(),
                            .callerMachineName = services_.here->nodeName(),
                            .callerSession = child->caller,
                            .callerTitle = std::nullopt,
                            .holdTask = child->openFiles ? std::optional<bool>(true) : std::nullopt};
  if (SessionHost* host = services_.sessions.host(child->caller)) {
    // The mode shown on the caller's terminal is used first, and the recorded one only when none
    // can be read from the screen. The flag becomes true only if that mode is the one that
    // bypasses permissions.
    std::optional<core::PermissionMode> mode = core::ModeLine::detect(host->terminalScreen());
    if (!mode) mode = host->core().permissionMode();
    open.bypassPermissions = mode == core::PermissionMode::BypassPermissions;
    if (const auto entry = services_.sessions.list().session(child->caller))
      open.callerTitle = entry->displayTitle(host->core().chat().firstUserText());
  } else if (const auto entry = services_.sessions.list().session(child->caller)) {
    // Without a host there is no chat to take a first message from, so the title is made from the
    // list entry alone.
    open.callerTitle = entry->displayTitle(std::nullopt);
  }
  // The link may be lost between connecting and this line. Nothing is sent then, and the loop
  // below ends by its deadline or because the child was ended.
  if (child->link) child->link->send(wire::ClientMessage::OpenRemoteSession{open});

  const auto replyDeadline = services_.clock.steadyNow() + remoteSeconds(hub_.timing.openReply);
  const auto failOpen = [&](const std::string& reason) {
    child->toolError = child->machineName + " did not open the session: " + reason;
    fail(*child, reason);
  };
  while (true) {
    const auto since = waits.notifiedCount();
    // The answer is filled in by the link's event handler, which then notifies this child's id and
    // wakes the loop.
    if (!child->openReply) {
      if (!child->isOpen() || services_.clock.steadyNow() >= replyDeadline) {
        // A child that is no longer open already has its end and its reason recorded; only one
        // that is still open has run out of time here.
        if (child->isOpen()) failOpen(child->reason.value_or("그 PC가 제때 답하지 않았어요"));
        co_return;
      }
      auto waiting = park(replyDeadline, since);
      co_await waiting;
      co_await executor;
      if (alive.expired()) co_return;
      continue;
    }
    // An answer without a session is a refusal. The node's own error is preferred, then a reason
    // learned from the link, then the general text about a late answer.
    if (!child->openReply->session) {
      failOpen(child->openReply->error.value_or(child->reason.value_or("그 PC가 제때 답하지 않았어요")));
      co_return;
    }
    // Must be set before follow(), which does nothing without a session, and before the
    // notification, because waiting calls take a set session to mean the open succeeded.
    child->session = child->openReply->session;
    child->claudeSession = child->openReply->claudeSession;
    child->state = RemoteChild::State::Working;
    child->lastWaited = now();
    follow(*child);
    // The session exists by now, so the files have somewhere to go; the held task is sent only
    // after they arrive.
    if (child->openFiles) sendOpenFiles(*child->openFiles, *child, child->openIncludeAll);
    services_.marks->childrenChanged(child->caller);
    waits.notify(id);
    co_return;
  }
}

// Watches an opening on behalf of the call that asked for it. It returns an error once the opening
// has failed, a pending result when the time slice runs out first, and otherwise the details of
// the open session, waiting for files on the way if the task is held for them.
base::Task<RemoteDesk::CallResult> RemoteDesk::openOutcome(std::shared_ptr<RemoteChild> child,
                                                           base::Clock::SteadyTime deadline, HungUp hungUp) {
  base::Executor& executor = services_.executor;
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  while (true) {
    const auto since = hub_.waits.notifiedCount();
    // A failure counts as "could not open" only if there never was a session. One that opened and
    // failed later goes on to the result below, so the agent still gets its handle.
    if (child->withdrawn || (child->state == RemoteChild::State::Failed && !child->session))
      co_return sessionRefusal(child->toolError.value_or("Could not open the session on " + child->machineName + ": " +
                                                         child->reason.value_or("unknown error")));
    if (!child->session) {
      if (hungUp && hungUp()) {
        // Only an opening that still waits for the user is withdrawn. After the yes it runs on,
        // although this call ends.
        if (child->approval) withdraw(*child, "Cancelled.");
        co_return sessionRefusal("Cancelled.");
      }
      if (services_.clock.steadyNow() >= deadline) co_return CallResult{pendingResult(*child), false};
      // Wakes after each check interval even without news, because nothing notifies this wait when
      // the caller hangs up; that has to be asked again.
      auto waiting = hub_.waits.wait(child->id, std::min(deadline + std::chrono::milliseconds(10),
                                                         services_.clock.steadyNow() + hub_.timing.waitCheck),
                                     base::WaitOptions{.check = std::nullopt, .since = since});
      co_await waiting;
      co_await executor;
      if (alive.expired()) co_return sessionRefusal(std::string(kStopping));
      continue;
    }
    // The session is open although its task was not delivered, so the handle is included and the
    // agent can still send to it or close it.
    if (child->heldTaskFailure)
      co_return sessionRefusal(*child->heldTaskFailure + " (session " + child->id.text() + ")");
    // When time runs out or the caller hangs up, the loop is left with the task still held, and
    // the result below then reports "copying" instead of "working".
    if (child->heldTask && services_.clock.steadyNow() < deadline && !(hungUp && hungUp())) {
      // The files are still on their way: the task goes once they arrived.
      auto waiting = hub_.waits.wait(child->id, std::min(deadline + std::chrono::milliseconds(10),
                                                         services_.clock.steadyNow() + hub_.timing.waitCheck),
                                     base::WaitOptions{.check = std::nullopt, .since = since});
      co_await waiting;
      co_await executor;
      if (alive.expired()) co_return sessionRefusal(std::string(kStopping));
      continue;
    }
    WireJSON out = WireJSON::object();
    out.set("session", WireJSON::string(child->id.text()));
    out.set("machine", WireJSON::string(child->machineName));
    // The other node may have chosen a different folder from the one asked for, and the agent
    // needs the real one.
    out.set("folder", WireJSON::string(child->openedFolder.value_or(child->folder)));
    out.set("state", WireJSON::string("working"));
    out.set("next", WireJSON::string("The task was sent. Call varnel_wait with this session to get the result."));
    if (child->openTransfer)
      if (const auto transfer = child->transfers.find(*child->openTransfer); transfer != child->transfers.end()) {
        // A task still held means the copy is not finished, so progress is reported: the bytes so
        // far, and the total only once it is known.
        if (child->heldTask) {
          out.set("state", WireJSON::string("copying"));
          out.set("transfer", WireJSON::string(transfer->second->id));
          out.set("bytes", WireJSON::integer(transfer->second->bytes()));
          if (auto total = transfer->second->total()) out.set("total", WireJSON::integer(*total));
          out.set("next", WireJSON::string("The files are still being copied to " + child->machineName +
                                           "; the task is sent when they arrive. Call varnel_wait with this session "
                                           "in this same turn to keep waiting."));
        } else {
          // The copy is over, so the files are listed from the transfer's own result, or as an
          // empty list when it has none.
          const WireJSON result = transferResult(*child, *transfer->second);
          const WireJSON* listed = result["files"];
          out.set("files", listed ? *listed : WireJSON::array());
        }
      }
    // The folders differ when the other node did not work directly in the one asked for. Without
    // this note the agent would look for results in the wrong place.
    if (child->openedFolder && *child->openedFolder != child->folder)
      out.set("note", WireJSON::string(child->folder + " is the home folder on that PC, so the session works in " +
                                       *child->openedFolder + " and can still read files in the home folder."));
    co_return CallResult{resultJson(out), false};
  }
}

// Opens a link to the child's machine and hands its events to this desk. On failure it returns
// false and ends nothing itself, because a first open fails the child at once while a reconnect
// tries again.
base::Task<bool> RemoteDesk::connect(std::shared_ptr<RemoteChild> child) {
  base::Executor& executor = services_.executor;
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  auto opening = services_.network->openPeer(child->machine, kConnectTimeout);
  auto opened = co_await opening;
  co_await executor;
  if (alive.expired()) {
    // Nobody is left to own the new link, so it is closed here rather than left open.
    if (opened.isOk()) opened.value()->link().close();
    co_return false;
  }
  if (opened.isError()) {
    // Kept for the caller, which builds the failure text from it.
    child->reason = opened.error().reason;
    co_return false;
  }
  std::shared_ptr<PeerSession> session = opened.value();
  if (!child->isOpen() || child->closing) {
    // Ended while the link opened: nobody follows it.
    session->link().close();
    co_return false;
  }
  // Stored before the session starts delivering events, since the event handler drops anything
  // that does not come from the child's current link.
  child->link = session->link().shared_from_this();
  // The handler keeps only a weak reference to the desk, so an open link does not keep it alive.
  // The raw link pointer serves to compare identities and is never followed, so it may outlive the
  // link.
  session->start(executor, [weak = alive, id = child->id, link = child->link.get()](PeerLink::Event event) -> base::Task<void> {
    auto desk = weak.lock();
    if (!desk) co_return;
    auto handling = desk->remoteEvent(id, link, std::move(event));
    desk.reset();
    co_await handling;
  });
  co_return true;
}

// ---- the link's events ----

base::Task<void> RemoteDesk::remoteEvent(base::Uuid id, const PeerLink* link, PeerLink::Event event) {
  // Applies one event of a child's link to the local copy of its state, then evaluates the child
  // and wakes everyone waiting on it. Each branch only records what arrived; what it means for the
  // turn is decided in evaluate().
  base::Executor& executor = services_.executor;
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  co_await executor;
  // Queued without a share of the desk: it may have gone meanwhile.
  if (alive.expired()) co_return;
  auto found = hub_.children.find(id);
  if (found == hub_.children.end()) co_return;
  const std::shared_ptr<RemoteChild> child = found->second;
  // Events of a link that has been replaced or dropped can still be queued. They are ignored, so
  // an old link's end does not start a second reconnect and its old state does not overwrite newer
  // data.
  if (!child->link || child->link.get() != link) co_return;
  using M = wire::ServerMessage;
  // An event without a message means the link has ended. The pointer is cleared first because
  // reconnect() keeps trying only while there is none.
  if (!event.message) {
    child->link.reset();
    if (child->isOpen() && !child->closing) {
      auto reconnecting = reconnect(child);
      co_await reconnecting;
      co_await executor;
      if (alive.expired()) co_return;
    }
  } else if (const auto* hello = event.message->as<M::Hello>()) {
    child->node = hello->hello.nodeID;
    child->machineName = hello->hello.name;
    // Cleared first, since a node that comes back with another version may have lost features as
    // well as gained some.
    child->features.clear();
    if (hello->hello.features)
      for (const std::string& feature : *hello->hello.features) child->features.insert(feature);
    child->os = hello->hello.os;
  } else if (const auto* refused = event.message->as<M::Unauthorized>()) {
    // Only noted here. The reason is used later, if the opening or the reconnect gives up.
    child->reason = refused->reason;
  } else if (const auto* unreachable = event.message->as<M::Unreachable>()) {
    child->reason = unreachable->reason;
  } else if (const auto* state = event.message->as<M::State>()) {
    // Until the open has been answered there is no session id to look for, so earlier states say
    // nothing about this child.
    if (child->session) {
      const wire::WireSession* there = nullptr;
      for (const auto& workspace : state->state.workspaces)
        for (const auto& session : workspace.sessions)
          if (session.id == *child->session) there = &session;
      if (there) {
        // Counts the reports that contained the session. evaluate() compares this number to tell
        // whether a state came after a reply or before it.
        ++child->stateReports;
        child->display = there->display.state;
        child->memos = static_cast<int>(there->memos.value_or(0));
      } else if (child->isOpen() && !child->closing) {
        // A state that no longer contains the session means it was closed over there. The check on
        // `closing` keeps an end started on this side from being recorded as the other PC's doing.
        child->display.reset();
        markClosed(*child, child->machineName + "에서 세션을 닫았어요");
      }
    }
  } else if (const auto* chat = event.message->as<M::Chat>()) {
    if (child->session && *child->session == chat->session) {
      // The first chat after a new link starts the copy afresh.
      const std::vector<wire::WireSegment> none;
      // A delta that does not fit the copy gives nothing; the copy then stays as it is, and the
      // wait for a fresh chat goes on.
      if (auto next = chat->delta.applied(child->chatPending ? none : child->chat)) {
        child->chat = std::move(*next);
        child->chatPending = false;
      }
    }
  } else if (const auto* detail = event.message->as<M::Session>()) {
    if (child->session && *child->session == detail->detail.id) {
      if (detail->detail.activity && detail->detail.activity->tokens)
        child->turnTokens = std::max(child->turnTokens, *detail->detail.activity->tokens);
      const int before = child->viewers;
      child->viewers = static_cast<int>(detail->detail.viewers.value_or(0));
      // Also renewed by the report in which the last viewer leaves, so the time marks when viewing
      // ended, not only when it was last seen going on.
      if (child->viewers > 0 || before > 0) child->lastViewed = now();
      child->detail = detail->detail;
    }
  } else if (const auto* pull = event.message->as<M::AttachPull>()) {
    transferProgress(id, pull->pull);
  } else if (const auto* opened = event.message->as<M::RemoteSessionOpened>()) {
    // The folder is taken even when the session was refused; the opening task reads the answer
    // after the notification below.
    if (opened->request == child->request) {
      child->openReply = RemoteChild::OpenReply{opened->session, opened->claudeSession, opened->error};
      child->openedFolder = opened->folder;
    }
  }
  // Done for every event in this order: a woken call reads the child's state, which must already
  // include what has just arrived.
  evaluate(*child);
  hub_.waits.notify(id);
}

// Derives the child's state from the copies of its display, chat and detail. It runs after each
// event and also from varnel_wait, because some decisions depend on time passing and need another
// look when nothing new arrives. A finished display alone does not end a turn: it may be older
// than the last prompt, or the reply may not have come yet.
void RemoteDesk::evaluate(RemoteChild& child) {
  if (!child.isOpen() || !child.session) {
    publishDetailIfChanged(child);
    return;
  }
  // Remembered for the whole turn: a session seen working and later shown as finished has really
  // gone through this turn.
  if (child.display == DisplayState::Working || child.display == DisplayState::AwaitingPermission) child.turn.seen = true;
  bool queued = false;
  const Segment* lastUser = nullptr;
  // The newest finished reply after the last delivered prompt, and whether the turn went
  // on after it (a tool call, an edit, a sub-agent, more thinking): then it is a reply on
  // the way, not the turn's last one.
  const Segment* reply = nullptr;
  bool workAfterReply = false;
  for (const Segment& segment : child.chat) {
    // A prompt not yet read or a segment held back means more work is to come, so a finished
    // display is not taken as the end.
    if (segment.pending || segment.held.value_or(false)) queued = true;
    if (segment.kind == Segment::Kind::User && !segment.pending) {
      // A delivered prompt starts the count again, as a reply before it answers something earlier.
      lastUser = &segment;
      reply = nullptr;
      workAfterReply = false;
    } else if (segment.live.value_or(false)) {
      continue;
    } else if (segment.kind == Segment::Kind::Assistant && segment.text) {
      reply = &segment;
      workAfterReply = false;
    } else if (segment.kind == Segment::Kind::Tools || segment.kind == Segment::Kind::Edit ||
               segment.kind == Segment::Kind::Agent || segment.kind == Segment::Kind::Thought) {
      workAfterReply = true;
    }
  }
  const bool finalReply = reply && !workAfterReply;
  if (!reply) {
    child.turn.replySegment.reset();
  } else if (child.turn.replySegment != reply->id) {
    // Notes how many reports had come when this reply first showed. If that was 4, the reply
    // counts as reported from the fifth on, and a reply with another id starts over.
    child.turn.replySegment = reply->id;
    child.turn.replySeenAtReport = child.stateReports;
  }
  // A state of the session there came after the reply showed: the finish it shows is the
  // reply's turn, not an older report.
  const bool replyReported = reply && child.stateReports > child.turn.replySeenAtReport;
  // With baseline u1 and a chat of u1 and its reply, the reply is old. Once u2 is delivered and
  // answered, the newest prompt differs from the baseline and the reply is new. A first turn has
  // no baseline, so any final reply to a delivered prompt counts.
  const bool newReply =
      finalReply && lastUser && (!child.turn.baselineUser || *child.turn.baselineUser != lastUser->id);
  if (child.chatPending && child.display != DisplayState::AwaitingPermission && child.display != DisplayState::Exited) {
    // Working until the chat came again after a new link.
    publishDetailIfChanged(child);
    return;
  }
  std::optional<RemoteChild::State> next;
  bool awaitingReply = false;
  // A permission prompt outranks everything else, even a chat that has not come again after a
  // reconnect, because the user has to act on it.
  if (child.display == DisplayState::AwaitingPermission) {
    next = RemoteChild::State::NeedsHuman;
  } else {
    bool attention = false;
    if (child.detail) {
      using Kind = wire::WireHint::Kind;
      const auto& hint = child.detail->hint;
      // A waiting terminal always calls for the user, a blank screen only once it is marked as
      // stuck.
      attention = !child.detail->permissions.empty() || (hint && hint->kind == Kind::WaitingInTerminal) ||
                  (hint && hint->kind == Kind::BlankScreen && hint->stuck.value_or(false));
    }
    if (child.display == DisplayState::Exited) {
      // An exit because of the trust prompt gets its own message, with advice the agent can act
      // on, and counts as a failure and not as an ordinary close.
      if (child.detail && child.detail->exitReason == wire::WireSessionDetail::exitFolderTrust) {
        child.toolError =
            "the folder trust prompt on that PC could not be answered; pick a project folder or ask the user to open "
            "it there once";
        fail(child, "그 PC에서 폴더 신뢰 창에 답하지 못했어요");
        publishDetailIfChanged(child);
        return;
      }
      const base::Date at = now();
      // An exit must last a second before the child is closed. First seen at 10.0, a look at 10.4
      // changes nothing and one at 11.0 closes it. The second look comes from a later event or
      // from the repeated checks of varnel_wait.
      if (!child.exitSeenAt) child.exitSeenAt = at;
      if (at.secondsSince1970() - child.exitSeenAt->secondsSince1970() >= 1.0) {
        markClosed(child, child.machineName + "의 Claude가 끝났어요");
        publishDetailIfChanged(child);
      }
      return;
    }
    // No display yet is treated as working: nothing has been reported that could end the turn.
    if (!child.display || attention) {
      next = attention ? RemoteChild::State::NeedsHuman : RemoteChild::State::Working;
    } else if (child.display == DisplayState::Working) {
      next = RemoteChild::State::Working;
    } else if (queued) {
      next = RemoteChild::State::Working;
    } else if (newReply && (child.turn.seen || replyReported)) {
      // Enough evidence for an end: a final reply to a new prompt, together with either work seen
      // in this turn or a state that arrived after the reply.
      next = RemoteChild::State::Done;
    } else if (newReply) {
      awaitingReply = true;
      // A reply, but the finish shown may be older than it: the state that follows it
      // settles the turn; a turn whose state never changes again counts as done after a while.
      const base::Date at = now();
      // The clock starts at the first look that finds this situation. Started at 100, the child
      // stays working until 110, when the reply is accepted as the end.
      if (!child.turn.replyAwaitedSince) child.turn.replyAwaitedSince = at;
      next = at.secondsSince1970() - child.turn.replyAwaitedSince->secondsSince1970() >= kUnreportedReplyGrace
                 ? RemoteChild::State::Done
                 : RemoteChild::State::Working;
    } else if (child.turn.seen) {
      awaitingReply = true;
      // Seen working, now finished, and no reply in the copy yet: the reply usually follows
      // within moments; a turn that gives none counts as done after a short grace.
      const base::Date at = now();
      // The same start time with a shorter limit: started at 100, a turn that shows no reply
      // counts as done from 102.
      if (!child.turn.replyAwaitedSince) child.turn.replyAwaitedSince = at;
      next = at.secondsSince1970() - child.turn.replyAwaitedSince->secondsSince1970() >= kReplyGrace
                 ? RemoteChild::State::Done
                 : RemoteChild::State::Working;
    } else {
      next = RemoteChild::State::Working;
    }
  }
  // Any other outcome clears the start time, so a later wait for a reply gets its full grace and
  // not the rest of an earlier one.
  if (!awaitingReply) child.turn.replyAwaitedSince.reset();
  // Every path that reaches this line has set a state; the exit branch, which sets none, has
  // returned.
  if (*next == RemoteChild::State::Done) {
    // Only the change to done does the bookkeeping. Otherwise each further look at a finished
    // child would add tokens again and move the finish time. With 1200 counted and 300 in this
    // turn, the total becomes 1500 and the turn's figure zero.
    if (child.state != RemoteChild::State::Done) {
      child.tokens += child.turnTokens;
      child.turnTokens = 0;
      child.turn.doneSince = now();
      child.state = RemoteChild::State::Done;
      // A result nobody waits for is marked, but only when the caller is known to be away and no
      // varnel_wait is running.
      if (child.callerAway && child.waiters == 0) unclaimed(child);
    }
  } else {
    child.turn.doneSince.reset();
    // A send from this PC moves the child out of done by itself, through startRemoteTurn().
    // Finding it still done here while work goes on means someone continued the session on the
    // other side, so it is no longer treated as unclaimed.
    if (child.state == RemoteChild::State::Done) {
      child.unclaimedSince.reset();
      child.userTouched = true;
    }
    child.state = *next;
  }
  publishDetailIfChanged(child);
}

// Replaces a lost link while the session runs on at the other PC. Without a session there is
// nothing to go back to, so the child fails at once.
base::Task<void> RemoteDesk::reconnect(std::shared_ptr<RemoteChild> child) {
  base::Executor& executor = services_.executor;
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  if (!child->session) {
    fail(*child, child->reason.value_or("그 PC와 연결이 끊겼어요"));
    co_return;
  }
  while (child->isOpen() && !child->closing && !child->link) {
    // Counts attempts in a row, since a success sets it back to zero. With a limit of 3, three
    // attempts are made and the next round gives up.
    if (child->reconnects >= hub_.timing.reconnectLimit) {
      fail(*child, child->machineName + "와 연결이 끊겼어요");
      co_return;
    }
    ++child->reconnects;
    // The pause comes before the first attempt too, not only between attempts.
    co_await base::sleepFor(remoteSeconds(hub_.timing.reconnectDelay));
    co_await executor;
    if (alive.expired()) co_return;
    // The child may have been closed or removed during the pause, and a new link for it would have
    // no owner.
    if (!hub_.children.contains(child->id) || !child->isOpen() || child->closing) co_return;
    auto connecting = connect(child);
    const bool connected = co_await connecting;
    co_await executor;
    if (alive.expired()) co_return;
    if (connected && child->session) {
      // The copy stays until the session's chat comes again: a state that arrives first must
      // not end the turn without its reply.
      child->chatPending = true;
      // The subscriptions were sent over the old link, so they are sent again on the new one; the
      // fresh chat that ends the pending state is asked for here.
      follow(*child);
      child->reconnects = 0;
      services_.log.info(child->machineName + "와 다시 연결했어요 (" + child->id.text() + ")");
      resumeTransfers(*child);
    }
  }
}

// ---- ends ----

void RemoteDesk::fail(RemoteChild& child, const std::string& reason) {
  // The first end wins: a later failure does not replace the recorded reason or end time.
  if (!child.isOpen()) return;
  // Set before the link is closed, so that the end of the link is not mistaken for a lost
  // connection and reopened.
  child.closing = true;
  child.state = RemoteChild::State::Failed;
  child.reason = reason;
  child.endedAt = now();
  // The ids are copied because the child is not touched again after release(), which may drop the
  // last hold on it.
  const base::Uuid id = child.id;
  const base::Uuid caller = child.caller;
  if (child.link) child.link->close();
  release(child);
  services_.marks->childrenChanged(caller);
  hub_.waits.notify(id);
}

void RemoteDesk::unclaimed(RemoteChild& child) {
  // Marked once per finish, so the time is not pushed forward by repeated calls, and not at all
  // for a session the user has taken up.
  if (child.unclaimedSince || child.userTouched || !child.isOpen()) return;
  child.unclaimedSince = now();
  services_.log.info(child.machineName + "에 맡긴 일이 끝났지만 부른 세션이 기다리지 않아요 (" + child.id.text() + ")");
}

// Subscribes to the session over the current link, after an open and after each reconnect. Thought
// segments are asked for because evaluate() counts them as work that follows a reply; without them
// a turn could look finished too early.
void RemoteDesk::follow(RemoteChild& child) {
  if (!child.session) return;
  if (child.link)
    child.link->send(wire::ClientMessage::ScreenFeatures{{std::string(wire::WireFeature::thoughtSegments)}});
  if (child.link) child.link->send(wire::ClientMessage::FollowRemote{*child.session});
  if (child.link)
    child.link->send(wire::ClientMessage::Focus{.session = *child.session, .have = std::nullopt, .page = 60});
  syncMute(child);
}

void RemoteDesk::syncMute(RemoteChild& child) {
  // The message is sent only to a node that announced it understands mutes, and needs both a
  // session and a link.
  if (!child.session || !child.link || !child.features.contains(wire::WireFeature::sessionMute)) return;
  const bool muted = services_.here->callerMuted(child.caller);
  // Only changes are sent, so this may be called as often as wanted. The sent value is recorded
  // just before the message goes out.
  if (muted == child.mutedSent) return;
  child.mutedSent = muted;
  const std::string key = child.session->text();
  if (muted) {
    child.link->send(wire::ClientMessage::MuteSession{key});
  } else {
    child.link->send(wire::ClientMessage::UnmuteSession{key});
  }
}

// Passes a change of the caller's mute on to each of its open children, so that the remote
// sessions follow the session that opened them.
void RemoteDesk::remoteCallerMuteChanged(const base::Uuid& caller) {
  for (const auto& child : hub_.openChildren(caller)) syncMute(*child);
}

void RemoteDesk::publishDetailIfChanged(RemoteChild& child) {
  const wire::WireRemoteChild record = child.wire();
  // Whether the child is listed is not part of the record itself, so it is compared separately;
  // otherwise a child that becomes visible with unchanged values would not be announced.
  const bool listed = !child.approval && !child.withdrawn;
  // Most link events change nothing that is published, and without this check each of them would
  // trigger an announcement.
  if (child.publishedWire == record && child.publishedListed == listed) return;
  child.publishedWire = record;
  child.publishedListed = listed;
  services_.marks->childrenChanged(child.caller);
}

// ---- driving ----

RemoteDesk::CallResult RemoteDesk::waitResult(const RemoteChild& child, std::string_view state) const {
  // Builds the answer of varnel_wait. The common fields come first and the named state then adds
  // its own; the name is passed in because "timeout" is an outcome of the call and not a state of
  // the child.
  WireJSON out = WireJSON::object();
  out.set("state", WireJSON::string(std::string(state)));
  out.set("session", WireJSON::string(child.id.text()));
  out.set("machine", WireJSON::string(child.machineName));
  // An ended child keeps the duration it had at its end, while a running one is measured up to
  // now. Whole seconds are given, rounded down and never below zero, so a clock set back does not
  // produce a negative number.
  const base::Date end = child.endedAt.value_or(now());
  out.set("elapsed", WireJSON::integer(static_cast<std::int64_t>(
                         std::max(0.0, end.secondsSince1970() - child.startedAt.secondsSince1970()))));
  if (auto reply = child.lastReply())
    out.set("lastReply", WireJSON::string(base::text::cutToGraphemes(*reply, kReplyLimit)));
  if (child.tokens + child.turnTokens >= 1) out.set("tokens", WireJSON::integer(child.tokens + child.turnTokens));
  if (child.detail)
    if (auto tasks = taskProgress(child.detail->tasks)) out.set("tasks", WireJSON::string(*tasks));
  if (state == "needsHuman") {
    out.set("waitingFor", WireJSON::string(child.humanReason().value_or("a prompt")));
    out.set("next", WireJSON::string("The user must answer it on " + child.machineName +
                                     " (Varnel shows it in this chat too). Tell the user in one short sentence and "
                                     "call varnel_wait again right away in this same turn: it returns once the "
                                     "prompt is answered and the work goes on."));
  } else if (state == "closed") {
    // The English text for the agent is preferred; the published reason is used only when there is
    // none.
    if (auto reason = child.toolError ? child.toolError : child.reason) out.set("reason", WireJSON::string(*reason));
  } else if (state == "timeout") {
    out.set("stillWorking", WireJSON::boolean(true));
    out.set("next", WireJSON::string(
                        "Still working on " + child.machineName +
                        "; this is not an error. Each varnel_wait call returns within about " +
                        std::to_string(static_cast<std::int64_t>(hub_.timing.callSlice)) +
                        " seconds so the request is not cut off. Call varnel_wait again now, in this same turn, until "
                        "it returns done or needsHuman (you may do other work in between). Do not end your turn "
                        "while it is working unless the user asked you to stop."));
  }
  return CallResult{resultJson(out), false};
}

// Waits for a child to finish, to need the user, to close, or for the time slice to run out. It
// works on a child at any stage, also one whose card is still unanswered, so an agent can keep
// calling it from the open to the result.
base::Task<RemoteDesk::CallResult> RemoteDesk::varnelWait(WireJSON arguments, base::Uuid caller, HungUp hungUp) {
  base::Executor& executor = services_.executor;
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  co_await executor;
  // Queued without a share of the desk: it may have gone meanwhile.
  if (alive.expired()) co_return sessionRefusal(std::string(kStopping));
  const std::shared_ptr<RemoteChild> child = this->child(arguments, caller);
  if (!child) co_return unknownSession(arguments);
  double slice = hub_.timing.callSlice;
  if (const WireJSON* value = arguments["timeoutSeconds"]; value && value->numberValue()) {
    const double asked = *value->numberValue();
    // The wish can only shorten the slice, and not below one second: 0.2, a negative number or NaN
    // gives 1, and a value above the slice gives the slice.
    slice = std::min(slice, std::isnan(asked) || asked <= 1 ? 1.0 : asked);
  }
  const auto deadline = services_.clock.steadyNow() + remoteSeconds(slice);
  // The caller is back, so a result that had been marked as unclaimed is being fetched now.
  child->callerAway = false;
  child->unclaimedSince.reset();
  // Raised here and lowered by `leave` before each return. While it is above zero, a finish is not
  // marked as unclaimed. The one return that skips it is the one after the desk has gone, where
  // members can no longer be touched.
  ++child->waiters;
  const auto leave = [this, child] {
    --child->waiters;
    child->lastWaited = now();
  };
  while (true) {
    const auto since = hub_.waits.notifiedCount();
    bool parks = false;
    if (!child->session) {
      // Checked before the deadline, so that a failed opening is reported as such even when the
      // time has run out as well.
      if (child->withdrawn || child->state == RemoteChild::State::Failed) {
        leave();
        co_return sessionRefusal(child->toolError.value_or("Could not open the session on " + child->machineName +
                                                           ": " + child->reason.value_or("unknown error")));
      }
      if (hungUp && hungUp()) {
        leave();
        co_return sessionRefusal("Cancelled.");
      }
      if (services_.clock.steadyNow() >= deadline) {
        leave();
        co_return CallResult{pendingResult(*child), false};
      }
      parks = true;
    } else {
      // A session whose first task could not be delivered would never produce a reply, so the
      // failure is returned instead of waiting. A later varnel_send clears it.
      if (child->heldTaskFailure) {
        leave();
        co_return sessionRefusal(*child->heldTaskFailure);
      }
      // Looked at again on every round, since the grace for a late reply and the second after an
      // exit can run out without any event.
      evaluate(*child);
      switch (child->state) {
        case RemoteChild::State::Opening:
        case RemoteChild::State::Working:
          if (hungUp && hungUp()) {
            leave();
            co_return sessionRefusal("Cancelled.");
          }
          if (services_.clock.steadyNow() >= deadline) {
            leave();
            co_return waitResult(*child, "timeout");
          }
          parks = true;
          break;
        case RemoteChild::State::Done:
          // Records that the agent has been given this result; the next turn clears the mark.
          child->turn.deliveredDone = true;
          leave();
          co_return waitResult(*child, "done");
        case RemoteChild::State::NeedsHuman:
          // Returned at once, not at the deadline, because the agent has to tell the user before
          // the work can go on.
          leave();
          co_return waitResult(*child, "needsHuman");
        case RemoteChild::State::Closed:
        case RemoteChild::State::Failed:
          leave();
          co_return waitResult(*child, "closed");
      }
    }
    if (!parks) continue;
    // The remaining time is held at zero or above, and the sleep is the shorter of that and the
    // check interval, so a hang-up or an expired grace is noticed without a notification.
    const auto left = std::max(deadline - services_.clock.steadyNow(), base::Clock::Duration::zero());
    auto waiting = hub_.waits.wait(child->id,
                                   services_.clock.steadyNow() + std::min<base::Clock::Duration>(
                                                                     hub_.timing.waitCheck, left + std::chrono::milliseconds(10)),
                                   base::WaitOptions{.check = std::nullopt, .since = since});
    co_await waiting;
    co_await executor;
    if (alive.expired()) co_return sessionRefusal(std::string(kStopping));
  }
}

RemoteDesk::CallResult RemoteDesk::varnelSend(const WireJSON& arguments, const base::Uuid& caller) {
  // Runs without suspending, so no link event can come in between the steps below.
  const std::shared_ptr<RemoteChild> child = this->child(arguments, caller);
  if (!child) return unknownSession(arguments);
  const std::string text = openArgument(arguments, "text");
  if (text.empty()) return sessionRefusal("text is required.");
  // A child still opening and one that has ended both lack what is needed to send, but only the
  // first is worth waiting for, so it is told apart first.
  if (child->isOpen() && !child->session)
    return sessionRefusal("That session is not open yet. Call varnel_wait with it until it is open, then send.");
  if (!child->isOpen() || !child->session || !child->link) {
    // The agent's own text for the failure is given alone when there is one, since it already
    // explains the end.
    if (child->toolError) return sessionRefusal(*child->toolError);
    return sessionRefusal(child->reason ? "That session is closed: " + *child->reason : "That session is closed.");
  }
  // The new text replaces the task that failed to arrive; left set, the failure would make the
  // next varnel_wait return it again.
  child->heldTaskFailure.reset();
  child->callerAway = false;
  child->unclaimedSince.reset();
  child->link->send(wire::ClientMessage::Send{.session = *child->session, .text = text, .files = std::nullopt});
  // Takes the baseline from the chat copy as it stands. The prompt just sent is not in it yet, so
  // it will differ from the baseline once it shows up as delivered.
  startRemoteTurn(*child, now());
  services_.marks->childrenChanged(caller);
  WireJSON out = WireJSON::object();
  out.set("next", WireJSON::string("Call varnel_wait for the reply."));
  out.set("session", WireJSON::string(child->id.text()));
  out.set("state", WireJSON::string("working"));
  return CallResult{resultJson(out), false};
}

RemoteDesk::CallResult RemoteDesk::varnelRead(const WireJSON& arguments, const base::Uuid& caller) {
  const std::shared_ptr<RemoteChild> child = this->child(arguments, caller);
  if (!child) return unknownSession(arguments);
  // Ten by default, otherwise cut to a whole number from 1 to 50: 2.7 gives 2, 80 gives 50, and
  // zero, a negative number or NaN gives 1. NaN is tested first because converting it to an
  // integer is undefined.
  std::size_t count = 10;
  if (const WireJSON* value = arguments["last"]; value && value->numberValue()) {
    const double asked = *value->numberValue();
    count = std::isnan(asked) || asked <= 1 ? 1 : static_cast<std::size_t>(std::min(asked, 50.0));
  }
  if (child->isOpen()) {
    child->callerAway = false;
    child->unclaimedSince.reset();
    // Reading a finished session also hands over its result, just as a wait that returns "done"
    // does.
    if (child->state == RemoteChild::State::Done) child->turn.deliveredDone = true;
  }
  std::vector<std::string> lines;
  // The count applies to segments, before those without a readable line are left out, so fewer
  // lines than asked for may come back.
  const std::size_t from = child->chat.size() > count ? child->chat.size() - count : 0;
  for (std::size_t i = from; i < child->chat.size(); ++i)
    if (auto line = readLine(child->chat[i])) lines.push_back(*line);
  if (child->detail)
    if (auto tasks = taskProgress(child->detail->tasks)) lines.push_back("[tasks] " + *tasks);
  // Reached for an empty copy and also when none of the chosen segments has a line; the result is
  // not an error.
  if (lines.empty()) return CallResult{"(no messages yet)", false};
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += "\n\n";
    text += line;
  }
  return CallResult{std::move(text), false};
}

RemoteDesk::CallResult RemoteDesk::varnelClose(const WireJSON& arguments, const base::Uuid& caller) {
  const std::shared_ptr<RemoteChild> child = this->child(arguments, caller);
  if (!child) return unknownSession(arguments);
  WireJSON closed = WireJSON::object();
  closed.set("session", WireJSON::string(child->id.text()));
  closed.set("state", WireJSON::string("closed"));
  // Closing an ended child succeeds with the same answer as a real close, so the call can be
  // repeated without harm.
  if (!child->isOpen()) return CallResult{resultJson(closed), false};
  if (!child->session) {
    // No session exists on the other PC yet, so withdrawing the request is enough.
    if (child->approval) {
      withdraw(*child, "Closed with varnel_close before it opened.");
      return CallResult{resultJson(closed), false};
    }
    // Between the user's yes and the other node's answer there is no session id to close, and one
    // may be about to appear, so the agent is asked to wait for it.
    return sessionRefusal("That session is still opening on " + child->machineName +
                          ". Call varnel_wait until it is open, then varnel_close.");
  }
  // Memos are the user's own notes in that session, so the agent may not close it; the child stays
  // open and can still be used.
  if (child->memos > 0)
    return sessionRefusal("The user saved memos in that session on " + child->machineName +
                          ", so it stays open there. Leave it open; the user can close it.");
  // The reason goes into the published record, while the agent receives the plain "closed" answer
  // prepared above.
  closeChild(*child, "varnel_close로 닫았어요");
  return CallResult{resultJson(closed), false};
}

}  // namespace varnel::kit
