/*
 * Holds back tool calls of a session that has a writer until its owner answers a card. call() asks
 * shareGated(), which lets the call pass or stores a request in gates_ and waits in outcome().
 * decideShareGate() records the answer, runApproved() runs an allowed call in a task of its own,
 * and both wake the waiter through waits_. A wait that outlasts its slice returns an approval id,
 * with which varnel_wait enters outcome() again. Handles found in answers are remembered per
 * caller, so following up on them needs no new card. This state is used on the services' executor.
 */
#include "node/kit/gates/share_gates.h"

#include <algorithm>

#include "base/async/spawn.h"
#include "base/json/json_writer.h"
#include "base/text/grapheme.h"
#include "base/text/whitespace.h"
#include "node/core/launch/varnel_tool.h"
#include "node/core/workspace/share_gate_summary.h"

namespace varnel::kit {

using base::WireJSON;

namespace {

std::string gateTrimmed(const std::string& text) {
  return std::string(base::text::trimmingWhitespaceAndNewlines(text));
}

// A handle as the approved sets hold it: a UUID in its upper-case text, else the text.
std::string handleForm(const std::string& text) {
  const std::string trimmed = gateTrimmed(text);
  if (auto id = base::Uuid::parse(trimmed)) return id->text();
  return trimmed;
}

// Whether the argument `key` is a string naming an approved handle.
bool knownHandle(const WireJSON& arguments, std::string_view key, const std::set<std::string>& approved) {
  const WireJSON* value = arguments[key];
  const std::string* text = value ? value->stringValue() : nullptr;
  return text && approved.contains(handleForm(*text));
}

std::string firstEight(const base::Uuid& id) { return id.text().substr(0, 8); }

// Takes fractions too: 2.5 becomes two and a half seconds in the clock's own unit, and what is
// finer than its tick is cut off.
base::Clock::Duration gateSeconds(double seconds) {
  return std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(seconds));
}

// The arguments as a card shows them: every text longer than the card's bound cut, so a call
// carrying megabytes does not carry them into every detail the owner's clients are sent.
WireJSON cardInput(const WireJSON& value) {
  // The bound counts bytes, and the cut moves back to a grapheme boundary so that no character is
  // split. The ellipsis comes on top of the bound. A text of exactly kMaxCardText bytes stays
  // whole.
  if (const std::string* text = value.stringValue()) {
    if (text->size() <= ShareGates::kMaxCardText) return value;
    const std::size_t end = base::text::graphemeBoundaryAtOrBefore(*text, ShareGates::kMaxCardText);
    return WireJSON::string(text->substr(0, end) + std::string(base::text::kEllipsis));
  }
  if (const WireJSON::Array* elements = value.arrayValue()) {
    WireJSON cut = WireJSON::array();
    for (const WireJSON& element : *elements) cut.push(cardInput(element));
    return cut;
  }
  if (value.isObject()) {
    // Starts from a copy and replaces the values in place, so every member keeps its key; the keys
    // themselves are not shortened.
    WireJSON cut = value;
    for (auto& member : *cut.mutableObject()) member.value = cardInput(member.value);
    return cut;
  }
  return value;
}

}  // namespace

// ---- the card ----

wire::WirePermission ShareGateRequest::permission() const {
  wire::WirePermission card;
  card.id = id;
  card.toolName = core::VarnelTool::qualified(tool);
  card.displayName = "Varnel";
  card.title = gate.requestedBy ? *gate.requestedBy + " 님이 함께 쓰는 세션 · " + gate.summary
                                : "공유 중인 세션 · " + gate.summary;
  // The cut applies to the card alone. The request keeps the full arguments, and those are what
  // the tool gets once approved.
  card.input = arguments.isObject() ? cardInput(arguments) : WireJSON::object();
  card.kind = std::string(wire::WirePermission::shareGateKind);
  card.ownerOnly = true;
  card.shareGate = gate;
  return card;
}

// ---- the rules ----

bool ShareGates::needsApproval(std::string_view tool, const WireJSON& arguments,
                               const std::set<std::string>& approved) {
  namespace T = core::VarnelTool;
  const auto known = [&](std::string_view key) { return knownHandle(arguments, key, approved); };
  // Opening a session asks the owner on its own card.
  if (tool == T::kOpenSession) return false;
  // Collecting an approval needs no second approval. Without that argument, a wait passes only for
  // a session handle the caller already got through an approved or noted call.
  if (tool == T::kWait) return arguments["approval"] == nullptr && !known("session");
  if (tool == T::kRunWait) return !known("run");
  if (tool == T::kFilesWait) return !known("transfer");
  // Both handles must be known to pass. With only session S approved, a call naming S and a new
  // transfer T still asks, and so does one that names no transfer at all.
  if (tool == T::kSendFiles || tool == T::kFetchFiles) return !known("session") || !known("transfer");
  // Every other tool, an unknown name included.
  return true;
}

// Collects the handles an answer hands to the agent. The first-character test spares plain prose
// the parser. For {"session":" abc ","run":""} the result is just "abc": texts are trimmed, and
// empty or non-string members are skipped.
std::vector<std::string> ShareGates::handles(std::string_view text) {
  if (!text.starts_with("{")) return {};
  auto parsed = WireJSON::parse(text);
  if (parsed.isError() || !parsed.value().isObject()) return {};
  std::vector<std::string> found;
  for (std::string_view key : {"session", "run", "transfer"}) {
    const WireJSON* value = parsed.value()[key];
    const std::string* member = value ? value->stringValue() : nullptr;
    if (!member) continue;
    std::string handle = handleForm(*member);
    // An empty member names nothing: approving "" would pass any empty argument.
    if (!handle.empty()) found.push_back(std::move(handle));
  }
  return found;
}

// The state an agent reads while its call is undecided or still running. Sorted keys give the same
// member order every time, and a failed write yields an empty object instead of an error.
std::string ShareGates::result(const base::Uuid& id, std::string_view state, std::string_view next) {
  WireJSON object = WireJSON::object();
  object.set("approval", WireJSON::string(id.text()));
  object.set("next", WireJSON::string(std::string(next)));
  object.set("state", WireJSON::string(std::string(state)));
  auto written = base::writeJson(object, {.keyOrder = base::KeyOrder::Sorted, .slashes = base::SlashStyle::Plain});
  return written.isOk() ? written.value() : std::string("{}");
}

namespace {
std::string approvalArgument(const base::Uuid& id) { return "{\"approval\": \"" + id.text() + "\"}"; }
}  // namespace

std::string ShareGates::waitingNext(const base::Uuid& id) {
  return "The person who shared this session has not answered yet. Call varnel_wait with " +
         approvalArgument(id) + " in the same turn.";
}

std::string ShareGates::approved(const base::Uuid& id) {
  return result(id, "approved",
                "The person who shared this session approved it and the call is still running. Call varnel_wait with " +
                    approvalArgument(id) + " in the same turn to get its result.");
}

// ---- the area ----

ShareGates::ShareGates(Services services) : services_(std::move(services)) {}

// weak_from_this() works only on an instance that a shared_ptr owns, which is why instances are
// made here.
std::shared_ptr<ShareGates> ShareGates::create(Services services) {
  return std::shared_ptr<ShareGates>(new ShareGates(std::move(services)));
}

// Wall time dates the requests and measures how long decided ones are kept. Expiry of an undecided
// request goes by the steady clock, so setting the PC's clock does not move it.
base::Date ShareGates::now() const {
  return services_.clock.wallDate();
}

base::Task<ShareGates::CallResult> ShareGates::call(std::string tool, WireJSON arguments, base::Uuid caller,
                                                    HungUp hungUp) {
  // The maps carry no lock of their own, so the hop must come before anything touches them.
  co_await services_.executor;
  // Held weakly because the gates may go while this call waits. After each co_await the pointer
  // has to be tested before a member is used.
  const std::weak_ptr<ShareGates> alive = weak_from_this();
  // The tool and arguments are copied here, not moved, since they are needed again below when the
  // call turns out to need no card.
  auto gating = shareGated(tool, arguments, caller, hungUp);
  std::optional<CallResult> gated = co_await gating;
  if (gated) co_return std::move(*gated);
  if (alive.expired()) co_return CallResult{std::string(kGone), true};
  // Noted before the call: a writer who goes while it runs still leaves its handles approved.
  const bool writer = hasWriter(caller);
  // The local share keeps the tools alive through the call even if the gates go in the meantime.
  const std::shared_ptr<Tools> tools = services_.tools;
  if (!tools) co_return CallResult{"Unknown tool " + tool, true};
  auto running = tools->run(std::move(tool), std::move(arguments), caller, std::move(hungUp));
  CallResult answer = co_await running;
  // Handles are noted only for a session that had a writer when the call began, and only if the
  // gates still stand when it ends.
  if (writer)
    if (auto gates = alive.lock()) gates->approveShareHandles(handles(answer.text), caller);
  co_return answer;
}

base::Task<std::optional<ShareGates::CallResult>> ShareGates::shareGated(std::string tool, WireJSON arguments,
                                                                         base::Uuid caller, HungUp hungUp) {
  co_await services_.executor;
  // Collecting an outcome: allowed whatever the share book says now, for the caller only.
  if (tool == core::VarnelTool::kWait && arguments["approval"] != nullptr) {
    const std::string* text = arguments["approval"]->stringValue();
    const std::optional<base::Uuid> id = text ? base::Uuid::parse(gateTrimmed(*text)) : std::nullopt;
    const auto found = id ? gates_.find(*id) : gates_.end();
    // A missing, malformed or unknown id and one that belongs to another session all get the same
    // answer.
    if (found == gates_.end() || found->second->caller != caller)
      co_return CallResult{std::string(kUnknownApproval), true};
    // The agent's timeout can shorten the slice but not lengthen it. With a slice of 50 s, 0
    // becomes 1 s, 20 stays 20 s and 500 becomes 50 s; no number means the whole slice.
    double slice = services_.timing.callSlice;
    if (const WireJSON* timeout = arguments["timeoutSeconds"])
      if (auto seconds = timeout->numberValue()) slice = std::min(std::max(*seconds, 1.0), slice);
    auto waiting = outcome(found->second, services_.clock.steadyNow() + gateSeconds(slice), std::move(hungUp));
    co_return co_await waiting;
  }
  if (!hasWriter(caller)) co_return std::nullopt;
  static const std::set<std::string> none;
  // A caller without approved handles is judged against an empty set, and the lookup adds no entry
  // to the map.
  const auto handles = approvedHandles_.find(caller);
  if (!needsApproval(tool, arguments, handles == approvedHandles_.end() ? none : handles->second))
    co_return std::nullopt;
  // Each undecided request is a card in the owner's detail: an agent calling in parallel
  // would keep the owner's clients busy with them until they were closed as too slow.
  if (pendingShareGates(caller).size() >= kMaxUndecided) {
    services_.log.info("공유 중인 세션이 묻고 있는 다른 PC 도구 부름이 너무 많아 거절해요: " + tool + " (세션 " +
                       firstEight(caller) + ")");
    co_return CallResult{std::string(kTooManyWaiting), true};
  }

  auto request = std::make_shared<ShareGateRequest>();
  request->id = base::Uuid::random();
  request->caller = caller;
  request->tool = tool;
  // Arguments that are not an object are replaced by an empty one, so the summary, the card and
  // the later run all see the same object.
  request->arguments = arguments.isObject() ? arguments : WireJSON::object();
  const std::optional<std::string> machine = services_.tools ? services_.tools->machine(arguments, caller) : std::nullopt;
  request->gate = wire::WireShareGate{
      .tool = tool,
      .machine = machine,
      .summary = core::ShareGateSummary::text(tool, request->arguments, machine),
      .requestedBy = services_.sessions ? services_.sessions->lastSender(caller) : std::nullopt};
  // Two clocks are read: the wall date orders the cards, the steady time is what the expiry is
  // measured from.
  request->created = now();
  request->createdSteady = services_.clock.steadyNow();
  // Stored before cardsChanged(), so that whoever reads the cards because of it finds this one.
  gates_[request->id] = request;
  services_.log.info("공유 중인 세션의 다른 PC 도구 부름을 공유한 사람에게 물어요: " + tool + " (세션 " +
                     firstEight(caller) + ")");
  cardsChanged(caller);
  auto waiting = outcome(request, request->createdSteady + gateSeconds(services_.timing.callSlice), std::move(hungUp));
  co_return co_await waiting;
}

// Waits until the request has an answer or the deadline passes, and may be entered again for the
// same request. Each pass looks for a result, a refusal, the expiry, a hang-up and the end of the
// slice, in that order, so a finished result wins over a hang-up noticed at the same moment.
base::Task<ShareGates::CallResult> ShareGates::outcome(std::shared_ptr<ShareGateRequest> request,
                                                       base::Clock::SteadyTime deadline, HungUp hungUp) {
  const std::weak_ptr<ShareGates> alive = weak_from_this();
  base::Waiters<base::Uuid>& waits = waits_;
  base::Clock& clock = services_.clock;
  const auto expiry = request->createdSteady + gateSeconds(services_.timing.approval);
  const auto check = std::chrono::duration_cast<base::Clock::Duration>(services_.timing.waitCheck);
  bool cancelled = false;  // the call's task was cancelled (the MCP route saw the hang-up)
  while (true) {
    // Read before the request is examined and handed to the wait below, so a notification that
    // comes in between is not slept through.
    const std::int64_t since = waits.notifiedCount();
    if (request->result) {
      // An outcome is given out once: a later varnel_wait with the same id finds nothing in gates_
      // and is told the approval is unknown.
      forget(request);
      co_return *request->result;
    }
    if (request->decision == false) {
      forget(request);
      co_return CallResult{std::string(kRefused), true};
    }
    const auto at = clock.steadyNow();
    // Expiry only threatens an undecided request. The refusal sets the decision, and the next pass
    // returns it through the branch above.
    if (!request->decision && at >= expiry) {
      refuseNow(*request, kExpired);
      continue;
    }
    // A hang-up withdraws an open card, but an approved call may already be running, so it is only
    // asked to stop through its flag. Either way nobody will collect the outcome, and the request
    // is forgotten.
    if (cancelled || (hungUp && hungUp())) {
      if (!request->decision)
        refuseNow(*request, kHungUp);
      else
        request->hangUp->cancel();  // approved, still running: asked to stop
      forget(request);
      co_return CallResult{std::string(kCancelled), true};
    }
    // The request stays in gates_ so that the next varnel_wait can pick it up. Neither answer
    // carries the error flag, as the call is still under way.
    if (at >= deadline) {
      if (request->decision) co_return CallResult{approved(request->id), false};
      co_return CallResult{result(request->id, "waitingApproval", waitingNext(request->id)), false};
    }
    // Once decided, the expiry no longer matters. Before that the earlier time wins: with 10 s
    // left to the expiry and 50 s to the deadline, the wait ends after 10 s and the next pass
    // refuses.
    const auto wake = request->decision ? deadline : std::min(expiry, deadline);
    auto waiting = waits.wait(request->id, wake, base::WaitOptions{.check = check, .since = since});
    const base::WaitEnd end = co_await waiting;
    // Must come first after the wait, because the loop goes on to use members of gates that may be
    // gone.
    if (alive.expired() || end == base::WaitEnd::Closed) co_return CallResult{std::string(kGone), true};
    // Only noted here, so that the next pass can still return a result or refusal that is already
    // there.
    if (end == base::WaitEnd::Cancelled) cancelled = true;
  }
}

void ShareGates::approveShareHandles(const std::vector<std::string>& handles, const base::Uuid& caller) {
  // Without this, the index below would create an empty entry for the caller.
  if (handles.empty()) return;
  approvedHandles_[caller].insert(handles.begin(), handles.end());
}

void ShareGates::forget(const std::shared_ptr<ShareGateRequest>& request) {
  const auto found = gates_.find(request->id);
  // Erases the entry only if it is still this very request, which makes a second call harmless.
  if (found != gates_.end() && found->second == request) gates_.erase(found);
}

// ---- deciding ----

bool ShareGates::isGateCard(const base::Uuid& card, const base::Uuid& session) const {
  const auto found = gates_.find(card);
  return found != gates_.end() && found->second->caller == session && !found->second->decision;
}

bool ShareGates::answerCard(const base::Uuid& card, const base::Uuid& session, bool allowed) {
  if (!isGateCard(card, session)) return false;
  // A share of its own, since decideShareGate() works on a reference and must not depend on the
  // entry staying in the map.
  const std::shared_ptr<ShareGateRequest> request = gates_.at(card);
  return decideShareGate(*request, allowed, kOwnerAnswered);
}

void ShareGates::logDecision(const ShareGateRequest& request, bool allowed, std::string_view because) const {
  services_.log.info(std::string("다른 PC 도구 부름을 ") + (allowed ? "허락" : "거절") + "했어요 (" +
                     std::string(because) + "): " + request.tool + " (세션 " + firstEight(request.caller) + ")");
}

// Records the first decision and turns down every later one, so an owner's click, the expiry and a
// session's end can compete without harm. The decision and its date are set before anyone is
// notified, so a woken waiter and a reader of the cards both see them.
bool ShareGates::decideShareGate(ShareGateRequest& request, bool allowed, std::string_view because) {
  if (request.decision) return false;
  request.decision = allowed;
  request.decidedAt = now();
  logDecision(request, allowed, because);
  if (allowed) runApproved(request.id);
  waits_.notify(request.id);
  cardsChanged(request.caller);
  return true;
}

void ShareGates::refuseNow(ShareGateRequest& request, std::string_view because) {
  decideShareGate(request, false, because);
}

void ShareGates::runApproved(const base::Uuid& id) {
  // Runs apart from the waiting call, whose slice may end long before the tool does.
  base::spawn(services_.executor, "approved share gate", [weak = weak_from_this(), id]() -> base::Task<void> {
    std::shared_ptr<ShareGateRequest> request;
    std::shared_ptr<Tools> tools;
    {
      // The scope ends the share in the gates before the tool is awaited, so a long call does not
      // keep them alive.
      auto gates = weak.lock();
      if (!gates) co_return;
      const auto found = gates->gates_.find(id);
      // The request may have been forgotten between the decision and the start of this task, for
      // instance by a hang-up; then the tool is not run.
      if (found == gates->gates_.end() || found->second->decision != true || found->second->result) co_return;
      request = found->second;
      tools = gates->services_.tools;
    }
    CallResult answer{"Unknown tool " + request->tool, true};
    if (tools) {
      // Lets the tool see a hang-up that outcome() flags after the approval.
      HungUp hungUp = [flag = request->hangUp] { return flag->cancelled(); };
      auto running = tools->run(request->tool, request->arguments, request->caller, std::move(hungUp));
      answer = co_await running;
    }
    auto gates = weak.lock();
    if (!gates) co_return;
    // The handles and the result are stored before the notification, so an agent that gets the
    // answer can follow up on its handles at once. If the request was forgotten meanwhile, the
    // result simply goes with it.
    gates->approveShareHandles(handles(answer.text), request->caller);
    request->result = std::move(answer);
    request->finishedAt = gates->now();
    gates->waits_.notify(id);
  });
}

// ---- cards, the tick, the ends ----

std::vector<std::shared_ptr<ShareGateRequest>> ShareGates::pendingShareGates(const base::Uuid& session) const {
  std::vector<std::shared_ptr<ShareGateRequest>> pending;
  for (const auto& [id, request] : gates_)
    if (request->caller == session && !request->decision) pending.push_back(request);
  // The map is ordered by random ids, so the cards are sorted oldest first; the id settles equal
  // dates and keeps the order steady.
  std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
    if (a->created != b->created) return a->created < b->created;
    return a->id.text() < b->id.text();
  });
  return pending;
}

std::vector<wire::WirePermission> ShareGates::shareGateCards(const base::Uuid& session) const {
  std::vector<wire::WirePermission> cards;
  for (const auto& request : pendingShareGates(session)) cards.push_back(request->permission());
  return cards;
}

// Expires and clears requests that no call is waiting on at the moment, as happens between two
// slices, when outcome() is not there to do it.
void ShareGates::tickShareGates() {
  const base::Date date = now();
  const auto at = services_.clock.steadyNow();
  // A decided request waits at least a minute to be collected: an approval time of 10 s keeps it
  // for 60 s, one of 600 s for 600 s.
  const double keep = std::max(services_.timing.approval, 60.0);
  // forget() erases from gates_, so the loop that decides and forgets walks a copy.
  std::vector<std::shared_ptr<ShareGateRequest>> snapshot;
  for (const auto& [id, request] : gates_) snapshot.push_back(request);
  for (const auto& request : snapshot) {
    if (!request->decision) {
      if (at >= request->createdSteady + gateSeconds(services_.timing.approval)) refuseNow(*request, kExpired);
    } else if (request->result) {
      // finishedAt is set together with the result. An approved call without a result matches no
      // branch here and is kept however long it runs.
      if (date.secondsSince1970() - request->finishedAt->secondsSince1970() >= keep) forget(request);
    } else if (request->decision == false) {
      if (date.secondsSince1970() - request->decidedAt->secondsSince1970() >= keep) forget(request);
    }
  }
}

// Refuses the open cards first, so that waiting calls are woken with an answer. While the session
// is still hosted, its decided requests and approved handles stay.
void ShareGates::shareGatesCallerEnded(const base::Uuid& session) {
  for (const auto& request : pendingShareGates(session)) decideShareGate(*request, false, kSessionEnded);
  if (services_.sessions && services_.sessions->hosted(session)) return;
  // An approved call already running has its own share of the request and finishes without the
  // entry.
  std::erase_if(gates_, [&](const auto& entry) { return entry.second->caller == session; });
  approvedHandles_.erase(session);
}

void ShareGates::refuseWithoutWriter() {
  // Gathers each caller once, so a session with three open cards is looked up once. Approved calls
  // are left to run; only undecided ones are refused.
  std::set<base::Uuid> callers;
  for (const auto& [id, request] : gates_)
    if (!request->decision) callers.insert(request->caller);
  for (const base::Uuid& caller : callers) {
    if (hasWriter(caller)) continue;
    for (const auto& request : pendingShareGates(caller)) decideShareGate(*request, false, kWriterGone);
  }
}

}  // namespace varnel::kit
