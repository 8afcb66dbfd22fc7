#pragma once
// SessionTerminal: one hosted terminal (an agent session's, a shell's, the setup
// terminal's) that is created first and started later, so that its owner can hold it,
// list it and wire its exit before any output flows or any exit can arrive.
//
//   auto terminal = SessionTerminal::create(120, 40);
//   terminal->onExit([weakNode, id](std::optional<int> code) { ...post to the node... });
//   host.attach(terminal);                                  // the owner holds it first
//   auto started = terminal->start(services, id, spec);     // blocking: fork and exec
//
// Before the start, keystrokes are dropped and a resize only sets the size the program
// will start with; after the end, keystrokes are dropped. A start that fails logs an
// ERROR line ("<program> 실행 실패: <error>") and then calls the exit handler with the
// failure's errno (1 when it carries none), so a failed start ends like an exit. The
// exit handler runs once, on the executor named as `owner` in the services the terminal
// was started with (kit::Terminal delivers it there).
//
// The replay keeps the last `kReplayBytes` bytes of output for a client that attaches
// late; a new start empties it.
//
// Clients follow the terminal (`follow`) before or after its start: a follower gets the
// replay and then every later output as binary frames on its socket (kit::Terminal's
// fan-out). Followers taken before the start are handed to the terminal when it is made,
// so they see its output from the first byte.
//
// Built on kit::Terminal, made by `start`: the services given there (reactor, spawner,
// pool, owner executor) must outlive the terminal.
//
// Thread safety: thread-safe. `start` blocks on the fork and exec: call it off an actor.
// Lock order: this terminal's lock, then kit::Terminal's (and a socket's inside it).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/uuid.h"
#include "node/kit/terminal/input_sink.h"
#include "node/kit/terminal/terminal.h"
#include "platform/pty/pty.h"

namespace varnel::kit {

class SessionTerminal final : public InputSink {
 public:
  using ExitHandler = std::function<void(std::optional<int> code)>;
  struct Size {
    int columns = 0;
    int rows = 0;
    bool operator==(const Size&) const = default;
  };
  static constexpr std::size_t kReplayBytes = 262144;

  // A terminal of that size (clamped as every resize is), not started.
  static std::shared_ptr<SessionTerminal> create(int columns, int rows);
  ~SessionTerminal() override;
  SessionTerminal(const SessionTerminal&) = delete;
  SessionTerminal& operator=(const SessionTerminal&) = delete;

  // Set before start; later calls are ignored.
  void onExit(ExitHandler handler);
  // Starts the program in the terminal; `spec.columns`/`rows` are replaced by the
  // terminal's size. Fails (and reports the exit) when the pty cannot be made or the
  // program cannot be executed; a second start fails without reporting.
  // `id` heads the terminal's client frames. A failed start's ERROR line goes to
  // `services.logError`.
  base::Result<void> start(const Terminal::Services& services, const base::Uuid& id,
                           platform::PtySpec spec);

  // Queues keystrokes; false when the terminal does not run (they are dropped).
  bool send(std::string_view bytes) override;
  // Clamped to 20-500 columns and 5-200 rows; returns the size set.
  Size resize(int columns, int rows);
  Size size() const;
  // SIGHUP to the child's process group now, SIGKILL after `grace` while it runs. Before
  // the start: the terminal never starts (or, while starting, ends as soon as it has).
  void terminate(std::chrono::milliseconds grace);

  bool started() const;
  bool running() const;
  // The child's pid (its process group), 0 before a start.
  pid_t pid() const;
  // The emulator's view of the screen, and its generation; empty before a start.
  core::TerminalScreen screen() const;
  std::uint64_t screenGeneration() const;
  std::vector<std::string> history() const;
  // The recent output for a late attacher.
  std::string replay() const;
  // Blocks until what was read is on the screen (tests and benchmarks).
  void settle();
  // One column narrower now and back after 80 ms: the program repaints its whole screen.
  // Nothing before the start.
  void nudge();

  // The client's socket gets the replay, then the live output; replaces an earlier follow
  // of the same client.
  void follow(const base::Uuid& client, std::shared_ptr<http::ServerWebSocket> socket);
  void unfollow(const base::Uuid& client);
  // The client's socket drained to its low watermark: it gets what it missed.
  void clientDrained(const base::Uuid& client);

  static Size clamped(int columns, int rows);

 private:
  SessionTerminal(int columns, int rows) : size_(clamped(columns, rows)) {}
  std::shared_ptr<Terminal> current() const;

  mutable std::mutex mutex_;
  Size size_;
  ExitHandler onExit_;
  bool starting_ = false;
  // Ended before its process existed: a start does nothing, or ends it at once.
  bool ended_ = false;
  std::chrono::milliseconds endGrace_{0};
  pid_t pid_ = 0;
  std::shared_ptr<Terminal> process_;
  // A terminal whose start failed: kept so that its exit report (posted to the owner)
  // still reaches the handler.
  std::shared_ptr<Terminal> failed_;
  // The terminal made by start (also a failed one): the followers' fan-out.
  std::shared_ptr<Terminal> output_;
  std::map<base::Uuid, std::shared_ptr<http::ServerWebSocket>> followers_;
};

}  // namespace varnel::kit
