/*
 * Runs a program on a pseudo terminal and hands its output on along two paths. The pty's output
 * callback queues a copy of each chunk, adds it to the optional ring and then calls the owner
 * directly. A feeder thread takes chunks off the queue in order and feeds them to the screen. Exit
 * is reported only after `settle` has seen the queue drained, so the feeder has to outlive the
 * pty's threads.
 */
#include "node/kit/terminal/pty_process.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "node/kit/terminal/byte_ring.h"

namespace varnel::kit {

// Shared by the pty's callbacks, the feeder and the owner's calls. `mutex` guards `pending`,
// `feeding`, `stop` and the contents of `ring`; `wake` signals changes both to the feeder and to
// waiters in `settle`.
struct PtyProcess::State {
  explicit State(int columns, int rows) : screen(columns, rows) {}

  HeadlessScreen screen;
  Callbacks callbacks;
  std::unique_ptr<platform::Pty> pty;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> pending;  // read, not yet on the screen
  // True from taking a chunk off the queue until the screen has consumed it. Without it, `settle`
  // could return on an empty queue while the last chunk is still being processed.
  bool feeding = false;
  bool stop = false;
  std::optional<ByteRing> ring;
  std::thread feeder;

  void feedLoop() {
    while (true) {
      std::string chunk;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stop || !pending.empty(); });
        // Reached with an empty queue only when `stop` is set, so chunks queued before the stop
        // still get to the screen.
        if (pending.empty()) return;
        chunk = std::move(pending.front());
        pending.pop_front();
        feeding = true;
      }
      // Runs without the lock, so the pty's reader can go on queueing while the screen works.
      screen.feed(chunk);
      {
        std::lock_guard lock(mutex);
        feeding = false;
      }
      wake.notify_all();
    }
  }

  // Chunks that arrive during the wait prolong it. Calling this from the feeder thread while it
  // feeds a chunk would deadlock, since `feeding` could never become false.
  void settle() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return pending.empty() && !feeding; });
  }
};

base::Result<std::unique_ptr<PtyProcess>> PtyProcess::start(platform::PtyLauncher& launcher,
                                                            const platform::PtySpec& spec,
                                                            Callbacks callbacks,
                                                            std::size_t ringLimit) {
  auto state = std::make_shared<State>(spec.columns, spec.rows);
  // Callbacks and ring are in place before the pty starts, because its threads may use them at
  // once.
  state->callbacks = std::move(callbacks);
  if (ringLimit > 0) state->ring.emplace(ringLimit);
  State* raw = state.get();
  platform::Pty::Callbacks ptyCallbacks{.onOutput =
                                            [raw](std::string_view bytes) {
                                              {
                                                std::lock_guard lock(raw->mutex);
                                                // Copies the bytes, as the feeder reads them after
                                                // this callback has returned.
                                                raw->pending.emplace_back(bytes);
                                                if (raw->ring) raw->ring->append(bytes);
                                              }
                                              raw->wake.notify_all();
                                              // Called after the lock is released, so the owner
                                              // may call `recentOutput` from its callback.
                                              if (raw->callbacks.onOutput)
                                                raw->callbacks.onOutput(bytes);
                                            },
                                        .onExit =
                                            [raw](platform::PtyExit exit) {
                                              raw->settle();
                                              if (raw->callbacks.onExit)
                                                raw->callbacks.onExit(exit);
                                            }};
  auto pty = platform::Pty::start(launcher, spec, std::move(ptyCallbacks));
  if (pty.isError()) return pty.error();
  state->pty = std::move(pty.value());
  // The screen takes the size the pty reports, which keeps the two equal even if it differs from
  // the one requested.
  const auto size = state->pty->size();
  state->screen.resize(size.columns, size.rows);
  // Answers to the program's terminal queries go back into the terminal. The
  // pty outlives the screen's use of the hook: both die with the state.
  state->screen.setReply([raw](std::string_view bytes) { raw->pty->send(bytes); });
  // The feeder starts only now: output that came meanwhile waits in `pending`, so a
  // query the program asked at once is still answered, and the feeder never sees the
  // pty half set up.
  state->feeder = std::thread([raw] { raw->feedLoop(); });
  // The constructor is private, so `std::make_unique` cannot be used here.
  return std::unique_ptr<PtyProcess>(new PtyProcess(std::move(state)));
}

// The order matters: an exit callback may be waiting in `settle` while the pty's threads are
// joined, and only a running feeder can release it. Stopping the feeder first could leave that
// join hanging.
PtyProcess::~PtyProcess() {
  state_->pty.reset();  // ends the child and joins the pty's threads
  {
    // Setting `stop` under the lock keeps the feeder from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  state_->feeder.join();
}

bool PtyProcess::send(std::string_view bytes) { return state_->pty->send(bytes); }

platform::Pty::Size PtyProcess::resize(int columns, int rows) {
  const auto size = state_->pty->resize(columns, rows);
  state_->screen.resize(size.columns, size.rows);
  return size;
}

void PtyProcess::terminate(std::chrono::milliseconds grace) { state_->pty->terminate(grace); }
bool PtyProcess::running() const { return state_->pty->running(); }
pid_t PtyProcess::pid() const { return state_->pty->pid(); }
HeadlessScreen& PtyProcess::screen() { return state_->screen; }
void PtyProcess::settle() { state_->settle(); }

std::string PtyProcess::recentOutput() const {
  // The contents are copied under the lock because the pty's reader may be appending. Without a
  // ring the result is empty.
  std::lock_guard lock(state_->mutex);
  return state_->ring ? std::string(state_->ring->contents()) : std::string();
}

}  // namespace varnel::kit
