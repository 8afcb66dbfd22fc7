#pragma once
// The stream session: the helper's thread "pipeline". It takes start, keyframe
// and stop commands from the serve loop through a queue, keeps one pipeline
// (capture → NV12 conversion → H.264 encoder) per stream with up to three parked
// ones for quick monitor switches, and runs one pipeline step per turn while a
// stream is wanted: wait for a change, send the cursor, the statistics once a
// second, and hand at most one picture to the encoder, paced by the frame rate.
//
//   SessionQueue queue;
//   std::thread pipeline([&] { runSession(queue, context); });
//   queue.push(SessionCommand{command::Start{request}});
//   queue.close();   // runSession returns
//
// Thread safety: SessionQueue is thread-safe; runSession runs on one thread and
// touches the rest of the process only through the FrameWriter, the
// SharedInputState and the logger, all thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "screen/desktop.h"
#include "screen/encoder_selection.h"
#include "screen/options.h"
#include "screen/protocol.h"

namespace varnel::screen {

using SessionCommand = std::variant<command::Start, command::Keyframe, command::Stop>;

// Unbounded first-in-first-out channel from the serve loop to the pipeline.
class SessionQueue {
 public:
  void push(SessionCommand command);
  void close();
  // Blocks for the first command when `wait` is set; then takes every queued one.
  // Nothing once the queue is closed and empty.
  std::optional<std::vector<SessionCommand>> takeBatch(bool wait);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<SessionCommand> commands_;
  bool closed_ = false;
};

// The per-second counters of the stream. Thread-safe.
class StreamStats {
 public:
  struct Counters {
    std::uint64_t captured = 0, sent = 0, bytes = 0, keys = 0, refines = 0, busy = 0,
                  latencyMicros = 0;
  };
  void addCaptured();
  void addBusy();
  void addSent(std::uint64_t bytes, std::uint64_t latency, bool key, bool refine);
  Counters takeAndZero();

 private:
  std::mutex mutex_;
  Counters counters_;
};

// What the pipeline thread works with; everything is borrowed and outlives it.
struct SessionContext {
  FrameWriter& writer;
  SharedInputState& inputState;
  Logger& logger;
  DesktopSource& desktop;
  Options options;
  // The encoder list and the capture's adapter; found on this PC when absent
  // (tests give their own).
  std::optional<std::vector<EncoderListEntry>> encoderList;
  std::optional<std::uint64_t> captureAdapter;
};

// The thread body: returns when the queue is closed.
void runSession(SessionQueue& queue, SessionContext context);

}  // namespace varnel::screen
