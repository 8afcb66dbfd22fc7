#include "node/kit/session/session_host.h"

#include <variant>

#include "base/async/sleep.h"
#include "base/async/task.h"
#include "node/core/terminal/live_reply.h"

namespace varnel::kit {

namespace {

// Holds the terminal, never the host: a host removed meanwhile still gets its size back.
// Overlapping nudges share one original size; the last one to end restores it.
base::Task<void> restoreAfterNudge(std::shared_ptr<SessionTerminal> terminal,
                                   std::shared_ptr<SessionHost::NudgeState> state) {
  co_await base::sleepFor(SessionHost::kNudgeRestore);  // a cancelled sleep restores too
  if (--state->pending == 0) terminal->resize(state->original.columns, state->original.rows);
}

}  // namespace

SessionHost::SessionHost(base::Uuid sessionID, base::Executor& executor)
    : id(sessionID), input(executor), executor_(executor) {}

void SessionHost::attach(std::shared_ptr<SessionTerminal> next, base::Date now) {
  // A terminal of an earlier launch that is still starting ends as soon as it has.
  if (terminal) terminal->terminate(kTerminateGrace);
  terminal = std::move(next);
  lastNudge.reset();
  input.lastPromptAt.reset();
  input.sent.removeAll();
  switches.processRestarted();
  lastSignalAt_.reset();
  core.processStarted(now);
}

void SessionHost::terminate() {
  watcher.cancel();
  if (terminal) terminal->terminate(kTerminateGrace);
}

void SessionHost::nudge(base::Date now) {
  if (!terminal) return;
  lastNudge = now;
  if (!nudge_ || nudge_->terminal != terminal.get() || nudge_->pending == 0) {
    nudge_ = std::make_shared<NudgeState>();
    nudge_->terminal = terminal.get();
    nudge_->original = terminal->size();
  }
  ++nudge_->pending;
  terminal->resize(nudge_->original.columns - 1, nudge_->original.rows);
  base::spawn(executor_, restoreAfterNudge, terminal, nudge_);
}

bool SessionHost::hasProcess() const {
  if (standIn) return standIn->keys != nullptr;
  return terminal && terminal->running();
}

std::shared_ptr<InputSink> SessionHost::keys() const {
  if (standIn) return standIn->keys;
  if (!terminal || !terminal->running()) return nullptr;
  return terminal;
}

core::TerminalScreen SessionHost::terminalScreen() {
  if (standIn) return standIn->screen;
  if (!terminal) return {};
  if (passHeld_ && screenCache_ && screenCache_->key.terminal == terminal) return screenCache_->value;
  ScreenKey key{terminal, terminal->screenGeneration()};
  if (!screenCache_ || !(screenCache_->key == key))
    screenCache_ = KeyedCache<core::TerminalScreen>{std::move(key), terminal->screen()};
  return screenCache_->value;
}

std::optional<std::string> SessionHost::liveReply() {
  if (!hasProcess()) return std::nullopt;
  const core::SessionState& state = core.state();
  if (!std::holds_alternative<core::SessionState::Phase::Working>(state.phase.value) ||
      state.pendingPermissions > 0)
    return std::nullopt;
  if (standIn)
    return core::LiveReply::text(standIn->screen.lines, standIn->columns, core.chat().items());
  // The generation is read before the history: output that lands in between is in the text
  // but not the key, so the next read looks again rather than keeping a stale reply.
  ScreenKey key{terminal, terminal->screenGeneration()};
  const std::int64_t revision = core.chat().revision();
  if (liveReplyCache_ && liveReplyCache_->key == key && liveReplyChatRevision_ == revision)
    return liveReplyCache_->value;
  std::optional<std::string> text =
      core::LiveReply::text(terminal->history(), terminal->size().columns, core.chat().items());
  liveReplyCache_ = KeyedCache<std::optional<std::string>>{std::move(key), text};
  liveReplyChatRevision_ = revision;
  return text;
}

void SessionHost::dropChatCaches() {
  chat.restart();
  liveReplyCache_.reset();
}

namespace {

SessionHost::TerminalPrompts readTerminalPrompts(const core::TerminalScreen& screen) {
  SessionHost::TerminalPrompts prompts;
  prompts.switchPrompt = core::SwitchPrompt::detect(screen);
  // A switch dialog's numbered list would read as a terminal prompt too: it is not one.
  if (!prompts.switchPrompt) prompts.terminalPrompt = core::TerminalPrompt::detect(screen);
  return prompts;
}

}  // namespace

SessionHost::TerminalPrompts SessionHost::terminalPrompts() {
  if (standIn) return readTerminalPrompts(standIn->screen);
  if (!terminal) return {};
  const bool held = passHeld_ && screenCache_ && screenCache_->key.terminal == terminal;
  ScreenKey key = held ? screenCache_->key : ScreenKey{terminal, terminal->screenGeneration()};
  if (promptCache_ && promptCache_->key == key) return promptCache_->value;
  const TerminalPrompts prompts = readTerminalPrompts(terminalScreen());
  promptCache_ = KeyedCache<TerminalPrompts>{std::move(key), prompts};
  return prompts;
}

// Off the actor: the generation first, as for the caches (output that lands before the
// screen is read is in the screen but not the key, so a later look reads again).
SessionHost::PassScreen SessionHost::PassScreen::read(std::shared_ptr<SessionTerminal> terminal) {
  PassScreen reading;
  reading.generation = terminal->screenGeneration();
  reading.screen = terminal->screen();
  reading.prompts = readTerminalPrompts(reading.screen);
  reading.terminal = std::move(terminal);
  return reading;
}

void SessionHost::beginPass(PassScreen reading) {
  if (standIn || !terminal || reading.terminal != terminal) return;
  ScreenKey key{std::move(reading.terminal), reading.generation};
  // The actor may have read a later screen since (a client's request): that one stands.
  if (!screenCache_ || screenCache_->key.terminal != terminal || screenCache_->key.generation < key.generation) {
    screenCache_ = KeyedCache<core::TerminalScreen>{key, std::move(reading.screen)};
    promptCache_ = KeyedCache<TerminalPrompts>{std::move(key), std::move(reading.prompts)};
  }
  passHeld_ = true;
}

void SessionHost::endPass() { passHeld_ = false; }

std::optional<core::TerminalPrompt> SessionHost::openPrompt() {
  if (!hasProcess() || !core.status() || switches.inFlight()) return std::nullopt;
  return terminalPrompts().terminalPrompt;
}

}  // namespace varnel::kit
