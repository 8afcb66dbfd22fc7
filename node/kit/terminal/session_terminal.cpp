/*
 * Runs one terminal session through a single launch, keeping the size, exit handler and followers
 * set beforehand so that start() can apply them. A Terminal is published in two stages: output_
 * before the launch, so followers are subscribed in time for the first bytes, and process_ after
 * it succeeds, which is what sending, reading and ending go through. Until then those calls return
 * empty or false results, and an end request is remembered. mutex_ guards the shared fields; most
 * calls copy the pointer under it and use the terminal after releasing it.
 */
#include "node/kit/terminal/session_terminal.h"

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
  // start() copies the handler when it begins, so one set later could not reach the terminal and
  // is ignored.
  if (!starting_) onExit_ = std::move(handler);
}

// One-shot: starting_ is never cleared, so a second call is refused even after a failed launch.
// The launch itself runs without the lock, so other methods stay callable meanwhile.
base::Result<void> SessionTerminal::start(const Terminal::Services& given, const base::Uuid& id,
                                          platform::PtySpec spec) {
  ExitHandler handler;
  Size size;
  {
    std::lock_guard lock(mutex_);
    if (starting_) return base::Error::fromMessage("이미 시작한 터미널이에요");
    if (ended_) return base::Error::fromMessage("시작하기 전에 끝낸 터미널이에요");
    starting_ = true;
    size = size_;
    spec.columns = size.columns;
    spec.rows = size.rows;
    handler = onExit_;
  }
  // A failed start logs its ERROR line from inside Terminal::start, before it returns.
  auto failure = std::make_shared<std::string>();
  // The logging callback stays with the terminal and can outlive this call, so it shares ownership
  // of the failure string instead of referring to a local.
  Terminal::Services services = {.reactor = given.reactor,
                                 .spawner = given.spawner,
                                 .pool = given.pool,
                                 .owner = given.owner,
                                 .logError = [failure, log = given.logError](std::string_view line) {
                                   *failure = std::string(line);
                                   if (log) log(line);
                                 },
                                 .containment = given.containment};
  auto terminal = Terminal::create(
      std::move(services),
      {.id = id, .columns = size.columns, .rows = size.rows, .logCapacity = kReplayBytes},
      {.onExit = [handler](platform::PtyExit exit) {
        // A death by signal is reported the way shells do: signal 9 becomes 137, while a normal
        // exit keeps its own code.
        if (handler) handler(exit.signal != 0 ? 128 + exit.signal : exit.code);
      }});
  {
    // In one step with the followers' list, so a follow racing the start reaches exactly
    // one of the two.
    std::lock_guard lock(mutex_);
    output_ = terminal;
    for (const auto& [client, socket] : followers_) terminal->subscribe(client, socket);
  }
  terminal->start(spec);
  // A non-empty logged line is the sign of failure, and the last one logged becomes the error
  // text. process_ stays null on this path, so started() remains false.
  if (!failure->empty()) {
    // Kept: its exit report reaches the handler only while the terminal lives.
    std::lock_guard lock(mutex_);
    failed_ = terminal;
    return base::Error::fromMessage(*failure);
  }
  std::optional<std::chrono::milliseconds> endNow;
  {
    std::lock_guard lock(mutex_);
    process_ = terminal;
    pid_ = terminal->pid().value_or(0);
    const auto set = terminal->size();
    size_ = {set.columns, set.rows};
    // terminate() checks process_ and sets ended_ under this same lock, so an end request racing
    // the launch is either seen here or finds the published process.
    if (ended_) endNow = endGrace_;
  }
  // Ended while it was starting (a newer launch replaced it): it must not live on.
  if (endNow) terminal->terminate(*endNow);
  return {};
}

// The returned copy shares ownership, so the terminal stays alive for the caller's use after the
// lock is released.
std::shared_ptr<Terminal> SessionTerminal::current() const {
  std::lock_guard lock(mutex_);
  return process_;
}

bool SessionTerminal::send(std::string_view bytes) {
  const std::shared_ptr<Terminal> process = current();
  return process && process->write(bytes);
}

SessionTerminal::Size SessionTerminal::resize(int columns, int rows) {
  const Size wanted = clamped(columns, rows);
  std::shared_ptr<Terminal> process;
  {
    std::lock_guard lock(mutex_);
    // Before the launch this is all a resize does; start() reads the stored size for its spec.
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
  std::shared_ptr<Terminal> process;
  {
    std::lock_guard lock(mutex_);
    process = process_;
    if (!process) {
      // With no launch begun, this makes a later start() fail; during one, start() ends the new
      // process with this grace period.
      ended_ = true;
      endGrace_ = grace;
    }
  }
  if (process) process->terminate(grace);
}

bool SessionTerminal::started() const {
  std::lock_guard lock(mutex_);
  return process_ != nullptr;
}

bool SessionTerminal::running() const {
  const std::shared_ptr<Terminal> process = current();
  return process && process->running();
}

pid_t SessionTerminal::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

core::TerminalScreen SessionTerminal::screen() const {
  const std::shared_ptr<Terminal> process = current();
  return process ? process->screen().screen() : core::TerminalScreen{};
}

std::uint64_t SessionTerminal::screenGeneration() const {
  const std::shared_ptr<Terminal> process = current();
  return process ? process->screen().generation() : 0;
}

std::vector<std::string> SessionTerminal::history() const {
  const std::shared_ptr<Terminal> process = current();
  return process ? process->screen().history() : std::vector<std::string>{};
}

std::string SessionTerminal::replay() const {
  const std::shared_ptr<Terminal> process = current();
  return process ? process->replay() : std::string();
}

void SessionTerminal::settle() {
  const std::shared_ptr<Terminal> process = current();
  if (process) process->settle();
}

void SessionTerminal::nudge() {
  const std::shared_ptr<Terminal> process = current();
  if (process) process->nudge();
}

void SessionTerminal::follow(const base::Uuid& client,
                             std::shared_ptr<http::ServerWebSocket> socket) {
  std::lock_guard lock(mutex_);
  // Subscribing comes first because the next line moves the socket away. A client that follows
  // again replaces its earlier entry.
  if (output_) output_->subscribe(client, socket);
  followers_.insert_or_assign(client, std::move(socket));
}

void SessionTerminal::unfollow(const base::Uuid& client) {
  std::lock_guard lock(mutex_);
  if (output_) output_->unsubscribe(client);
  // Removed from the list as well, or a start() still to come would subscribe the departed client.
  followers_.erase(client);
}

void SessionTerminal::clientDrained(const base::Uuid& client) {
  std::shared_ptr<Terminal> output;
  {
    std::lock_guard lock(mutex_);
    output = output_;
  }
  // Outside the lock: catching up may take a snapshot of the screen.
  if (output) output->clientDrained(client);
}

}  // namespace varnel::kit
