// Model and effort switches: requests, typing the agent's own commands when it is idle,
// settling them by its status line, and the dialogs it may show on the way.
#include <algorithm>

#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/text/case_mapping.h"
#include "base/text/whitespace.h"
#include "node/core/agent/model_catalog.h"
#include "node/core/terminal/prompt_input.h"
#include "node/core/terminal/session_defaults.h"
#include "node/kit/controls/session_controls.h"

namespace varnel::kit {

namespace {

using SwitchKind = core::SessionSwitches::Kind;
using SwitchResult = core::SessionSwitches::Outcome::Result;

// Seconds after the last typed text before a switch command may be typed.
constexpr double kSwitchQuietAfterPrompt = 3;
// Delay between typing or pressing and the redraw request; nudgeAfter turns it into 1500 ms.
constexpr double kSwitchNudgeAfter = 1.5;
// Least gap between key presses on a reread warning: a tick 1 s after a press does nothing, one at
// 2 s may press again if the warning still stands.
constexpr double kSwitchPressSpacing = 2;

std::string switchNoun(SwitchKind kind) { return kind == SwitchKind::Model ? "모델" : "노력 수준"; }

double switchSeconds(base::Date date) { return date.secondsSince1970(); }

// Working, an open permission or recently typed text each count as busy. Text typed 2.9 s ago
// still blocks, at 3 s it no longer does; with no typed text that part is skipped.
bool switchBusy(const SessionHost& host, base::Date now) {
  return host.core().state().phase.is<core::SessionState::Phase::Working>() ||
         host.core().state().pendingPermissions > 0 ||
         (host.input().lastPromptAt() &&
          now.secondsSince(*host.input().lastPromptAt()) < kSwitchQuietAfterPrompt);
}

}  // namespace

// Switches without a requester, and controls without a reply callback, stay silent. The client
// gets the text twice: rendered in Korean and as the structured message.
void SessionControls::notice(const std::optional<base::Uuid>& client, wire::WireText::Code code,
                             Kind kind, const std::string& value, bool reread) {
  if (!client || !services_.reply) return;
  wire::WireText text = wire::WireText::modelSwitch(
      code, std::string(core::SessionSwitches::kindText(kind)), value, services_.title(kind, value),
      reread);
  // Rendered before the text is moved into the notice below, as it couldn't be read afterwards.
  std::string korean = text.korean().value_or("");
  services_.reply(*client, wire::ServerMessage::Notice{std::move(korean), std::move(text)});
}

// Passes a value for the one kind that changed and nullopt for the other. Callers that don't
// report the write's result pass nullptr as done.
void SessionControls::storeChoice(Kind kind, const std::string& value,
                                  const base::Uuid& sessionID, Services::ChoiceSaved done) {
  services_.sessions->choose(sessionID, kind == Kind::Model ? std::optional(value) : std::nullopt,
                   kind == Kind::Effort ? std::optional(value) : std::nullopt, std::move(done));
}

// Validates the value, then takes one of three paths: without a running agent it only stores the
// choice, a value already in effect is stored and acknowledged, and anything else is queued on the
// host and typed once the screen allows. The queued path answers later, through report or
// closeSwitchPrompt.
void SessionControls::requestSwitch(Kind kind, const std::string& value,
                                    const base::Uuid& sessionID,
                                    const std::optional<ControlRequester>& from) {
  SessionHost* host = services_.sessions->host(sessionID);
  const std::optional<core::WorkspaceSession> entry =
      services_.sessions->entry(sessionID);
  if (!host || !entry) {
    answer(from, "세션을 찾지 못했어요");
    return;
  }
  std::string chosen;
  if (kind == Kind::Model) {
    const auto normalized = core::ModelCatalog::normalized(value);
    if (!normalized) {
      answer(from, "모르는 모델이에요: " + value);
      return;
    }
    chosen = *normalized;
  } else {
    // Trimmed and lowercased before the lookup, so " High " is looked up as "high"; what gets
    // stored is the level's own spelling.
    const auto level = core::EffortLevels::fromRawValue(
        base::text::lowercased(base::text::trimmingWhitespaceAndNewlines(value)));
    if (!level) {
      answer(from, "모르는 노력 수준이에요: " + value);
      return;
    }
    chosen = std::string(core::EffortLevels::rawValue(*level));
  }
  const std::optional<base::Uuid> client = from ? std::optional(from->client) : std::nullopt;
  // A process alone isn't enough: after a launch error or in the Exited phase there is no agent to
  // type a command to.
  const bool running = host->hasProcess() && !host->core().launchError() &&
                       !host->core().state().phase.is<core::SessionState::Phase::Exited>();
  if (!running) {
    // Said to be saved only once it is on disk: a failed write is reported as such.
    std::weak_ptr<SessionControls> weak = weak_from_this();
    // The write may finish after the controls are gone, hence the weak pointer and the copies of
    // client, kind and value.
    storeChoice(kind, chosen, sessionID,
                [weak, client, kind, chosen](std::optional<std::string> error) {
                  auto self = weak.lock();
                  if (!self) return;
                  if (error) {
                    if (client && self->services_.reply)
                      self->services_.reply(*client, wire::ServerMessage::Error{
                                                         switchNoun(kind) +
                                                         "을 저장하지 못했어요: " + *error});
                  } else {
                    self->notice(client, wire::WireText::Code::SwitchSaved, kind, chosen, false);
                  }
                });
    services_.marks.markState();
    return;
  }
  const auto pending = host->switches().pending().find(kind);
  // While a command is in flight the status line can't be relied on. If the agent runs A, a switch
  // to B has been typed and the user asks for A again, the status still shows A although B is
  // about to apply, so the request must be queued.
  const bool inFlight = pending != host->switches().pending().end() && pending->second.sentAt;
  if (!inFlight && core::SessionSwitches::isCurrent(kind, chosen, host->core().status())) {
    // An older request of this kind that is still waiting would otherwise be typed later and undo
    // the choice just confirmed.
    host->dropSwitch(kind);
    storeChoice(kind, chosen, sessionID, nullptr);
    notice(client, wire::WireText::Code::SwitchCurrent, kind, chosen, false);
    services_.marks.markState();
    return;
  }
  host->requestSwitch(kind, chosen, client);
  services_.marks.markState();
  // Tried at once so an idle agent needn't wait for the next tick.
  flushSwitches(sessionID, now());
}

// Types at most one due command. Each early return leaves the request pending, so the next tick or
// status line tries again; callers needn't check whether the screen is ready.
void SessionControls::flushSwitches(const base::Uuid& sessionID, base::Date at) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host || host->switches().pending().empty()) return;
  const auto due = host->switches().due(switchBusy(*host, at));
  if (due.empty()) return;
  // The command's Enter lands in whatever the screen shows: in a dialog, prompt, form or a
  // card's prompt it chooses for the person, so it waits for an idle input box of an agent
  // that takes input, as a text does.
  if (core::SwitchPrompt::detect(host->terminalScreen()) || inputWait(*host, at)) return;
  const bool leftover = host->takeLeftoverFlag();
  // The person's own draft would take the command as more text; the node's leftover is
  // cleared first.
  if (const auto draft = core::PromptInput::draft(host->terminalScreen()); !leftover && draft && !draft->empty())
    return;
  // One command at a time: the next is due once this one settles, as the model's dialog would
  // take the next command's Enter.
  const auto& [kind, value] = due.front();
  if (auto keys = host->keys())
    host->input().type(core::SessionSwitches::command(kind, value), keys,
                       leftover ? ClearsFirst::Yes : ClearsFirst::No);
  host->markSwitchSent(kind, switchSeconds(at));
  part(host->id).switchPrompt.commandAt = at;
  // A mark left by an earlier switch of this kind would make this one's notice claim a reread that
  // didn't happen.
  part(host->id).switchPrompt.reread.erase(kind);
  startNudge(sessionID);
}

// The task holds only a weak pointer and the session ID, so waiting keeps neither the controls nor
// the host alive.
void SessionControls::startNudge(const base::Uuid& sessionID) {
  base::spawn(services_.executor, nudgeAfter, weak_from_this(), sessionID);
}

// The agent redraws, so that its dialog or status line shows the switch up to date.
base::Task<void> SessionControls::nudgeAfter(std::weak_ptr<SessionControls> weak,
                                             base::Uuid sessionID) {
  co_await base::sleepFor(std::chrono::milliseconds(
      static_cast<long long>(kSwitchNudgeAfter * 1000)));
  // Everything is looked up again after the sleep, since the controls or the session may be gone.
  // A switch settled meanwhile needs no redraw.
  auto self = weak.lock();
  if (!self) co_return;
  SessionHost* host = self->services_.sessions->host(sessionID);
  if (host && host->switches().inFlight()) host->nudge(self->now());
}

// Order matters here: an open dialog first renews the switch's sent time, then expiry is judged,
// and only then may the next command be typed. A session with nothing pending but a card left over
// is still visited, so that the card gets removed.
void SessionControls::tickSwitches(base::Date at) {
  for (const base::Uuid& sessionID : services_.sessions->sessionIDs()) {
    SessionHost* host = services_.sessions->host(sessionID);
    if (!host || (host->switches().pending().empty() && !switchCard(host->id))) continue;
    watchSwitchPrompt(sessionID, at);
    // Watching the dialog can close it and send replies, so the host is fetched anew instead of
    // trusting the earlier pointer.
    host = services_.sessions->host(sessionID);
    if (!host) continue;
    const auto outcomes = host->expireSwitches(switchSeconds(at), host->core().status());
    for (const auto& outcome : outcomes) report(outcome, sessionID);
    if (!outcomes.empty()) services_.marks.markState();
    flushSwitches(sessionID, at);
  }
}

// Settles switches against a new status line, then adopts what the user typed in the terminal,
// then lets the next command go out.
void SessionControls::switchesSaw(const core::StatusLineInfo& status, const base::Uuid& sessionID,
                                  base::Date at) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host) return;
  const auto outcomes = host->checkSwitches(status, switchSeconds(at));
  for (const auto& outcome : outcomes) report(outcome, sessionID);
  adoptTypedChoices(status, sessionID);
  if (!outcomes.empty()) services_.marks.markState();
  flushSwitches(sessionID, at);
}

// Applied and unsupported values are both stored as the session's choice; a failed one isn't, so
// the earlier stored choice stands.
void SessionControls::report(const core::SessionSwitches::Outcome& outcome,
                             const base::Uuid& sessionID) {
  SessionHost* host = services_.sessions->host(sessionID);
  bool reread = false;
  // Erasing reads and clears the mark in one step, whatever the outcome, but only an applied
  // switch passes it on to the client.
  if (host) reread = part(host->id).switchPrompt.reread.erase(outcome.kind) > 0;
  switch (outcome.result) {
    case SwitchResult::Applied:
      storeChoice(outcome.kind, outcome.value, sessionID, nullptr);
      notice(outcome.requester, wire::WireText::Code::SwitchApplied, outcome.kind, outcome.value,
             reread);
      break;
    case SwitchResult::Unsupported:
      storeChoice(outcome.kind, outcome.value, sessionID, nullptr);
      notice(outcome.requester, wire::WireText::Code::SwitchEffortUnsupported, outcome.kind,
             outcome.value, false);
      break;
    case SwitchResult::Failed: {
      if (!outcome.requester || !services_.reply) break;
      std::string text = switchNoun(outcome.kind) + "을 바꾸지 못했어요: " +
                         services_.title(outcome.kind, outcome.value) + ". ";
      if (outcome.current)
        text += "지금 " + switchNoun(outcome.kind) + ": " +
                services_.title(outcome.kind, *outcome.current) + ". ";
      text += outcome.kind == Kind::Model
                  ? "이 계정에서 쓸 수 있는 모델인지 세션의 터미널에서 확인해 주세요."
                  : "세션의 터미널에서 확인해 주세요.";
      services_.reply(*outcome.requester, wire::ServerMessage::Error{std::move(text)});
      break;
    }
  }
}

// Stores choices made directly in the terminal. A kind with a pending switch is skipped, because
// the status line may still show the old value and storing that would overwrite what was
// requested.
void SessionControls::adoptTypedChoices(const core::StatusLineInfo& status,
                                        const base::Uuid& sessionID) {
  SessionHost* host = services_.sessions->host(sessionID);
  const std::optional<core::WorkspaceSession> entry =
      services_.sessions->entry(sessionID);
  if (!host || !entry) return;
  const auto& pending = host->switches().pending();
  if (!pending.contains(Kind::Model) && status.modelID && !status.modelID->empty()) {
    const std::string id = base::text::lowercased(*status.modelID);
    // A session without a stored model takes the one it runs with: the agent rewrites the
    // user's own default on every switch, so the next launch must name the session's model
    // itself or another session's switch would become this one's.
    const bool differs = !entry->model || !core::ModelCatalog::confirms(*entry->model, status.modelID);
    if (differs && core::ModelCatalog::isValidID(id)) storeChoice(Kind::Model, id, sessionID, nullptr);
  }
  if (!pending.contains(Kind::Effort) && status.effort) {
    const auto level = core::EffortLevels::fromRawValue(*status.effort);
    const bool stored = entry->effort.has_value();
    // A stored "auto" is kept even though the status names a concrete level: "auto" with status
    // "high" writes nothing, while "low" with status "high" stores "high". Unknown levels are
    // ignored.
    if (level && (!stored || (*entry->effort != "auto" && *entry->effort != *status.effort)))
      storeChoice(Kind::Effort, std::string(core::EffortLevels::rawValue(*level)), sessionID,
                  nullptr);
  }
}

// ---- the switch dialog ----

void SessionControls::watchSwitchPrompt(const base::Uuid& sessionID, base::Date at) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host) return;
  const std::optional<Kind> inFlight = host->switches().inFlight();
  // The screen is searched only while a switch is in flight, so a dialog the user opened without
  // one is left alone.
  const auto dialog = inFlight ? core::SwitchPrompt::detect(host->terminalScreen()) : std::nullopt;
  SwitchPromptWatch& watch = part(host->id).switchPrompt;
  // Forgetting the sighting makes a later dialog settle from the start. Clients are told only if
  // there was a card to take away.
  if (!inFlight || !dialog) {
    watch.seen.reset();
    if (watch.card) {
      watch.card.reset();
      services_.marks.markDetails(sessionID);
    }
    return;
  }
  // Renewed on each tick with the dialog open, so the time a user takes to decide isn't counted as
  // the command going unanswered.
  host->markSwitchSent(*inFlight, switchSeconds(at));
  // A first sighting, or a change of kind or effort, restarts the settle time and does nothing
  // else this tick.
  if (!watch.seen || watch.seen->kind != dialog->kind || watch.seen->effort != dialog->effort) {
    watch.seen = SwitchPromptWatch::Seen{dialog->kind, dialog->effort, at};
    return;
  }
  // The same dialog must have stood for the whole delay before a card appears or keys are pressed,
  // so a passing screen triggers neither.
  if (at.secondsSince(watch.seen->at) < core::SwitchPrompt::settleDelay) return;
  switch (dialog->kind) {
    case core::SwitchPrompt::Kind::HookConfirm:
    case core::SwitchPrompt::Kind::UsageCredits:
      // One card per dialog: later ticks only check its age, and at the timeout the dialog is
      // escaped and the requester gets the reason as an error.
      if (watch.card) {
        if (at.secondsSince(watch.card->shownAt) >= core::SwitchPrompt::decisionTimeout)
          closeSwitchPrompt(sessionID, *inFlight, "확인 창에 답이 없어 닫았어요.", true);
      } else {
        watch.card = SwitchCard::make(*dialog, *inFlight, at);
        services_.marks.markDetails(sessionID);
        services_.marks.publishNow();
      }
      break;
    case core::SwitchPrompt::Kind::Working:
      break;
    // This warning is confirmed without asking, since the switch was already requested; without
    // confirm keys it is left standing.
    case core::SwitchPrompt::Kind::CacheMiss:
      if (const auto keys = dialog->confirmKeys())
        confirmSwitchDialog(*keys, *inFlight, sessionID, at);
      break;
  }
}

void SessionControls::confirmSwitchDialog(const std::vector<std::string>& keys, Kind kind,
                                          const base::Uuid& sessionID, base::Date at) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host) return;
  SwitchPromptWatch& watch = part(host->id).switchPrompt;
  // The warning can stay on screen for a tick after the press; pressing again at once could send
  // the keys to whatever comes next.
  if (watch.pressedAt && at.secondsSince(*watch.pressedAt) < kSwitchPressSpacing) return;
  watch.pressedAt = at;
  // Kept until report, which tells the requester that the applied switch went through the warning.
  watch.reread.insert(kind);
  if (auto sink = host->keys()) host->input().press(keys, sink);
  host->markSwitchSent(kind, switchSeconds(at));
  startNudge(sessionID);
}

// Returns false when the session has no card or a different one, so a late answer can't act on a
// newer dialog.
bool SessionControls::answerSwitchCard(const base::Uuid& cardID, const base::Uuid& sessionID,
                                       CardDecision decision) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host || !switchCard(host->id) || part(host->id).switchPrompt.card->id != cardID) return false;
  // Copied first, because the reset below destroys the stored card that the rest still reads.
  const SwitchCard card = *part(host->id).switchPrompt.card;
  part(host->id).switchPrompt.card.reset();
  // Read afresh, as the dialog may have closed or changed since the card was shown; the keys to
  // press come from what is there now.
  const auto dialog = core::SwitchPrompt::detect(host->terminalScreen());
  // Allow counts only if the card offered confirming. With canConfirm false it ends in the closing
  // branch, like a refusal.
  const bool confirm =
      card.canConfirm && (decision == CardDecision::Allow || decision == CardDecision::Change);
  // Handing over to the terminal presses no key: the dialog stays open for the user, and the node
  // merely stops tracking the switch.
  if (decision == CardDecision::Terminal) {
    host->dropSwitch(card.kind);
    services_.marks.markState();
  } else if (confirm) {
    const auto keys = dialog ? dialog->confirmKeys() : std::nullopt;
    if (keys) {
      const base::Date at = now();
      // Shared with confirmSwitchDialog, so a reread warning that follows this answer waits out
      // the same spacing before it is confirmed.
      part(host->id).switchPrompt.pressedAt = at;
      if (auto sink = host->keys()) host->input().press(*keys, sink);
      host->markSwitchSent(card.kind, switchSeconds(at));
      startNudge(sessionID);
    }
  } else {
    // Escape is sent only if a dialog is still there; otherwise the key would reach the input box
    // or whatever else has the screen.
    closeSwitchPrompt(sessionID, card.kind, std::nullopt, dialog.has_value());
  }
  services_.marks.markDetails(sessionID);
  return true;
}

// Gives up a switch together with its card, sighting and reread mark. With a reason the requester
// gets an error, without one a cancellation notice.
void SessionControls::closeSwitchPrompt(const base::Uuid& sessionID, Kind kind,
                                        const std::optional<std::string>& reason, bool escape) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host) return;
  if (escape)
    if (auto sink = host->keys())
      host->input().press({std::string(core::SwitchPrompt::cancelKey)}, sink);
  part(host->id).switchPrompt.card.reset();
  part(host->id).switchPrompt.seen.reset();
  part(host->id).switchPrompt.reread.erase(kind);
  // The dropped request supplies the requester and value for the reply; if nothing was pending or
  // nobody asked, no reply is sent.
  const auto dropped = host->dropSwitch(kind);
  if (dropped && dropped->requester) {
    if (reason) {
      if (services_.reply)
        services_.reply(*dropped->requester,
                        wire::ServerMessage::Error{switchNoun(kind) + "을 바꾸지 못했어요: " +
                                                   services_.title(kind, dropped->value) + ". " +
                                                   *reason});
    } else {
      notice(dropped->requester, wire::WireText::Code::SwitchCanceled, kind, dropped->value,
             false);
    }
  }
  services_.marks.markState();
  services_.marks.markDetails(sessionID);
}

}  // namespace varnel::kit
