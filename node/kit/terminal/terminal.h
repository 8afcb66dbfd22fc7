#pragma once
// Terminal: one program on a pseudo terminal of ours, with its headless screen, its
// output log and the clients subscribed to its output. Every agent session, shell and the
// setup terminal is one.
//
// Where things run (a terminal owns no thread):
// - The pty master and the child's pidfd are watched on an IoReactor (the node's own; the
//   HTTP server's reactor writes the frames to the clients' sockets, so writing to many
//   clients never holds up reading the pty). The reactor reads
//   output into the log, fans it out to clients and writes queued input.
// - The headless screen is fed from the log on a BlockingPool thread, in slices, so a
//   reader of the screen on an actor never waits long and the reactor never renders.
// - The child is forked on the ProcessSpawner's thread (see platform::Pty).
// - The exit callback runs on the owner's executor (the node's actor), reached through a
//   weak handle: after the terminal is gone it is not called.
//
// Flow control (after tmux's pane buffers and Envoy's watermarks): the output log is
// bounded (`Options::logCapacity`). The screen must see every byte: when it is a whole log
// behind, the reactor stops reading the pty (the program blocks on its writes) and goes on
// once the screen is within a quarter of the log. Clients never slow the program: a client
// whose socket is above its high watermark is skipped; when its socket drains
// (clientDrained) it gets what it missed, or, when the log no longer holds that, a fresh
// snapshot of the screen and the output after it.
//
//   auto terminal = Terminal::create(services, {.id = sessionId}, {.onExit = ...});
//   host.attach(terminal);                       // before any output flows
//   co_await offThread([&] { terminal->start(spec); });   // forks: off the actor
//   terminal->subscribe(clientId, socket);       // the replay, then live frames
//   terminal->write("ls\r");
//   terminal->screen().lines();
//
// Each client frame is the binary WebSocket message of the terminal frame format: the 16
// bytes of `Options::id`, then terminal bytes. A frame sent to several clients is encoded
// once and shared. Output after a quiet spell goes out at once; output that follows within
// about two milliseconds (on the reactor's clock) is held a moment and sent as one larger
// frame, so a flood costs each client one send and one wake-up per frame, not per pty read.
// The screen's feeder is woken the same way.
//
// Lifetime: owned through shared_ptr by its host. Destroying it (from any thread, also
// from inside its own exit callback) never waits: it stops the screen feeding, clears the
// screen's reply hook, and hands the pty to the reactor, which stops watching it and ends
// the child's group (SIGKILL) before closing it.
//
// Threading contract: thread-safe. Lock order: the terminal's lock, then a client socket's
// lock; the size lock, then the screen's lock; the screen's lock, then the input lock. The
// terminal's lock and the screen's lock are never held together.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "base/uuid.h"
#include "node/kit/terminal/headless_screen.h"
#include "node/kit/terminal/output_log.h"
#include "platform/pty/pty.h"

namespace varnel::base {
class BlockingPool;
class Executor;
}  // namespace varnel::base
namespace varnel::platform {
class ProcessContainment;
class ProcessSpawner;
}  // namespace varnel::platform
namespace varnel::http {
class IoReactor;
class ServerWebSocket;
}  // namespace varnel::http

namespace varnel::kit {

class Terminal : public std::enable_shared_from_this<Terminal> {
 public:
  // What a terminal runs on; each must outlive every terminal made with it.
  struct Services {
    http::IoReactor& reactor;
    platform::ProcessSpawner& spawner;
    base::BlockingPool& pool;
    base::Executor& owner;
    // ERROR lines (a failed start).
    std::function<void(std::string_view line)> logError{};
    // Each terminal's child gets a container of its own from it, so that the processes it
    // starts end with the terminal even when they leave its process group; none: the
    // group only.
    std::shared_ptr<platform::ProcessContainment> containment{};
  };
  struct Options {
    base::Uuid id;  // written at the head of every client frame
    int columns = 120;
    int rows = 40;
    std::size_t logCapacity = 1 << 20;
  };
  struct Callbacks {
    // Once, on the owner's executor, after the child ended and its last output is on the
    // screen; also after a failed start (code: the failure's errno, or 1).
    std::function<void(platform::PtyExit)> onExit{};
  };

  // Marks for a client socket's writer: the client layer sets them and forwards the
  // socket's onLowWatermark to clientDrained of each terminal the client follows. Its
  // onHighWatermark may run under this terminal's lock (during fan-out): it must not call
  // into the terminal.
  static constexpr std::size_t clientHighWatermark = 1 << 20;
  static constexpr std::size_t clientLowWatermark = 256 << 10;
  // Most input bytes waiting to be written; write() refuses more.
  static constexpr std::size_t maxQueuedInput = 4 << 20;

  static std::shared_ptr<Terminal> create(Services services, Options options,
                                          Callbacks callbacks);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Starts the child (size clamped to 20-500 x 5-200). Blocks for the fork and exec: call
  // it off actors and the reactor. On failure logs "<program> 실행 실패: <error>" and
  // reports the exit through onExit. Only the first call starts anything.
  void start(const platform::PtySpec& spec);
  // The child's pid while it runs.
  std::optional<pid_t> pid() const;
  bool running() const;

  // Queues input for the program; false when it has ended (or not started) or the queue
  // is full. Never blocks.
  bool write(std::string_view bytes);
  // Clamps, resizes the terminal and the screen; returns the size set.
  platform::Pty::Size resize(int columns, int rows);
  platform::Pty::Size size() const;
  // One column narrower now and back to the size last set after 80 ms: full-screen
  // programs redraw. A nudge while one runs is part of it.
  void nudge();
  // SIGHUP to the child's group now, SIGKILL after `grace` if it still runs.
  void terminate(std::chrono::milliseconds grace);

  HeadlessScreen& screen() { return screen_; }
  // What a client attaching gets (OutputLog::replay).
  std::string replay() const;

  // Sends the client one frame with the replay, then every later output; replaces an
  // earlier subscription of the same client. Contiguous: no byte is lost or repeated.
  void subscribe(const base::Uuid& client, std::shared_ptr<http::ServerWebSocket> socket);
  void unsubscribe(const base::Uuid& client);
  // The client's socket drained to its low watermark: send what it missed.
  void clientDrained(const base::Uuid& client);

  // The stop sequence's step for terminals: SIGHUP to every running terminal's group at
  // once, SIGKILL after `grace`, then resumes once none runs any more or `limit` has passed
  // (looking every 50 ms on the task's clock). For a task; never blocks a thread.
  static base::Task<void> endAll(std::vector<std::shared_ptr<Terminal>> terminals,
                                 std::chrono::milliseconds grace, std::chrono::milliseconds limit);

  struct Stats {
    std::uint64_t read = 0;        // output bytes read from the pty
    std::uint64_t screenFed = 0;   // of those, fed to the screen
    std::size_t logStored = 0;     // bytes held by the log
    bool readingPaused = false;    // the screen is a whole log behind
    std::size_t clients = 0;
    std::size_t snapshotsSent = 0; // clients that skipped output and got a snapshot
  };
  Stats stats() const;
  // Blocks until the screen has every byte read so far (tests, benchmarks; not on actors).
  void settle();

 private:
  struct Io;
  struct Client {
    base::Uuid id;
    std::shared_ptr<http::ServerWebSocket> socket;
    std::uint64_t offset = 0;  // next log byte to send
    bool waiting = false;      // its socket is above the high watermark
  };

  Terminal(Services services, Options options, Callbacks callbacks);
  // Reactor thread.
  void watch();
  void readable();
  void flushInput();
  void childEnded();
  void outputEnded();
  void updateEvents();
  // Hands new output to the clients and the screen now, or holds it a moment to send
  // larger frames and feed larger slices; `now` hands it on at once (the output ended).
  void handOut(bool now);
  // Under lock_: sends each client what it has not had, one shared frame per distinct
  // offset.
  void fanOutLocked();
  void sendRangeLocked(Client& client);
  void scheduleFeed();
  static void feedScreen(const std::weak_ptr<Terminal>& weak);
  void onMaster(std::uint32_t events);
  void maybeDeliverExit();
  void deliverExit(platform::PtyExit exit);
  void afterReactor(std::chrono::milliseconds delay, std::function<void(Terminal&)> job);
  // Under sizeLock_: the pty's and the screen's size.
  void applySizeLocked(platform::Pty::Size size);

  const Services services_;
  const Options options_;
  const Callbacks callbacks_;
  HeadlessScreen screen_;

  mutable std::mutex lock_;
  OutputLog log_;                              // guarded by lock_
  std::uint64_t screenOffset_ = 0;             // guarded by lock_
  std::uint64_t fannedOut_ = 0;                // guarded by lock_: log end at the last fan-out
  std::vector<Client> clients_;                // guarded by lock_
  bool feeding_ = false;                       // guarded by lock_: a feed job runs
  bool paused_ = false;                        // guarded by lock_
  bool ended_ = false;                         // guarded by lock_: output over
  std::optional<platform::PtyExit> exit_;      // guarded by lock_
  bool exitDelivered_ = false;                 // guarded by lock_
  std::size_t snapshotsSent_ = 0;              // guarded by lock_
  std::condition_variable settled_;

  // Taken before the screen's lock (a resize sets the screen's size under it).
  std::mutex sizeLock_;
  platform::Pty::Size intended_;  // guarded by sizeLock_: the size last set, nudges aside
  bool nudging_ = false;          // guarded by sizeLock_: a nudge's 80 ms run

  mutable std::mutex inputLock_;
  std::string input_;           // guarded by inputLock_
  std::size_t inputQueued_ = 0; // guarded by inputLock_: here and on the reactor
  bool inputPosted_ = false;    // guarded by inputLock_
  bool accepting_ = false;      // guarded by inputLock_: started and not ended

  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  std::atomic<pid_t> pid_{0};
  // The pty for the thread-safe calls (resize), once start() has made it.
  std::atomic<platform::Pty*> pty_{nullptr};
  // The pty and the reactor's watches: set by start(), then used on the reactor thread.
  std::unique_ptr<Io> io_;
};

}  // namespace varnel::kit
