/*
 * Turns the state of live sessions into the facts an UpdateRestartWatch judges, and carries out
 * what it decides. A pass first drops the watches of unlisted sessions, then asks each hosted
 * session's watch for a step and either starts a new agent or judges the one under way. A status
 * line can confirm an attempt between passes through the same confirm path. Attempt, failures and
 * note all live in the watch, which is tied to a host's serial, so a replaced host inherits none
 * of them. The classes at the end forward to the session hub through a weak pointer and answer as
 * if nothing were hosted once it is gone.
 */
#include "node/kit/books/update_restarts.h"

#include <algorithm>
#include <variant>

#include "node/core/terminal/mode_line.h"
#include "node/core/terminal/prompt_input.h"
#include "node/core/workspace/attachment_reference.h"
#include "node/core/launch/wsl_path.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/session/session_host.h"
#include "node/kit/session/session_hub.h"

namespace varnel::kit {

namespace {

using core::ClaudeUpdate::Blocker;

bool phaseExited(const SessionHost& host) {
  return std::holds_alternative<core::SessionState::Phase::Exited>(host.core().state().phase.value);
}

// The id of the chat's last prompt of the user, searching from the end.
std::optional<std::string> lastUserItem(const SessionHost& host) {
  const std::vector<core::ChatItem>& items = host.core().chat().items();
  for (auto item = items.rbegin(); item != items.rend(); ++item)
    if (const auto* user = item->as<core::ChatItem::User>()) return user->id;
  return std::nullopt;
}

// The newest of the given times in seconds, skipping absent ones: {none, 40, 25} gives 40. With no
// time at all the result is empty rather than 0, so "no input known" stays distinct from a very
// old input.
std::optional<double> latestInput(std::initializer_list<std::optional<base::Date>> times) {
  std::optional<double> latest;
  for (const auto& time : times)
    if (time && (!latest || time->secondsSince1970() > *latest)) latest = time->secondsSince1970();
  return latest;
}

// Within this long after a send-now the agent may still be taking the text in.
constexpr double kSendNowSettle = 8.0;

}  // namespace

std::optional<Blocker> UpdateRestarts::blocker(const base::Uuid& sessionID, SessionHost& host,
                                               base::Date now) const {
  const bool process = host.hasProcess();
  const core::SessionState& state = host.core().state();
  const bool working =
      std::holds_alternative<core::SessionState::Phase::Working>(state.phase.value);
  core::ClaudeUpdate::Facts facts;
  facts.running = !phaseExited(host) &&
                  host.core().isReady(process ? core::SessionCore::HasProcess::Yes
                                            : core::SessionCore::HasProcess::No);
  // A working session that waits on a permission is not counted as working here, because the
  // permission already counts as a card below. Background tasks still count in that case: with one
  // permission open and two tasks running, this is true.
  facts.working = working && host.core().permissions().empty() ? true : state.backgroundTasks() > 0;
  facts.runningAgents = host.core().agents().runningCount();
  facts.cards = static_cast<std::int64_t>(host.core().permissions().size()) +
                (services_.screens->terminalCard(sessionID) ? 1 : 0) + (services_.screens->switchCard(sessionID) ? 1 : 0);
  facts.switching = host.switches().inFlight().has_value();
  // Input in any stage before the agent has it: queued in the chat, sent but pending, or held
  // back. A send-now adds one while it is fresh: sent at 100, it counts at 107 but not at 108.
  facts.unsent = static_cast<std::int64_t>(host.core().chat().queuedInputs().size() +
                                           host.input().sent().pending().size() +
                                           host.input().held().size()) +
                 (host.input().sendNowAt() && now.secondsSince(*host.input().sendNowAt()) < kSendNowSettle
                      ? 1
                      : 0);
  const std::optional<base::Date> keystroke = services_.sessions->lastKeystroke(sessionID);
  facts.lastInput = latestInput({host.input().lastPromptAt(), keystroke, host.input().sendNowAt()});
  const double at = now.secondsSince1970();
  // First pass: only what needs no screen or file reading.
  if (auto first = core::ClaudeUpdate::blocker(facts, at, timing.quiet)) return first;
  // The card count grows after the first pass has used it, so the second call below must judge the
  // whole set of facts again, not just the new fields.
  if (services_.screens->promptOnScreen(host)) ++facts.cards;
  // A screen without a recognisable input box counts as holding a draft.
  const std::optional<std::string> draft = core::PromptInput::draft(host.terminalScreen());
  facts.emptyDraft = draft && draft->empty();
  facts.liveReply = host.liveReply().has_value();
  // A record that waits for something blocks like a busy one. Without a record the field keeps its
  // default.
  if (auto record = services_.screens->record(host, now))
    facts.recordBusy = record->busy.value_or(false) || record->waiting.has_value();
  return core::ClaudeUpdate::blocker(facts, at, timing.quiet);
}

// Creates the entry on first use. When the serial differs, the whole watch is replaced, so an
// attempt, a failure count or a note of an earlier host under this id cannot be applied to the new
// one.
UpdateRestartWatch& UpdateRestarts::watch(const SessionHost& host) {
  Watched& watched = watches_[host.id];
  if (watched.serial != host.serial()) watched = Watched{.serial = host.serial()};
  return watched.watch;
}

// Returns a copy and adds no entry, so asking about a session leaves the books unchanged. The
// serial is not compared here; a watch of an earlier host is replaced when watch is next called
// for the new one.
UpdateRestartWatch UpdateRestarts::watchOf(const base::Uuid& sessionID) const {
  const auto found = watches_.find(sessionID);
  return found == watches_.end() ? UpdateRestartWatch{} : found->second.watch;
}

bool UpdateRestarts::apply(const NodeFacts& node, base::Date now) {
  const std::vector<base::Uuid> ids = services_.sessions->sessionIDs();
  // Runs before the setting is looked at, so watches of closed sessions go away even while updates
  // are off.
  std::erase_if(watches_, [&](const auto& entry) {
    return std::find(ids.begin(), ids.end(), entry.first) == ids.end();
  });
  if (!node.enabled) {
    // Frozen: only idleness stops counting; an attempt under way is judged once on again.
    for (const base::Uuid& id : ids)
      if (SessionHost* host = services_.sessions->host(id)) watch(*host).pause();
    return false;
  }
  bool anyNotice = false;
  for (const base::Uuid& id : ids) {
    SessionHost* host = services_.sessions->host(id);
    if (!host) continue;
    UpdateFacts facts;
    facts.inWSL = services_.sessions->inWSL(id);
    // Neither a WSL session nor one with an attempt under way needs these facts, which saves
    // reading its screen and record. Their blocker stays empty, and calling an empty std::function
    // throws, so the watch must settle both cases before it asks for a blocker.
    if (!facts.inWSL && !watch(*host).attempt) {
      // Without a process the screen can only hold what an ended agent left, so a notice on it is
      // not counted.
      if (host->hasProcess()) {
        const core::TerminalScreen screen = host->terminalScreen();
        facts.noticeShown = core::ClaudeUpdate::noticeShown(screen.lines, screen.rules);
      }
      facts.exited = phaseExited(*host);
      // The status line wins over the session record. A status without a version falls through to
      // the record, and with neither the running version stays unknown.
      if (const auto& status = host->core().status(); status && status->version) {
        facts.runningVersion = status->version;
      } else if (host->hasProcess()) {
        if (auto record = services_.screens->record(*host, now)) facts.runningVersion = record->version;
      }
      facts.installedVersion = node.installed;
      facts.lastKeystroke = services_.sessions->lastKeystroke(id);
      // Captures the loop's id by reference, which holds because next is called within this same
      // iteration and the facts end with it.
      facts.blocker = [this, &id, host, now] { return blocker(id, *host, now); };
    }
    const UpdateStep step = watch(*host).next(facts, now, timing);
    anyNotice = anyNotice || step.noticeShown;
    switch (step.action) {
      case UpdateStep::Action::Confirm:
        confirm(id, *host, now);
        break;
      case UpdateStep::Action::Restart:
        // Relies on a Restart step carrying a key; the other actions may leave it empty.
        restart(id, *host, *step.key, node.allowBypass, now);
        break;
      case UpdateStep::Action::Skip:
      case UpdateStep::Action::Wait:
        break;
    }
  }
  return anyNotice;
}

void UpdateRestarts::restart(const base::Uuid& sessionID, SessionHost& host,
                             const std::string& key, bool allowBypass, base::Date now) {
  // The attempt is opened before the launch, so its time is never later than the new agent's and a
  // status line that comes early finds an attempt to confirm.
  watch(host).begin(key, now);
  // The new agent keeps the mode the session works in; "auto" is the agent's own choice
  // and bypassing permissions only stays where the owner allows it.
  std::optional<core::PermissionMode> mode = core::ModeLine::detect(host.terminalScreen());
  if (!mode) mode = host.core().permissionMode();
  if (mode == core::PermissionMode::Auto) mode.reset();
  if (mode == core::PermissionMode::BypassPermissions && !allowBypass) mode.reset();
  std::optional<std::string> title;
  // The first user text, stripped of its attachment references, is handed over for the entry to
  // build a title from. Without an entry the log gets no title, and the restart goes on.
  if (auto entry = services_.sessions->entry(sessionID)) {
    std::optional<std::string> first;
    if (auto text = host.core().chat().firstUserText()) first = core::AttachmentReference::split(*text).text;
    title = entry->displayTitle(first);
  }
  services_.log.info(UpdateTexts::restarting(title, sessionID.text()));
  // The launch runs on: a launch error or the new agent's status line is judged later.
  services_.sessions->start(sessionID, mode);
}

void UpdateRestarts::confirm(const base::Uuid& sessionID, SessionHost& host, base::Date now) {
  // The attempt's time is dereferenced below, so this check has to come first.
  if (!watch(host).attempt) return;
  // Until the new agent is attached, the status line and the exit are the old agent's:
  // the attempt waits (only a launch that failed before attaching ends it).
  const bool attached = host.core().launchedAt() && *host.core().launchedAt() >= watch(host).attempt->at;
  const RestartOutcome outcome{.hasStatusLine = attached && host.core().status().has_value(),
                               .exited = attached && phaseExited(host),
                               .launchError = host.core().launchError().has_value()};
  using Result = UpdateRestartWatch::Judged::Result;
  // An id is made for each judgement, but it ends up in the watch only on success. Judging can
  // close the attempt, so the key is read from the result below, not from the watch.
  const UpdateRestartWatch::Judged judged =
      watch(host).confirm(outcome, now, timing, services_.noteID(), lastUserItem(host));
  switch (judged.result) {
    case Result::Confirmed: {
      // The log names the version the new agent reports. Without one it falls back to the key,
      // which may be a text such as "notice ?" instead of a version.
      const auto& status = host.core().status();
      services_.log.info(UpdateTexts::confirmed(
          sessionID.text(), status && status->version ? *status->version : judged.key));
      // The callback is optional. It runs after the note is set, so a chat delivered because of it
      // already includes the note.
      if (services_.noted) services_.noted(sessionID);
      break;
    }
    case Result::Retrying:
      services_.log.error(UpdateTexts::retrying(judged.delay, sessionID.text()));
      break;
    case Result::GaveUp:
      services_.log.error(UpdateTexts::gaveUp(judged.failures, sessionID.text()));
      break;
    case Result::NotRestarting:
    case Result::Waiting:
      break;
  }
}

void UpdateRestarts::statusLine(const base::Uuid& sessionID, base::Date now) {
  SessionHost* host = services_.sessions->host(sessionID);
  if (!host || !watch(*host).attempt) return;
  // Only a success is taken here (the new agent's own status line): waiting and failing
  // are the tick's to judge.
  const auto& launched = host->core().launchedAt();
  // A status line from the agent being replaced arrives here too; a launch older than the attempt
  // gives it away, and the attempt stays open.
  if (!launched || *launched < watch(*host).attempt->at) return;
  // With these cases out of the way, confirm sees a status line, no exit and no launch error, so
  // this route does not add a failure.
  if (!host->core().status() || phaseExited(*host) || host->core().launchError()) return;
  confirm(sessionID, *host, now);
}

std::vector<wire::WireSegment> UpdateRestarts::note(SessionHost& host) {
  UpdateRestartWatch& update = watch(host);
  if (!update.note) return {};
  // Taken before noteStands, which resets the note when the last user item has changed.
  const std::string id = update.note->id;
  if (!update.noteStands(lastUserItem(host))) return {};
  const wire::WireText text = wire::WireText::claudeRestarted();
  wire::WireSegment segment;
  segment.id = id;
  segment.kind = wire::WireSegment::Kind::Command;
  segment.label = text.korean().value_or("");
  segment.note = true;
  segment.labelText = text;
  return {std::move(segment)};
}

// ---- the hub as the restarts reach it ----

std::shared_ptr<UpdateRestarts> UpdateRestarts::create(platform::LogLines log, std::weak_ptr<SessionHub> sessions,
                                                       std::shared_ptr<RestartScreens> screens,
                                                       PublishSchedule& marks) {
  // noteID is left out, so the default random id applies. The hub goes in as a weak pointer, so
  // the restarts do not keep it alive.
  return std::make_shared<UpdateRestarts>(Services{
      .log = std::move(log),
      .sessions = std::make_shared<HubForRestarts>(std::move(sessions)),
      .screens = std::move(screens),
      .noted = [&marks](const base::Uuid& id) { marks.markChat(id); }});
}

std::vector<base::Uuid> HubForRestarts::sessionIDs() const {
  auto hub = hub_.lock();
  return hub ? hub->hostedIDs() : std::vector<base::Uuid>{};
}

// The lock ends with this call while the raw pointer lives on, so the pointer is good only as long
// as its owner keeps the host. Callers fetch it anew on each pass instead of storing it.
SessionHost* HubForRestarts::host(const base::Uuid& sessionID) {
  auto hub = hub_.lock();
  return hub ? hub->host(sessionID) : nullptr;
}

std::optional<core::WorkspaceSession> HubForRestarts::entry(const base::Uuid& sessionID) const {
  auto hub = hub_.lock();
  return hub ? hub->list().session(sessionID) : std::nullopt;
}

// False when the hub or the workspace is gone. Otherwise the folder decides: a path that converts
// to a WSL path lies in a distribution.
bool HubForRestarts::inWSL(const base::Uuid& sessionID) const {
  auto hub = hub_.lock();
  auto workspace = hub ? hub->list().workspace(sessionID) : std::nullopt;
  return workspace && core::WSLPath::fromWindowsPath(workspace->folderPath).has_value();
}

std::optional<base::Date> HubForRestarts::lastKeystroke(const base::Uuid& sessionID) const {
  auto hub = hub_.lock();
  return hub ? hub->lastKeystroke(sessionID) : std::nullopt;
}

// Does nothing once the hub is gone. An attempt already begun is then not left over, since the
// next pass sees an empty list and drops its watch.
void HubForRestarts::start(const base::Uuid& sessionID, std::optional<core::PermissionMode> mode) {
  if (auto hub = hub_.lock()) hub->startClaude(sessionID, SessionHub::KeptMode{mode});
}

}  // namespace varnel::kit
