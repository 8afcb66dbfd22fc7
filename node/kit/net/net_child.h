#pragma once
// NetChild: one running process of the device network helper `varnel-net`, on the reactor.
//
// Its standard output and standard error are non-blocking pipes and its end is a pidfd, all
// three watched on an IoReactor (the HTTP server's), so a child owns no thread. Output lines
// (each cut at kLineCap bytes, the rest of an overlong line dropped) go to one consumer in
// order, then exactly one exit event; at most kQueuedLines wait for the consumer, and while
// that many wait the pipe is not read (the helper blocks on its writes). Standard error is
// logged line by line as "varnel-net <label>: <line>", without the mesh library's own
// diagnostics. Standard input is a pipe the node keeps open for the child's whole life: the
// helper runs with --parent-stdin and ends when it closes; `input` (the secrets a command
// needs) is written to it first, so they never show in the child's argv or environment.
//
//   auto child = co_await offThread(pool, [&] { return NetChild::launch(services, spec); });
//   while (auto event = co_await child.value()->next()) {
//     if (event->kind == NetChild::Event::Kind::Exit) break;
//     handle(event->line);
//   }
//   co_await child->stop(5s);  // closes its input; kills the group after the grace
//
// After the child has ended, its last output is awaited at most kOutputAfterExit before the
// exit event is delivered; later output is lost. Every wait is bounded: stop() waits the
// grace, then kills the process group (and its container), then waits kKillWait at most.
//
// Threading contract: launch() blocks until the program has exec'd (call it off actors).
// next() is affine to its one consuming task; stop(), stopping() and pid() are thread-safe.
// The reactor must outlive the child. Everything on the pipes happens on the reactor thread.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/async_stream.h"
#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/async/waiters.h"
#include "base/result.h"
#include "http/io/io_reactor.h"
#include "platform/instance/log_lines.h"
#include "platform/process/process_spawner.h"

namespace varnel::kit {

class NetChild : public std::enable_shared_from_this<NetChild> {
 public:
  static constexpr std::size_t kLineCap = 64 * 1024;
  static constexpr std::size_t kQueuedLines = 64;
  static constexpr std::chrono::seconds kOutputAfterExit{2};
  static constexpr std::chrono::seconds kKillWait{2};
  // The longest `input`: one atomic write into an empty pipe.
  static constexpr std::size_t kInputCap = 4096;

  struct Event {
    enum class Kind { Line, Exit };
    Kind kind = Kind::Line;
    std::string line;  // Line: the bytes before the line feed, carriage returns kept
    int code = 0;      // Exit: the exit code, or 128 + the signal that ended it
  };

  // What a caller tells when there is no helper to run, or it would not start.
  static constexpr std::string_view kHelperMissing =
      "네트워크 도우미(varnel-net)를 찾지 못했어요. 노드 설정의 경로, VARNEL_NET_PATH, 노드 프로그램과 "
      "같은 폴더, 빌드 폴더에서 켠 노드라면 그 빌드의 net/ 폴더를 찾아봤어요. varnel-net을 노드 프로그램 옆에 두거나, 노드를 VARNEL_NET_PATH=<varnel-net의 "
      "경로>로 켜 주세요.";
  static constexpr std::string_view kNotStarted = "varnel-net을 실행하지 못했어요";

  struct Services {
    platform::ProcessSpawner& spawner;
    http::IoReactor& reactor;
    platform::LogLines log;
  };

  struct Spec {
    std::string helper;                  // the program's path
    std::vector<std::string> arguments;  // after the program name
    std::vector<std::string> environment;  // "KEY=VALUE": the child's whole environment
    std::string label;                   // its name in log lines
    std::string input;                   // written to its standard input at start
  };

  // Starts the helper. Fails with the start's error (nothing then runs), or with "input"
  // when `input` is longer than kInputCap. Blocks until the program has exec'd.
  static base::Result<std::shared_ptr<NetChild>> launch(const Services& services, Spec spec);
  // Does not stop the process: a child still running is reaped by the spawner.
  ~NetChild();
  NetChild(const NetChild&) = delete;
  NetChild& operator=(const NetChild&) = delete;

  // The next event; nullopt after the exit event (or when the task is cancelled).
  base::Task<std::optional<Event>> next();
  // Closes standard input, waits up to `grace` for the end, then kills the process group
  // and waits kKillWait at most. Returns at once for a child that has ended.
  base::Task<void> stop(base::Clock::Duration grace);
  // Whether stop() was called: an exit after it was asked for.
  bool stopping() const;
  pid_t pid() const { return pid_; }
  const std::string& label() const { return label_; }

  // What runOnce gives back.
  struct Run {
    int code = 0;
    std::string output;
  };
  enum class RunFailure { NotStarted, TimedOut, OutputTooLarge };
  // Runs a short helper command to its end, with no standard input and standard output
  // collected up to `outputCap` bytes: a child still running after `timeout` or writing more
  // than that is killed and the run fails. Blocks a pool thread only for the start.
  static base::Task<base::Result<Run, RunFailure>> runOnce(Services services,
                                                           base::BlockingPool& pool, Spec spec,
                                                           base::Clock::Duration timeout,
                                                           std::size_t outputCap);

  struct Io;  // the reactor's side

 private:
  enum class Mode { Lines, Collect };
  NetChild(const Services& services, std::string label, pid_t pid, Mode mode,
           std::size_t outputCap);
  static base::Result<std::shared_ptr<NetChild>> start(const Services& services, Spec spec,
                                                       Mode mode, std::size_t outputCap);

  // Reactor thread.
  void watch();
  void readOutput();
  void readError();
  void childEnded();
  void finish();
  void pushLine(std::string line);
  void watchOutput();
  void unwatchOutput();
  void kill();
  void settleStop();

  http::IoReactor& reactor_;
  const platform::LogLines log_;
  const std::string label_;
  const pid_t pid_;
  const Mode mode_;
  const std::size_t outputCap_;
  std::unique_ptr<Io> io_;  // reactor thread only, once watch() has run

  base::AsyncStream<Event>::Pair channel_;  // the reactor writes, the consumer reads
  base::Waiters<int> settled_;  // notified when the stop has settled

  mutable std::mutex mutex_;
  std::size_t queued_ = 0;      // guarded by mutex_: lines handed out, not yet taken
  bool paused_ = false;         // guarded by mutex_: the output pipe is not read
  bool stopping_ = false;       // guarded by mutex_
  bool stopSettled_ = false;    // guarded by mutex_: ended, or the last wait passed
  bool ended_ = false;          // guarded by mutex_: the exit event was handed out
  bool tooLarge_ = false;       // guarded by mutex_: Collect output passed the cap
  bool timedOut_ = false;       // guarded by mutex_: a run killed at its timeout
  std::string collected_;       // guarded by mutex_: Collect mode's output
};

}  // namespace varnel::kit
