/*
 * Runs one program behind a pty and lets several threads use it. create gives an idle object,
 * start launches the process and stores it, and input, resizing and screen reads then go to that
 * process. A mutex guards the size, the exit handler, the flags and the process pointer; calls
 * such as send and screen copy the pointer under the lock and use it after unlocking. Until a
 * process is stored, reads give empty values and terminate only leaves a request behind.
 */
#include "node/kit/session/session_terminal.h"

#include <algorithm>

namespace varnel::kit {

SessionTerminal::Size SessionTerminal::clamped(int columns, int rows) {
  using platform::Pty;
  return {std::clamp(columns, Pty::minColumns, Pty::maxColumns),
          std::clamp(rows, Pty::minRows, Pty::maxRows)};
}

std::shared_ptr<SessionTerminal> SessionTerminal::create(int columns, int rows) {
  return std::shared_ptr<SessionTerminal>(new SessionTerminal(columns, rows));
}

SessionTerminal::~SessionTerminal() = default;

void SessionTerminal::onExit(ExitHandler handler) {
  std::lock_guard lock(mutex_);
  // start has already copied the handler by then, so one set later would never be called; it has
  // to be set before start.
  if (!starting_) onExit_ = std::move(handler);
}

base::Result<void> SessionTerminal::start(platform::PtyLauncher& launcher, platform::PtySpec spec,
                                          const LogLines& log) {
  ExitHandler handler;
  {
    std::lock_guard lock(mutex_);
    // These two refusals return an error without calling the exit handler, unlike a failed launch
    // below.
    if (starting_) return base::Error::fromMessage("이미 시작한 터미널이에요");
    if (ended_) return base::Error::fromMessage("시작하기 전에 끝낸 터미널이에요");
    starting_ = true;
    // Replaces whatever size the caller put in spec, so a resize made before the start counts.
    spec.columns = size_.columns;
    spec.rows = size_.rows;
    handler = onExit_;
  }
  const std::string program = spec.program;
  auto process = PtyProcess::start(
      launcher, spec,
      {.onOutput = {},
       .onExit =
           [handler](platform::PtyExit exit) {
             // A death by signal is reported the way shells do: signal 9 gives 137, while a normal
             // exit with code 3 gives 3.
             if (handler) handler(exit.signal != 0 ? 128 + exit.signal : exit.code);
           }},
      kReplayBytes);
  if (process.isError()) {
    const base::Error error = process.error();
    log.error(program + " 실행 실패: " + error.text());
    // An error code of 0 becomes 1, so that a failed start cannot look like a successful exit. The
    // lock is not held here, so the handler may call back into the terminal.
    if (handler) handler(error.code() != 0 ? error.code() : 1);
    return error;
  }
  std::shared_ptr<PtyProcess> started(process.releaseValue().release());
  std::optional<std::chrono::milliseconds> endNow;
  {
    // Storing the process and reading ended_ share one lock, so a terminate during the start
    // either finds the process or leaves the flag for this block.
    std::lock_guard lock(mutex_);
    process_ = started;
    const auto size = process_->screen().size();
    size_ = {size.columns, size.rows};
    if (ended_) endNow = endGrace_;
  }
  // Ended while it was starting (a newer launch replaced it): it must not live on.
  if (endNow) started->terminate(*endNow);
  return {};
}

std::shared_ptr<PtyProcess> SessionTerminal::current() const {
  std::lock_guard lock(mutex_);
  return process_;
}

bool SessionTerminal::send(std::string_view bytes) {
  const std::shared_ptr<PtyProcess> process = current();
  return process && process->send(bytes);
}

SessionTerminal::Size SessionTerminal::resize(int columns, int rows) {
  const Size wanted = clamped(columns, rows);
  std::shared_ptr<PtyProcess> process;
  {
    std::lock_guard lock(mutex_);
    size_ = wanted;
    process = process_;
  }
  if (!process) return wanted;
  // The pty clamps too; the size it set is the one the screen and the program see.
  const auto set = process->resize(wanted.columns, wanted.rows);
  return {set.columns, set.rows};
}

SessionTerminal::Size SessionTerminal::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

void SessionTerminal::terminate(std::chrono::milliseconds grace) {
  std::shared_ptr<PtyProcess> process;
  {
    std::lock_guard lock(mutex_);
    process = process_;
    if (!process) {
      ended_ = true;
      endGrace_ = grace;
    }
  }
  if (process) process->terminate(grace);
}

bool SessionTerminal::started() const {
  std::lock_guard lock(mutex_);
  // process_ is never cleared, so this stays true after the exit; started() with running() false
  // thus means the program has ended.
  return process_ != nullptr;
}

bool SessionTerminal::running() const {
  const std::shared_ptr<PtyProcess> process = current();
  return process && process->running();
}

pid_t SessionTerminal::pid() const {
  std::lock_guard lock(mutex_);
  return process_ ? process_->pid() : 0;
}

core::TerminalScreen SessionTerminal::screen() const {
  const std::shared_ptr<PtyProcess> process = current();
  return process ? process->screen().screen() : core::TerminalScreen{};
}

std::uint64_t SessionTerminal::screenGeneration() const {
  const std::shared_ptr<PtyProcess> process = current();
  return process ? process->screen().generation() : 0;
}

std::vector<std::string> SessionTerminal::history() const {
  const std::shared_ptr<PtyProcess> process = current();
  return process ? process->screen().history() : std::vector<std::string>{};
}

std::string SessionTerminal::replay() const {
  const std::shared_ptr<PtyProcess> process = current();
  return process ? process->recentOutput() : std::string();
}

void SessionTerminal::settle() {
  const std::shared_ptr<PtyProcess> process = current();
  if (process) process->settle();
}

}  // namespace varnel::kit
