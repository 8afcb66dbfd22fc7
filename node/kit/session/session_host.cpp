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
    : id(sessionID), input_(executor), executor_(executor) {}

std::size_t SessionHost::attach(std::shared_ptr<SessionTerminal> next, base::Date now) {
  // What was held for a running agent is not for the one that replaces it.
  const std::size_t dropped = terminal_ && terminal_->running() ? input_.dropAllHeld() : 0;
  // A terminal of an earlier launch that is still starting ends as soon as it has.
  if (terminal_) terminal_->terminate(kTerminateGrace);
  terminal_ = std::move(next);
  lastNudge_.reset();
  input_.processRestarted();
  switches_.processRestarted();
  lastSignalAt_.reset();
  core_.processStarted(now);
  return dropped;
}

void SessionHost::terminate() {
  watcher_.cancel();
  if (terminal_) terminal_->terminate(kTerminateGrace);
}

void SessionHost::nudge(base::Date now) {
  if (!terminal_) return;
  lastNudge_ = now;
  if (!nudge_ || nudge_->terminal != terminal_.get() || nudge_->pending == 0) {
    nudge_ = std::make_shared<NudgeState>();
    nudge_->terminal = terminal_.get();
    nudge_->original = terminal_->size();
  }
  ++nudge_->pending;
  terminal_->resize(nudge_->original.columns - 1, nudge_->original.rows);
  base::spawn(executor_, restoreAfterNudge, terminal_, nudge_);
}

bool SessionHost::hasProcess() const {
  if (standIn_) return standIn_->keys != nullptr;
  return terminal_ && terminal_->running();
}

std::shared_ptr<InputSink> SessionHost::keys() const {
  if (standIn_) return standIn_->keys;
  if (!terminal_ || !terminal_->running()) return nullptr;
  return terminal_;
}

core::TerminalScreen SessionHost::terminalScreen() {
  if (standIn_) return standIn_->screen;
  if (!terminal_) return {};
  if (passHeld_ && screenCache_ && screenCache_->key.terminal == terminal_) return screenCache_->value;
  ScreenKey key{terminal_, terminal_->screenGeneration()};
  if (!screenCache_ || !(screenCache_->key == key))
    screenCache_ = KeyedCache<core::TerminalScreen>{std::move(key), terminal_->screen()};
  return screenCache_->value;
}

std::optional<std::string> SessionHost::liveReply() {
  if (!hasProcess()) return std::nullopt;
  const core::SessionState& state = core_.state();
  if (!std::holds_alternative<core::SessionState::Phase::Working>(state.phase.value) ||
      state.pendingPermissions > 0)
    return std::nullopt;
  if (standIn_)
    return core::LiveReply::text(standIn_->screen.lines, standIn_->columns, core_.chat().items());
  // The generation is read before the history: output that lands in between is in the text
  // but not the key, so the next read looks again rather than keeping a stale reply.
  ScreenKey key{terminal_, terminal_->screenGeneration()};
  const std::int64_t revision = core_.chat().revision();
  if (liveReplyCache_ && liveReplyCache_->key == key && liveReplyChatRevision_ == revision)
    return liveReplyCache_->value;
  std::optional<std::string> text =
      core::LiveReply::text(terminal_->history(), terminal_->size().columns, core_.chat().items());
  liveReplyCache_ = KeyedCache<std::optional<std::string>>{std::move(key), text};
  liveReplyChatRevision_ = revision;
  return text;
}

void SessionHost::dropChatCaches() {
  chat_.restart();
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
  if (standIn_) return readTerminalPrompts(standIn_->screen);
  if (!terminal_) return {};
  const bool held = passHeld_ && screenCache_ && screenCache_->key.terminal == terminal_;
  ScreenKey key = held ? screenCache_->key : ScreenKey{terminal_, terminal_->screenGeneration()};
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
  if (standIn_ || !terminal_ || reading.terminal != terminal_) return;
  ScreenKey key{std::move(reading.terminal), reading.generation};
  // The actor may have read a later screen since (a client's request): that one stands.
  if (!screenCache_ || screenCache_->key.terminal != terminal_ || screenCache_->key.generation < key.generation) {
    screenCache_ = KeyedCache<core::TerminalScreen>{key, std::move(reading.screen)};
    promptCache_ = KeyedCache<TerminalPrompts>{std::move(key), std::move(reading.prompts)};
  }
  passHeld_ = true;
}

void SessionHost::endPass() { passHeld_ = false; }

std::optional<core::TerminalPrompt> SessionHost::openPrompt() {
  if (!hasProcess() || !core_.status() || switches_.inFlight()) return std::nullopt;
  return terminalPrompts().terminalPrompt;
}

}  // namespace varnel::kit
