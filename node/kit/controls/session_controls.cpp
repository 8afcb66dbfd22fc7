/*
 * Decides what happens to a text meant for an agent's terminal: type it, hold it, queue it, take
 * it as a model or effort switch, or refuse it. A text that has to wait sits in the host's input
 * pipeline until tick() releases it, and a typed one is watched until it is confirmed or marked
 * failed. State is kept in each SessionHost and in parts_, keyed by session id. The delayed steps
 * are coroutines on the services' executor that hold the controls weakly and look the host up
 * again after each sleep, because either may be gone by then.
 */
#include "node/kit/controls/session_controls.h"

#include <algorithm>

#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/text/case_mapping.h"
#include "base/text/grapheme.h"
#include "node/core/agent/model_catalog.h"
#include "node/core/terminal/input_encoder.h"
#include "node/core/terminal/prompt_input.h"
#include "node/core/terminal/session_defaults.h"
#include "node/core/terminal/terminal_prompt.h"

namespace varnel::kit {

namespace {

using Kind = core::SessionSwitches::Kind;

// Adding 0.5 before the cast rounds to the nearest millisecond instead of cutting down: 0.0016 s
// gives 2 ms, not 1. This suits non-negative times, as the cast drops the fraction toward zero.
std::chrono::milliseconds controlMillis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

// The prefix tells where an item began, not its present state: a held text keeps its "held-" id
// after it is typed and becomes a sent item.
std::string freshID(const char* prefix) {
  return prefix + base::text::lowercased(base::Uuid::random().text());
}

core::SessionCore::HasProcess processOf(const SessionHost& host) {
  return host.hasProcess() ? core::SessionCore::HasProcess::Yes : core::SessionCore::HasProcess::No;
}

bool isWorking(const SessionHost& host) {
  return host.core().state().phase.is<core::SessionState::Phase::Working>();
}

// Whether a text may be typed into the agent now. While a launch is under way the running
// agent is the one it replaces (an updated CLI's restart): a text typed into it would end
// with it, unconfirmed, and waits for the new agent instead, as at a session's start.
bool takesInput(const SessionHost& host) {
  return !host.launchUnderWay() && host.core().isReady(processOf(host));
}

bool hasExited(const SessionHost& host) {
  return host.core().state().phase.is<core::SessionState::Phase::Exited>();
}

}  // namespace

// ---- send-now refusals ----

std::optional<SendNowRefusal> SendNowRefusal::make(bool prompt,
                                                   const std::optional<std::string>& draft) {
  // A null draft means no input box could be read, so it is refused like an open prompt. An empty
  // draft is a box with nothing in it, the one case without a refusal. When a prompt is open the
  // draft is not looked at.
  if (prompt || !draft) return SendNowRefusal{Kind::Prompt, {}};
  if (!draft->empty()) return SendNowRefusal{Kind::Draft, *draft};
  return std::nullopt;
}

// Quotes the first non-empty line of the draft, cut to 40 characters, so that the person can
// recognise the text that stands in the way.
std::string SendNowRefusal::message() const {
  if (kind == Kind::Prompt)
    return "터미널에 확인 창이 떠 있어 지금 보내지 못했어요. 터미널에서 창에 먼저 답해 주세요.";
  // The whole draft is the fallback for a draft made of line breaks alone, where the loop finds no
  // line to quote.
  std::string_view line = draft;
  std::size_t start = 0;
  // The min() turns "not found" into the draft's end, so the last line needs no case of its own.
  // For "\nfix it\nnow" the first pass finds an empty line at 0 and moves start to 1; the second
  // finds the break at 7 and takes the six characters "fix it".
  while (start <= draft.size()) {
    const std::size_t end = std::min(draft.find('\n', start), draft.size());
    if (end > start) {
      line = std::string_view(draft).substr(start, end - start);
      break;
    }
    if (end == draft.size()) break;
    start = end + 1;
  }
  // Counted in graphemes rather than bytes, so that the cut cannot split a Hangul syllable or an
  // emoji. The pieces are views into draft, which outlives them here.
  const std::vector<std::string_view> characters = base::text::graphemes(line);
  std::string quoted;
  // The ellipsis marks left-out lines as well as a cut line: "fix it\nnow" is quoted as "fix it…".
  // A single line of exactly 40 characters is quoted whole, one of 41 is cut.
  if (characters.size() > 40 || draft.find('\n') != std::string::npos) {
    for (std::size_t i = 0; i < std::min<std::size_t>(40, characters.size()); ++i)
      quoted += characters[i];
    quoted += "…";
  } else {
    quoted = std::string(line);
  }
  return "터미널 입력창에 쓰던 글 \"" + quoted +
         "\"이 있어 지금 보내지 못했어요. 터미널에서 그 글을 보내거나 지운 뒤 다시 눌러 주세요.";
}

// ---- construction ----

std::shared_ptr<SessionControls> SessionControls::create(Services services) {
  // The object must be owned by a shared_ptr from the start: the delayed steps take
  // weak_from_this(), which is empty for an object that no shared_ptr owns.
  return std::shared_ptr<SessionControls>(new SessionControls(std::move(services)));
}

// Wires the controls to a real hub. The callbacks share ownership of `around`, so it lives at
// least as long as the controls that call it.
std::shared_ptr<SessionControls> SessionControls::create(base::Executor& executor, platform::LogLines log,
                                                         PublishSchedule& marks,
                                                         const std::shared_ptr<SessionHub>& sessions,
                                                         const std::filesystem::path& claudeProjects,
                                                         std::shared_ptr<ControlsAround> around) {
  auto controls = create(Services{
      .executor = executor,
      .log = std::move(log),
      .marks = marks,
      .sessions = std::make_shared<HubForControls>(sessions),
      .reply = [around](const base::Uuid& client, wire::ServerMessage message) {
        around->reply(client, std::move(message));
      },
      .title = [around](Kind kind, const std::string& value) { return around->title(kind, value); },
      .claudeHome = claudeProjects.parent_path(),
      .turnStartedAt = [around](const base::Uuid& id) { return around->turnStartedAt(id); },
      .sent = [around](const std::string& text, const base::Uuid& id,
                       const std::optional<InputSender>& sender) { around->sent(text, id, sender); }});
  // Held weakly, so that the callback given to the hub does not keep the controls alive; once they
  // are gone it does nothing.
  sessions->onSessionEnded([weak = std::weak_ptr<SessionControls>(controls)](const base::Uuid& id) {
    if (auto held = weak.lock()) held->sessionEnded(id);
  });
  return controls;
}

SessionControls::SessionControls(Services services) : services_(std::move(services)) {}

// ---- the hub as the controls reach it ----

SessionHost* HubForControls::host(const base::Uuid& sessionID) {
  // The hub is held weakly here and in the methods below. Once it is gone, lookups answer as if
  // there were no sessions, and the loops in tick() have nothing to visit.
  auto hub = hub_.lock();
  return hub ? hub->host(sessionID) : nullptr;
}

std::vector<base::Uuid> HubForControls::sessionIDs() const {
  auto hub = hub_.lock();
  return hub ? hub->hostedIDs() : std::vector<base::Uuid>{};
}

std::optional<core::WorkspaceSession> HubForControls::entry(const base::Uuid& sessionID) const {
  auto hub = hub_.lock();
  return hub ? hub->list().session(sessionID) : std::nullopt;
}

void HubForControls::quickenTranscriptWatch(const base::Uuid& sessionID) {
  if (auto hub = hub_.lock()) hub->quickenTranscriptWatch(sessionID);
}

void HubForControls::choose(const base::Uuid& sessionID, std::optional<std::string> model,
                            std::optional<std::string> effort, ControlChoiceSaved done) {
  if (auto hub = hub_.lock()) hub->choose(sessionID, model, effort, std::move(done));
}

// Taken from the executor's clock rather than the system's, so under a manual clock these times
// move with it.
base::Date SessionControls::now() const {
  return services_.executor.clock().wallDate();
}

// Tells just the client that asked. Without a requester, as for queued texts that
// deliverQueuedInputs() sends, the error is dropped silently.
void SessionControls::answer(const std::optional<ControlRequester>& to, const std::string& error) {
  if (to && services_.reply) services_.reply(to->client, wire::ServerMessage::Error{error});
}

// ---- sending ----

void SessionControls::send(const std::string& text, const base::Uuid& sessionID,
                           const std::optional<ControlRequester>& from) {
  // The order of the checks matters: readiness first, then switch commands, then the hold for an
  // open prompt, and typing last. A switch command is therefore taken out before it could be held
  // as chat.
  SessionHost* host = services_.sessions->host(sessionID);
  const bool ready = host && takesInput(*host);
  if (!ready) {
    // Who sent the text decides how it may wait. A guest is refused at once. The owner's text is
    // queued for a delegated session, else held while the agent starts, else refused. A text
    // without a requester can only be queued, and gets no answer if it can't be.
    if (!from) {
      holdForDelegated(text, sessionID);
    } else if (from->guest) {
      answer(from, kNotReady);
    } else if (!holdForDelegated(text, sessionID) && !holdWhileStarting(text, sessionID)) {
      answer(from, kNotReady);
    }
    return;
  }
  // A switch named without a value types nothing into the terminal; the requester is told to pick
  // one instead.
  if (const auto typed = core::SessionSwitches::typed(text)) {
    if (typed->value) {
      requestSwitch(typed->kind, *typed->value, sessionID, from);
    } else {
      answer(from, typed->kind == Kind::Model ? kPickModel : kPickEffort);
    }
    return;
  }
  const std::optional<InputSender> sender = from ? from->guest : std::nullopt;
  // True means the text was taken and now waits as a held text. Typing it here as well would send
  // it twice.
  if (holdChatForTerminalPrompt(text, sessionID, sender)) return;

  const base::Date at = now();
  // Set to null for the owner too, so that the name of a guest who wrote earlier does not stay on
  // as the last sender.
  parts_[sessionID].lastSender = sender ? std::optional(sender->name) : std::nullopt;
  if (services_.sent) services_.sent(text, sessionID, sender);
  host->input().promptTyped(at);
  services_.sessions->quickenTranscriptWatch(sessionID);

  // Sending the text of a failed item again revives that item instead of adding a second one, so
  // the chat does not show the same text twice.
  if (const core::SentInputs::Item* failed = host->input().sent().failedItem(text)) {
    // The id is copied first, because `failed` points into the sent list and retrySent() works on
    // that list.
    const std::string itemID = failed->id;
    host->input().retrySent(itemID, at);
    const std::optional<std::string> box = core::PromptInput::text(host->terminalScreen());
    // The text may still sit in the input box from the first try. Then Enter alone submits it;
    // typing it again would double it.
    if (core::SentInputs::holds(text, box)) {
      if (auto keys = host->keys()) keys->send("\r");
    } else if (auto keys = host->keys()) {
      // Looked at only where the text is typed: in the branch above, clearing the box first would
      // wipe the very text that Enter is to submit.
      const bool leftover = host->takeLeftoverFlag();
      host->input().type(text, keys, leftover ? ClearsFirst::Yes : ClearsFirst::No);
    }
    services_.marks.markChat(sessionID);
    watchDelivery(itemID, sessionID);
    return;
  }
  // Typing comes before tracking. A slash command is typed here too, but remember() returns early
  // for it, so it never becomes a sent item and is not watched.
  typeChat(text, sessionID, at);
  remember(text, sessionID, sender);
  services_.marks.markDetails(sessionID);
}

void SessionControls::remember(const std::string& text, const base::Uuid& sessionID,
                               const std::optional<InputSender>& sender) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host || text.starts_with("/")) return;  // slash commands are never tracked
  const std::string id =
      host->input().markSent(text, freshID("sent-"), host->core().chat(), now());
  host->input().noteSender(id, sender);
  services_.marks.markChat(sessionID);
  watchDelivery(id, sessionID);
}

// Hands over ids rather than pointers, because the watch runs for some 15 seconds and the host or
// the item may disappear in that time.
void SessionControls::watchDelivery(const std::string& itemID, const base::Uuid& sessionID) {
  base::spawn(services_.executor, deliveryWatch, weak_from_this(), sessionID, itemID);
}

// Three looks at a typed text: one more Enter after 3 s when it still sits in the input
// box, failed after 14.5 s when it still does, settled against the transcript at 15.5 s.
// A text that never arrives stays as a failed item the user can send again.
base::Task<void> SessionControls::deliveryWatch(std::weak_ptr<SessionControls> weak,
                                                base::Uuid sessionID, std::string itemID) {
  co_await base::sleepFor(controlMillis(kEnterAgainAfter));
  if (auto self = weak.lock()) {
    SessionHost* host = self->services_.sessions->host(sessionID);
    // Null when the item no longer waits, for instance because it was confirmed, or when the
    // session is gone. This look then does nothing, but the later ones still run.
    const core::SentInputs::Item* item = host ? host->input().sent().waiting(itemID) : nullptr;
    if (item) {
      // When only the front part of the text got through, `rest` is set, and remaining() gives the
      // part to look for in the box.
      const bool partly = item->rest.has_value();
      const std::string looked = item->remaining();
      if (core::SentInputs::holds(looked, core::PromptInput::text(host->terminalScreen()))) {
        self->services_.log.info(
            (partly ? std::string("보낸 글의 앞부분만 가고 끝부분이 입력창에 남아 Enter를 다시 보내요 (")
                    : std::string("보낸 글이 입력창에 남아 Enter를 다시 보내요 (")) +
            sessionID.text() + ")");
        // Enter alone, as the text is already in the box.
        if (auto keys = host->keys()) keys->send("\r");
      }
    }
  } else {
    co_return;
  }
  // The limits count from the start of the watch, so each sleep is the difference to the look
  // before: 14.5 − 3 = 11.5 s here, and 15.5 − 14.5 = 1 s for the last one.
  co_await base::sleepFor(controlMillis(kFailedAfter - kEnterAgainAfter));
  if (auto self = weak.lock()) {
    SessionHost* host = self->services_.sessions->host(sessionID);
    const core::SentInputs::Item* item = host ? host->input().sent().waiting(itemID) : nullptr;
    // The box is checked again, since a text that has left it may just not be in the transcript
    // yet; that case is left to the settling below.
    if (item && !item->failed &&
        core::SentInputs::holds(item->remaining(), core::PromptInput::text(host->terminalScreen()))) {
      self->services_.log.info("보낸 글이 입력창에 남아 보내지 못한 글로 둬요 (" +
                               sessionID.text() + ")");
      host->input().markSendFailed(itemID);
    }
  } else {
    co_return;
  }
  co_await base::sleepFor(controlMillis(kSettleAfter - kFailedAfter));
  if (auto self = weak.lock()) {
    if (SessionHost* host = self->services_.sessions->host(sessionID)) {
      // Unconfirmed items become failed here, never dropped: the chat shows them.
      const core::SentInputs::Settled settled =
          host->input().settleSent(host->core().chat(), self->now());
      // settleSent() goes over the session's sent items, not just this watch's, so the count can
      // be more than one.
      if (!settled.failed.empty())
        self->services_.log.info("보낸 글 " + std::to_string(settled.failed.size()) +
                                 "개가 대화에 나타나지 않아 보내지 못한 글로 둬요 (" +
                                 sessionID.text() + ")");
    }
    self->services_.marks.markChat(sessionID);
  }
}

// Gives the first reason why a held text can't be typed now, or null when it can. flushHeldChat()
// asks again on each tick, so a reason need not be remembered.
std::optional<InputWait> SessionControls::inputWait(SessionHost& host, base::Date at) const {
  if (!takesInput(host)) return InputWait::NotReady;
  if (!host.core().permissions().empty() || terminalCardShown(host.id) || switchCard(host.id))
    return InputWait::Card;
  if (host.switches().inFlight()) return InputWait::Switching;
  if (host.openPrompt()) return InputWait::Prompt;
  // Only a box that can't be found counts as a wait. One that has text in it does not stop the
  // held text.
  if (!core::PromptInput::text(host.terminalScreen())) return InputWait::NoInputBox;
  // Keys were just pressed for a card: the screen may not show their effect yet.
  if (auto prompts = prompts_.lock(); prompts && prompts->keysJustPressed(host.id, at)) return InputWait::Quiet;
  return std::nullopt;
}

// ---- held and queued ----

bool SessionControls::holdChatForTerminalPrompt(const std::string& text,
                                                const base::Uuid& sessionID,
                                                const std::optional<InputSender>& sender) {
  // Returns true when it has taken the text over; the caller must then not type it.
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host) return false;
  const std::optional<core::TerminalPrompt> prompt = host->openPrompt();
  // A hook's card means the agent asks now, though its screen may not show the prompt yet:
  // typed keys would land in that prompt.
  const bool asks = !host->core().permissions().empty();
  // Texts already held also make a new one wait, which keeps the order. If "a" is held and the
  // prompt has just closed, a "b" sent before the next tick is put behind "a" instead of
  // overtaking it.
  if (!prompt && !asks && host->input().held().empty()) return false;
  const std::string id = freshID("held-");
  host->input().hold(id, text);
  host->input().noteSender(id, sender);
  services_.marks.markChat(sessionID);
  // The person sees what the text waits for: the prompt's card, brought back when it was
  // dismissed (a hook's card, when there is one, asks the same thing already).
  if (!prompt || !host->core().permissions().empty()) return true;
  if (auto prompts = prompts_.lock()) prompts->cardForHeldText(*prompt, sessionID, now());
  return true;
}

// A session just started (added, resumed, taken over) has no input box until its agent has
// come up, a few seconds later, and one whose agent a launch replaces has none for the new
// agent yet: the owner's text waits as a held text (shown, cancellable) and the tick types it
// once the new agent is ready. An agent that failed to start or has
// ended is no such wait, and its text is refused.
bool SessionControls::holdWhileStarting(const std::string& text, const base::Uuid& sessionID) {
  // Called for the owner's texts alone, as send() refuses guests before this point; that is why
  // the sender is noted as null below.
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host || host->core().launchError() || hasExited(*host)) return false;
  const std::string id = freshID("held-");
  // Records whether the text waits for the agent that a launch is bringing up or for the one
  // already starting.
  host->input().hold(id, text,
                     host->launchUnderWay() ? InputPipeline::ForNextAgent::Yes : InputPipeline::ForNextAgent::No);
  host->input().noteSender(id, std::nullopt);
  services_.marks.markChat(sessionID);
  return true;
}

// A queued text carries no id and no sender, unlike a held one, so cancelHeld() can't reach it.
// False means nothing was queued, and send() goes on to holdWhileStarting() for the owner.
bool SessionControls::holdForDelegated(const std::string& text, const base::Uuid& sessionID) {
  const std::optional<core::WorkspaceSession> entry =
      services_.sessions->entry(sessionID);
  if (!entry || !entry->openedBy) return false;
  SessionHost* host = services_.sessions->host(sessionID);
  // As for a session that is not delegated: an agent that failed to start or has ended is
  // no wait, and a text queued for it would be typed into a later restart.
  if (!host || host->core().launchError() || hasExited(*host)) return false;
  host->input().queue(text);
  return true;
}

void SessionControls::cancelHeld(const std::string& heldID, const base::Uuid& sessionID,
                                 const std::optional<ControlRequester>& from) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host) return;
  // A text that was typed in the meantime is no longer held, even though its sent item has the
  // same id, so a late cancel changes nothing.
  if (!host->input().isHeld(heldID)) return;
  if (from && from->guest) {
    // A guest may cancel only a text noted under the same account, compared without regard to
    // case. A text with no noted sender is the owner's, and the guest is refused.
    const InputSender* by = host->input().sender(heldID);
    if (!by || base::text::lowercased(by->account) != base::text::lowercased(from->guest->account)) {
      answer(from, kGuestMayNot);
      return;
    }
  }
  host->input().cancelHeld(heldID);
  services_.marks.markChat(sessionID);
}

// Releases at most one text per call. Each typed text can change the screen, so the next one waits
// for a later tick and a fresh inputWait(): three held texts need at least three ticks.
void SessionControls::flushHeldChat(const base::Uuid& sessionID, base::Date at) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host || host->input().held().empty()) return;
  if (inputWait(*host, at)) return;
  // The dereference relies on the emptiness check above. The text is copied out because it leaves
  // the held list here.
  const core::PendingInput first = *host->input().takeFirstHeld();
  services_.log.info("확인 창이 닫혀 붙잡아 둔 글을 보내요 (" + sessionID.text() + ")");
  deliverHeld(first, sessionID);
}

// Repeats the typing path of send() without its checks. Going through send() again could hold the
// text anew under another id.
void SessionControls::deliverHeld(const core::PendingInput& held, const base::Uuid& sessionID) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host) return;
  const InputSender* sender = host->input().sender(held.id);
  parts_[sessionID].lastSender = sender ? std::optional(sender->name) : std::nullopt;
  if (services_.sent) services_.sent(held.text, sessionID, sender ? std::optional(*sender) : std::nullopt);
  const base::Date at = now();
  host->input().promptTyped(at);
  services_.sessions->quickenTranscriptWatch(sessionID);
  typeChat(held.text, sessionID, at);
  // Looked up again because typeChat() may close a switch dialog on the way, and the earlier
  // pointer is not relied on past that.
  host = services_.sessions->host(sessionID);
  if (!host) return;
  services_.marks.markChat(sessionID);
  if (held.text.starts_with("/")) return;
  // The sent item keeps the held id, so its sender entry stays valid.
  host->input().markSent(held.text, held.id, host->core().chat(), at);
  watchDelivery(held.id, sessionID);
}

// Switches go first, so that one that ends now no longer blocks the held texts in the same tick.
// Held texts go before queued ones: if some are still held afterwards, send() puts the queued
// texts behind them.
void SessionControls::tick(base::Date now) {
  settleQuietTurns(now);
  tickSwitches(now);
  for (const base::Uuid& sessionID : services_.sessions->sessionIDs()) flushHeldChat(sessionID, now);
  deliverQueuedInputs();
}

void SessionControls::deliverQueuedInputs() {
  for (const base::Uuid& sessionID : services_.sessions->sessionIDs()) {
    SessionHost* host = services_.sessions->host(sessionID);
    if (!host || host->input().queued().empty() || !takesInput(*host)) continue;
    // The whole queue is taken out before sending, because send() may put a text back when the
    // session stops being ready. Looping over the live queue would then change it underfoot.
    const std::vector<std::string> taken = host->input().takeQueued();
    for (const std::string& text : taken) send(text, sessionID, std::nullopt);
  }
}

// ---- send-now ----

bool SessionControls::terminalCardShown(const base::Uuid& sessionID) const {
  // Without a prompt watch the answer is that no card is shown.
  auto prompts = prompts_.lock();
  return prompts && prompts->terminalCardShown(sessionID);
}

// Uses find() so that asking does not create an entry in parts_. The pointer leads into that entry
// and must not be kept past a change to the card.
const SwitchCard* SessionControls::switchCard(const base::Uuid& sessionID) const {
  const auto found = parts_.find(sessionID);
  return found != parts_.end() && found->second.switchPrompt.card ? &*found->second.switchPrompt.card
                                                                 : nullptr;
}

// Send-now needs a live agent that is working or waiting for permission, at least one input queued
// in the chat, and no card open. The lockout ends exactly at kSendNowLockout seconds, as the
// comparison includes equality.
bool SessionControls::canSendNow(const SessionHost& host, base::Date at) const {
  if (!host.hasProcess() || hasExited(host)) return false;
  if (!isWorking(host) && host.core().state().pendingPermissions == 0) return false;
  if (host.core().chat().queuedInputs().empty()) return false;
  if (!host.core().permissions().empty() || terminalCardShown(host.id) || switchCard(host.id))
    return false;
  return !host.input().sendNowAt() || at.secondsSince(*host.input().sendNowAt()) >= kSendNowLockout;
}

void SessionControls::sendNow(const base::Uuid& sessionID, const std::optional<ControlRequester>& from) {
  SessionHost* host = services_.sessions->host(sessionID);
  const base::Date at = now();
  if (!host || !canSendNow(*host, at)) {
    // No error is answered on this path; the chat is only marked for publishing again.
    services_.marks.markChat(sessionID);
    return;
  }
  // canSendNow() looks at cards only, so a prompt that is on the screen without a card is caught
  // here, together with a draft the key could disturb.
  const bool prompt = host->openPrompt().has_value();
  if (const auto refusal =
          SendNowRefusal::make(prompt, core::PromptInput::draft(host->terminalScreen()))) {
    services_.log.info("지금 보내기를 하지 않았어요 (" + sessionID.text() + "): " +
                       (refusal->kind == SendNowRefusal::Kind::Prompt ? "확인 창" : "쓰던 글"));
    answer(from, refusal->message());
    return;
  }
  services_.log.info("대기열 글을 지금 읽게 해요 (" + sessionID.text() + ")");
  // The time is noted before the key goes out, so a second request within the lockout already
  // fails in canSendNow().
  host->input().sendNowPressed(at);
  if (auto keys = host->keys())
    host->input().press({std::string(core::InputEncoder::sendNow)}, keys);
  services_.marks.markChat(sessionID);
  base::spawn(services_.executor, endSendNowLockout, weak_from_this(), sessionID);
}

// The elapsed time alone would let canSendNow() pass again. This clears the noted time and marks
// the chat, so that the end of the lockout is published.
base::Task<void> SessionControls::endSendNowLockout(std::weak_ptr<SessionControls> weak,
                                                    base::Uuid sessionID) {
  co_await base::sleepFor(controlMillis(kSendNowLockout));
  auto self = weak.lock();
  if (!self) co_return;
  SessionHost* host = self->services_.sessions->host(sessionID);
  if (!host) co_return;
  host->input().sendNowEnded();
  self->services_.marks.markChat(sessionID);
}

// ---- typing chat ----

void SessionControls::typeChat(const std::string& text, const base::Uuid& sessionID,
                               base::Date at) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host) return;
  // The delay applies only while a switch is in flight and the time of its command is known;
  // otherwise the text is typed at once.
  const auto& commandAt = part(host->id).switchPrompt.commandAt;
  if (host->switches().inFlight() && commandAt) {
    const double passed = at.secondsSince(*commandAt);
    if (passed < core::SwitchPrompt::appearDelay) {
      // The agent may still be drawing the switch's dialog, which would take the text.
      host->input().promptTyped(at);
      // Waits just for the remainder: were the delay 2 s and 0.5 s had passed, the text would be
      // typed after 1.5 s. The caller goes on meanwhile, so the text is tracked as sent before it
      // is typed.
      base::spawn(services_.executor, typeAfter, weak_from_this(), sessionID, text,
                  core::SwitchPrompt::appearDelay - passed);
      return;
    }
  }
  typeChatNow(text, sessionID);
}

// The parameters are taken by value because the coroutine outlives the call that started it; a
// reference to the text would dangle after the sleep.
base::Task<void> SessionControls::typeAfter(std::weak_ptr<SessionControls> weak,
                                            base::Uuid sessionID, std::string text,
                                            double seconds) {
  co_await base::sleepFor(controlMillis(seconds));
  if (auto self = weak.lock()) self->typeChatNow(text, sessionID);
}

void SessionControls::typeChatNow(const std::string& text, const base::Uuid& sessionID) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host || !host->keys()) return;
  const base::Date at = now();
  // An open switch dialog would take the typed text, so it is dealt with first. It is confirmed
  // when it belongs to the switch in flight and needs no decision, closed when that switch would
  // need one or has no confirm keys, and cancelled when no switch is in flight.
  if (const auto dialog = core::SwitchPrompt::detect(host->terminalScreen())) {
    const std::optional<Kind> inFlight = host->switches().inFlight();
    const auto confirmKeys = dialog->confirmKeys();
    if (inFlight && !dialog->needsDecision() && confirmKeys) {
      confirmSwitchDialog(*confirmKeys, *inFlight, sessionID, at);
    } else if (inFlight) {
      closeSwitchPrompt(sessionID, *inFlight, "새 메시지를 보내 확인 창을 닫았어요.", true);
    } else {
      host->input().press({std::string(core::SwitchPrompt::cancelKey)}, host->keys());
      // The card goes with the dialog, or inputWait() and canSendNow() would go on seeing an open
      // card.
      part(host->id).switchPrompt.card.reset();
    }
    // Confirming or closing a switch runs code that may affect the session, so the host and its
    // keys are checked again before typing.
    host = services_.sessions->host(sessionID);
    if (!host || !host->keys()) return;
  }
  host->input().promptTyped(at);
  const bool leftover = host->takeLeftoverFlag();
  host->input().type(text, host->keys(), leftover ? ClearsFirst::Yes : ClearsFirst::No);
}

}  // namespace varnel::kit
