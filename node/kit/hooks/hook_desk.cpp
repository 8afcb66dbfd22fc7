#include "node/kit/hooks/hook_desk.h"

#include <chrono>

#include "base/async/blocking_pool.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "node/core/launch/hook_response.h"
#include "node/core/launch/hook_router.h"
#include "node/core/transcript/subagent_records.h"
#include "node/core/terminal/input_encoder.h"
#include "node/core/terminal/mode_line.h"
#include "node/core/terminal/terminal_prompt.h"
#include "node/kit/hooks/hook_body.h"
#include "node/kit/hooks/mode_switch.h"
#include "node/kit/settings/node_settings.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {

namespace {

using core::HookEvent;
using core::RoutedMessage;

constexpr std::string_view kPlanApprovalTool = "ExitPlanMode";
constexpr std::chrono::seconds kNoticeLife{5};

constexpr std::string_view kHookLabel = "훅";

// The mode the agent's mode line shows, read only where a Shift-Tab press goes to the mode
// line: none while a hook's card waits (the agent asks now, though its screen may not show it
// yet) or the screen shows a prompt, a question form or a switch dialog, where Shift-Tab
// chooses for the person ("Yes, and switch to accept edits", "approve with this feedback").
std::optional<core::PermissionMode> pressableMode(SessionHost& host) {
  if (!host.core().permissions().empty()) return std::nullopt;
  const SessionHost::TerminalPrompts prompts = host.terminalPrompts();
  if (prompts.switchPrompt || prompts.terminalPrompt) return std::nullopt;
  return core::ModeLine::detect(host.terminalScreen());
}

std::string messageLabel(const RoutedMessage& message) {
  if (message.payload.is<RoutedMessage::Payload::Hook>()) return std::string(kHookLabel);
  if (message.payload.is<RoutedMessage::Payload::StatusLine>()) return "상태 줄";
  return "훅 요청 닫힘";
}

base::Task<void> hungUp(std::vector<std::shared_ptr<http::HTTPConnection>> answered, base::Clock& clock,
                        base::Clock::SteadyTime by) {
  for (const auto& connection : answered) {
    const auto left = by - clock.steadyNow();
    if (left <= base::Clock::Duration::zero()) break;
    co_await connection->closed(left);
  }
}

}  // namespace

const NodeSettings& HookDesk::settings() const {
  static const NodeSettings defaults;
  auto books = services_.books.lock();
  return books ? books->settings() : defaults;
}

std::shared_ptr<HookDesk> HookDesk::create(Services services) {
  std::shared_ptr<HookDesk> desk(new HookDesk(std::move(services)));
  // Each lane's messages reach `handle` on the actor, in order. The lanes' jobs hold the
  // desk weakly: a message that arrives after the desk went is dropped.
  desk->lanes_ = HookLanes::create(
      desk->services_.executor,
      [weak = std::weak_ptr<HookDesk>(desk)](core::RoutedMessage message,
                                             std::shared_ptr<http::HTTPConnection> held) {
        auto owner = weak.lock();
        return owner ? owner->handleAnswerFirst(std::move(message), std::move(held)) : HookLanes::FollowUp{};
      });
  return desk;
}

base::Date HookDesk::now() const { return services_.clock.wallDate(); }

void HookDesk::sessionEnded(const base::Uuid& sessionID) {
  // Taken out first: answering a held request leaves the parts as they are.
  auto ended = parts_.extract(sessionID);
}

// The plan file a plan approval names, read on the pool (it may be large, slow or not a
// file at all); the text is kept while the request is still pending.
base::Task<void> HookDesk::keepPlanText(std::weak_ptr<HookDesk> desk, base::Uuid sessionID,
                                        std::uint64_t serial, base::Uuid requestID,
                                        std::string path) {
  auto reading = base::offThread([path] { return readPlan(path); });
  std::optional<std::string> text = co_await reading;
  auto owner = desk.lock();
  if (!owner) co_return;
  SessionHost* host = owner->sameHost(sessionID, serial);
  if (!host) co_return;
  const bool pending = std::any_of(host->core().permissions().begin(), host->core().permissions().end(),
                                   [&](const auto& p) { return p.id == requestID; });
  if (!pending) co_return;
  if (text && !text->empty())
    owner->part(sessionID).planTexts[requestID] = std::move(*text);
  else
    owner->part(sessionID).planTexts.erase(requestID);
  owner->marks().markDetails(sessionID);
}

base::Task<void> HookDesk::clearNoticeLater(std::weak_ptr<HookDesk> desk, base::Uuid sessionID,
                                            wire::WireText shown) {
  if (co_await base::sleepFor(kNoticeLife) == base::SleepEnd::Cancelled) co_return;
  auto owner = desk.lock();
  if (!owner) co_return;
  const auto found = owner->parts_.find(sessionID);
  // A newer notice is not cleared here; a session that ended took its notice along.
  if (found == owner->parts_.end() || found->second.notice != shown) co_return;
  found->second.notice.reset();
  owner->marks().markDetails(sessionID);
}

base::Task<void> HookDesk::runModeSwitch(std::weak_ptr<HookDesk> desk, base::Uuid sessionID,
                                         std::uint64_t serial, std::weak_ptr<SessionTerminal> process,
                                         core::PermissionMode wanted) {
  // The switch is meant for the agent process it began on: a restart's new agent shows its own
  // start-up screens (folder trust among them), into which no press may go.
  const auto sameProcess = [desk, sessionID, serial, process]() -> SessionHost* {
    auto owner = desk.lock();
    SessionHost* host = owner ? owner->sameHost(sessionID, serial) : nullptr;
    if (!host || !host->hasProcess() || process.owner_before(host->terminal()) ||
        host->terminal().owner_before(process))
      return nullptr;
    return host;
  };
  ModeSwitchSteps steps{
      .shown = [sameProcess]() -> ModeSwitchSteps::Shown {
        SessionHost* host = sameProcess();
        if (!host) return ModeSwitchSteps::gone();
        return {false, pressableMode(*host)};
      },
      .press = [desk, sessionID, sameProcess] {
        SessionHost* host = sameProcess();
        auto owner = desk.lock();
        if (!host || !owner) return;
        host->input().press({std::string(core::ModeLine::shiftTab)}, host->keys());
        ++owner->part(sessionID).shiftTabsSent;
      }};
  auto switching = switchPermissionMode(wanted, std::move(steps));
  const ModeSwitchEnd end = co_await switching;
  auto owner = desk.lock();
  if (!owner) co_return;
  SessionHost* host = sameProcess();
  if (end == ModeSwitchEnd::Reached && host) owner->marks().markDetails(sessionID);
  if (end == ModeSwitchEnd::GaveUp && host)
    owner->showNotice(PermissionModeNotice::text(wanted, owner->settings().allowBypassPermissions,
                                                 host->launchedWithBypass()),
                      sessionID);
  if (end == ModeSwitchEnd::Blocked && host) owner->showNotice(wire::WireText::modeSwitchBlocked(), sessionID);
}

SessionHost* HookDesk::sameHost(const base::Uuid& sessionID, std::uint64_t serial) {
  SessionHost* host = services_.sessions->host(sessionID);
  return host && host->serial() == serial ? host : nullptr;
}

SessionHooks::~SessionHooks() {
  for (auto& [id, connection] : held) connection->respond(http::HTTPServer::Response{200, {}, {}});
  modeChange.cancel();
}

base::Task<void> HookDesk::answerAllHeld(base::Clock::Duration wait) {
  std::vector<std::shared_ptr<http::HTTPConnection>> answered;
  for (auto& [sessionID, part] : parts_) {
    for (auto& [id, connection] : part.held) {
      connection->respond(http::HTTPServer::Response{200, {}, {}});
      answered.push_back(connection);
    }
    part.held.clear();
  }
  base::Clock& clock = services_.executor.clock();
  return hungUp(std::move(answered), clock, clock.steadyNow() + wait);
}

const SessionHooks* HookDesk::findPart(const base::Uuid& sessionID) const {
  const auto found = parts_.find(sessionID);
  return found == parts_.end() ? nullptr : &found->second;
}

const std::map<base::Uuid, std::string>& HookDesk::planTexts(const base::Uuid& sessionID) const {
  static const std::map<base::Uuid, std::string> none;
  const SessionHooks* found = findPart(sessionID);
  return found ? found->planTexts : none;
}

std::optional<base::Date> HookDesk::turnStartedAt(const base::Uuid& sessionID) const {
  const SessionHooks* found = findPart(sessionID);
  return found ? found->turnStartedAt : std::nullopt;
}

std::optional<wire::WireText> HookDesk::notice(const base::Uuid& sessionID) const {
  const SessionHooks* found = findPart(sessionID);
  return found ? found->notice : std::nullopt;
}

void HookDesk::changed(const base::Uuid& sessionID) {
  services_.marks.markState();
  services_.marks.markChat(sessionID);
  services_.marks.markDetails(sessionID);
}

// ---- the entry ----

void HookDesk::publishOwed() {
  if (!publishOwed_) return;
  publishOwed_ = false;
  services_.marks.publishNow();
}

void HookDesk::handle(RoutedMessage message, std::shared_ptr<http::HTTPConnection> held) {
  if (const HookLanes::FollowUp after = handleAnswerFirst(std::move(message), std::move(held))) after();
}

HookLanes::FollowUp HookDesk::handleAnswerFirst(RoutedMessage message,
                                                std::shared_ptr<http::HTTPConnection> held) {
  // A publish an earlier hook still owes goes before this message changes a session.
  publishOwed();
  const auto began = services_.clock.steadyNow();
  const base::Uuid sessionID = message.routeID;
  SessionHost* host = services_.sessions->host(sessionID);
  const std::optional<core::Workspace> workspace = services_.sessions->workspace(sessionID);
  const std::optional<core::WorkspaceSession> entry = services_.sessions->entry(sessionID);
  if (!host || !workspace || !entry) {
    if (held) held->respond(http::HTTPServer::Response{200, {}, {}});
    services_.noteWork([&] { return messageLabel(message); }, began);
    return {};
  }
  if (held && message.requestID) part(sessionID).held[*message.requestID] = held;
  services_.sessions->quickenTranscriptWatch(sessionID);
  const base::Date now = services_.clock.wallDate();

  if (const auto* hook = message.payload.as<RoutedMessage::Payload::Hook>()) {
    const core::HookEnvelope& envelope = hook->envelope;
    // The agent moved on to another session id of its own.
    if (auto claudeID = base::Uuid::parse(envelope.sessionID);
        claudeID && *claudeID != entry->claudeSessionID)
      services_.sessions->adoptClaudeSession(sessionID, *claudeID);
    // Its transcript.
    if (envelope.transcriptPath) services_.sessions->follow(sessionID, *envelope.transcriptPath);
    // A held permission request becomes a card, unless a sub-agent's request is allowed
    // at once by the session's mode.
    std::optional<core::PendingPermission> autoAllowed;
    if (message.requestID)
      if (auto pending = core::PendingPermission::create(*message.requestID, envelope)) {
        if (autoAllowSubagent(*pending, *host))
          autoAllowed = *pending;
        else
          host->addPermission(*pending);
        if (!autoAllowed && pending->toolName == kPlanApprovalTool && !pending->plan())
          if (auto path = pending->planFilePath())
            base::spawn(services_.executor, keepPlanText, weak_from_this(), sessionID,
                        host->serial(), pending->id, *path);
      }
    // The turn's start: a prompt of the main agent, unless a turn already runs.
    if (!envelope.agentID && envelope.event.is<HookEvent::UserPromptSubmit>()) {
      const core::SessionState& state = host->core().state();
      const bool exited =
          std::holds_alternative<core::SessionState::Phase::Exited>(state.phase.value);
      const bool working =
          std::holds_alternative<core::SessionState::Phase::Working>(state.phase.value);
      SessionHooks& hooks = part(sessionID);
      if (!hooks.turnStartedAt || exited || (state.pendingPermissions <= 0 && !working) ||
          !host->hasProcess())
        hooks.turnStartedAt = now;
    }
    // The session core takes the hook.
    const auto isWorking = [&] {
      return std::holds_alternative<core::SessionState::Phase::Working>(host->core().state().phase.value);
    };
    const bool wasWorking = isWorking();
    host->noteSignal(now);
    host->apply(envelope, now);
    answerDroppedCards(sessionID);
    const bool turnBegan = !wasWorking && isWorking();
    if (autoAllowed) host->answeredPermission(autoAllowed->agentID);
    // By event. A stop ends the wait for a prompt on the terminal; a notification that
    // asks for the user starts it.
    if (envelope.event.is<HookEvent::Stop>() || envelope.event.is<HookEvent::StopFailure>())
      services_.prompts->waitHinted(sessionID, std::nullopt);
    if (const auto* notification = envelope.event.as<HookEvent::Notification>();
        notification && core::TerminalPrompt::isPromptNotification(notification->type))
      services_.prompts->waitHinted(sessionID, now);
    if (const auto* stop = envelope.event.as<HookEvent::Stop>()) {
      if (!stop->backgroundTasks.empty()) {
        std::string lines;
        for (const auto& task : stop->backgroundTasks) {
          if (!lines.empty()) lines += "; ";
          lines += task.logLine();
        }
        services_.log.info("턴이 끝났는데 백그라운드 작업이 남았어요 (" + sessionID.text() + ", 세는 것 " +
                  std::to_string(host->core().state().backgroundTasks()) + "개): " + lines);
      }
      services_.sessions->refreshBranch(*workspace);
      if (auto books = services_.books.lock(); books && !envelope.agentID) books->noteTurnEnded(workspace->id, now);
    }
    // The owner looks at the session as it changes.
    if (services_.activelyViewed(sessionID)) {
      if (auto books = services_.books.lock()) books->noteOwnerViewedFinish(sessionID, host->core().state().display());
      host->apply(core::SessionSignal{core::SessionSignal::UserViewed{}}, services_.clock.wallDate());
    }
    // What changed reaches the clients.
    host->input().promptEnded();
    services_.marks.markState();
    services_.marks.markChat(sessionID);
    services_.marks.markDetails(sessionID);
    // Pending model and effort switches settle.
    services_.switches->flushSwitches(sessionID, now);
    // A card reaches the clients without the publish delay; so does the start of a turn,
    // or a turn shorter than the delay would go from idle to finished unseen as working.
    // The agent's answer does not depend on it: it runs as the actor's next job, so that
    // the answer is written first (an idle node handles the hook on the reactor's thread,
    // which writes the answer only once this returns, and then runs the follow-up).
    if (message.requestID || turnBegan) {
      publishOwed_ = true;
      services_.executor.post([weak = weak_from_this()] {
        if (auto owner = weak.lock()) owner->publishOwed();
      });
    }
    // What the agent wrote to its transcript before the hook, taken after the hook as when
    // it is read on the pool; the answer does not wait for it (nor for the lag watch's
    // record of the job, which counts the read): it follows the answer, in the same job.
    // Only for a transcript the session follows: with none named, looking for the file
    // would cost each hook a failed lookup and a trip to the pool and back; the watch looks
    // for it on its own schedule.
    const bool followed = host->core().transcriptPath().has_value();
    // A turn's end names its reply, which the agent may write to the transcript only just
    // after the hook: the chat (what other PCs wait on) must not lag the state by a poll.
    const auto* stop = envelope.event.as<HookEvent::Stop>();
    const bool awaitsReply = followed && stop && stop->lastMessage && !envelope.agentID;
    return [weak = weak_from_this(), sessionID, began, followed, awaitsReply] {
      auto owner = weak.lock();
      if (!owner) return;
      if (followed) owner->services_.sessions->readTranscriptNow(sessionID);
      if (awaitsReply) owner->services_.sessions->awaitTurnReply(sessionID);
      owner->services_.noteWork([] { return std::string(kHookLabel); }, began);
    };
  } else if (const auto* status = message.payload.as<RoutedMessage::Payload::StatusLine>()) {
    const auto ready = [&] {
      return host->core().isReady(host->hasProcess() ? core::SessionCore::HasProcess::Yes
                                                  : core::SessionCore::HasProcess::No);
    };
    const bool wasReady = ready();
    const std::optional<core::StatusLineInfo> previous = host->core().status();
    core::StatusLineInfo info = core::StatusLineInfo::parse(status->value);
    if (auto books = services_.books.lock()) books->noteLiveLimits(previous, info, now);
    host->apply(info);
    services_.switches->switchesSaw(info, sessionID, now);
    if (info.transcriptPath) services_.sessions->follow(sessionID, *info.transcriptPath);
    const bool nameChanged = previous ? previous->sessionName != info.sessionName : !entry->title;
    // A title the user typed stays; the agent's own name replaces only the agent's.
    if (info.sessionName && info.sessionName != entry->title && nameChanged && !entry->customTitle)
      services_.sessions->retitleFromAgent(sessionID, *info.sessionName);
    services_.marks.markState();  // the publisher sends the state only when it changed
    services_.marks.markDetails(sessionID);
    if (ready() != wasReady) services_.marks.markChat(sessionID);
    services_.statusLineSeen(sessionID, now);  // a restart onto an updated agent is confirmed
  } else if (message.requestID) {
    // The agent hung up on a held request, or it ran out of time: no answer is owed.
    const base::Uuid requestID = *message.requestID;
    if (auto found = parts_.find(sessionID); found != parts_.end()) {
      found->second.held.erase(requestID);
      found->second.planTexts.erase(requestID);
    }
    if (auto removed = host->removePermission(requestID)) {
      host->answeredPermission(removed->agentID);
      // The agent asks on its terminal now: a question form's questions drive its answer.
      services_.prompts->askedOnScreen(*host, removed->questions(), now);
      services_.marks.markState();
      services_.marks.markChat(sessionID);
      services_.marks.markDetails(sessionID);
    }
  }
  services_.noteWork([&] { return messageLabel(message); }, began);
  return {};
}

void HookDesk::answerDroppedCards(const base::Uuid& sessionID) {
  const auto found = parts_.find(sessionID);
  SessionHost* host = services_.sessions->host(sessionID);
  if (found == parts_.end() || !host) return;
  SessionHooks& hooks = found->second;
  const auto& cards = host->core().permissions();
  for (auto held = hooks.held.begin(); held != hooks.held.end();) {
    const base::Uuid id = held->first;
    if (std::any_of(cards.begin(), cards.end(), [&](const core::PendingPermission& card) { return card.id == id; })) {
      ++held;
      continue;
    }
    held->second->respond(http::HTTPServer::Response{200, {}, {}});
    hooks.planTexts.erase(id);
    held = hooks.held.erase(held);
  }
}

// ---- the controls ----

void HookDesk::interrupt(const base::Uuid& sessionID) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host || !host->hasProcess()) return;
  if (!host->beginInterrupt(services_.clock.steadyNow(), services_.clock.wallDate())) return;
  answerDroppedCards(sessionID);
  host->input().press({std::string(core::InputEncoder::interrupt)}, host->keys());
  services_.marks.markState();
  services_.marks.markChat(sessionID);
  services_.marks.markDetails(sessionID);
}

void HookDesk::setPermissionMode(std::string_view name, const base::Uuid& sessionID) {
  const std::optional<core::PermissionMode> mode = core::PermissionModes::fromRawValue(name);
  if (!mode) return;
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host || !host->hasProcess()) return;
  // A mode the Shift-Tab cycle never reaches would cost every press and leave the agent in
  // another mode: refused before any key.
  const bool reachable = *mode != core::PermissionMode::DontAsk &&
                         (*mode != core::PermissionMode::BypassPermissions || host->launchedWithBypass());
  if (!reachable) {
    showNotice(PermissionModeNotice::text(*mode, settings().allowBypassPermissions, host->launchedWithBypass()),
               sessionID);
    return;
  }
  if (!pressableMode(*host)) {
    showNotice(wire::WireText::modeSwitchBlocked(), sessionID);
    return;
  }
  SessionHooks& hooks = part(sessionID);
  hooks.modeChange.cancel();
  hooks.modeChange = base::spawn(services_.executor, runModeSwitch, weak_from_this(), sessionID, host->serial(),
                                 std::weak_ptr<SessionTerminal>(host->terminal()), *mode);
}

bool HookDesk::autoAllowSubagent(const core::PendingPermission& request, SessionHost& host) {
  std::optional<core::PermissionMode> mode = core::ModeLine::detect(host.terminalScreen());
  if (!mode) mode = host.core().permissionMode();
  if (!core::SubagentAutoAllow::allows(request, mode, settings().subagentsFollowSessionMode))
    return false;
  SessionHooks& hooks = part(host.id);
  const auto found = hooks.held.find(request.id);
  if (found == hooks.held.end()) return false;
  const std::shared_ptr<http::HTTPConnection> connection = std::move(found->second);
  hooks.held.erase(found);
  http::HTTPServer::Response response;
  response.status = 200;
  response.headers["Content-Type"] = "application/json";
  response.body = core::HookResponse::allowAsRequested(request.toolName, request.input);
  connection->respond(response);
  const wire::WireText note =
      core::SubagentAutoAllow::note(request, services_.sessions->sessionFolder(host.id));
  services_.log.info(note.korean().value_or(note.code()) + " (" + host.id.text() + ")");
  host.chat().notes().add(note, host.core().chat(), std::nullopt);
  services_.marks.markChat(host.id);
  return true;
}

void HookDesk::showNotice(wire::WireText text, const base::Uuid& sessionID) {
  if (services_.sessions->host(sessionID)) part(sessionID).notice = text;
  services_.marks.markDetails(sessionID);
  base::spawn(services_.executor, clearNoticeLater, weak_from_this(), sessionID, text);
}

HookDesk::HeldAnswer HookDesk::answerHeld(const base::Uuid& sessionID, const base::Uuid& card,
                                          const wire::ClientMessage::Decision& decision) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host) return HeldAnswer::NoCard;
  std::optional<core::PendingPermission> removed = host->removePermission(card);
  if (!removed) return HeldAnswer::NoCard;
  SessionHooks& hooks = part(sessionID);
  hooks.planTexts.erase(card);
  std::shared_ptr<http::HTTPConnection> connection;
  if (auto found = hooks.held.find(card); found != hooks.held.end()) {
    connection = std::move(found->second);
    hooks.held.erase(found);
  }
  const bool terminal = std::holds_alternative<wire::ClientMessage::Decision::Terminal>(decision.value);
  // The route answers the connection itself when the agent hangs up or the wait runs out,
  // and its close comes after: the agent asks on its terminal already, as on that close.
  if (connection && connection->isFinished() && !terminal) {
    host->answeredPermission(removed->agentID);
    services_.prompts->askedOnScreen(*host, removed->questions(), now());
    changed(sessionID);
    return HeldAnswer::TooLate;
  }
  if (connection && !connection->isFinished()) {
    http::HTTPServer::Response response;
    response.headers["Content-Type"] = "application/json";
    response.body = hookBody(decision, *removed);
    connection->respond(response);
  }
  // With `terminal` the agent asks in its own terminal: its questions are kept for the
  // form it shows, and the prompt the person chose to answer there is not offered again as
  // a card. Any other answer settles the request here; the agent's own prompt of the same
  // request is still on its screen for a moment, and the watch must not read it as new.
  if (terminal) {
    services_.prompts->leftToTerminal(*host, removed->questions(), now());
  } else {
    host->answeredPermission(removed->agentID);
    // As after keys pressed into it: a text held while that prompt still shows must not
    // bring it back as a card, whose answer would press keys into what follows it.
    services_.prompts->answeredHere(*host, now());
  }
  changed(sessionID);
  return HeldAnswer::Applied;
}

}  // namespace varnel::kit
