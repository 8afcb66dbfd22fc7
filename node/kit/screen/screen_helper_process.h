#pragma once
// ScreenHelperProcess: the screen helper `varnel-screen` as the node's child, on pipes.
// Command lines go to its standard input from a queue (one writer thread, every queued
// line in one write); its standard output is cut into frames on a reader thread; its
// standard error lines go to the node's log as "varnel-screen: <line>".
//
//   auto helper = ScreenHelperProcess::launch(spawner, path, environment, callbacks, log);
//   if (helper.isError()) ...            // the start's own error; nothing left running
//   helper.value()->send(R"({"t":"start"})");
//   helper.value()->stop(2.0);           // closes its input, kills it after 2 s
//
// launch returns once the program has been exec'd (an exec failure is the error), so a
// launch is answered only after the helper started. The child is in a process group of its
// own and dies with the node (see ProcessSpawner). A helper that sends a header announcing
// more than 16 MiB is killed and not read further; a helper that closes its output but
// lives on is killed after 3 s. Every wait is bounded: stop waits the grace, then kills,
// and the reader waits for an exit only after the kill.
//
// ScreenHelper::locate finds the program: the configured path, VARNEL_SCREEN_PATH,
// `varnel-screen` beside the node's own program, then, for a node run from its build tree,
// the build's `screen/varnel-screen`; the first that is an executable file (search() also
// names every place it looked).
//
// Threading contract: send and stop from any thread; the callbacks run on the reader
// thread. `mutex_` guards the line queue and `closing_`; it is never held across a write,
// a read, a callback or a wait for the child.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/instance/log_lines.h"
#include "platform/instance/node_paths.h"
#include "platform/process/process_spawner.h"
#include "node/kit/screen/screen_transport.h"

namespace varnel::kit {

namespace ScreenHelper {
// The program's file name.
inline constexpr const char* kProgramName = "varnel-screen";
// The build puts varnel-screen in this folder of the build tree.
inline constexpr const char* kBuildFolder = "screen";
platform::NodePaths::HelperSearch search(const std::optional<std::string>& configured,
                                         const std::map<std::string, std::string>& environment,
                                         const std::optional<std::filesystem::path>& nodeProgram);
std::optional<std::string> locate(const std::optional<std::string>& configured,
                                  const std::map<std::string, std::string>& environment,
                                  const std::optional<std::filesystem::path>& nodeProgram);
}  // namespace ScreenHelper

class ScreenHelperProcess final : public ScreenTransport,
                                  public std::enable_shared_from_this<ScreenHelperProcess> {
 public:
  static constexpr std::size_t kMaxLines = 1024;
  // The queue's bound in bytes too (clipboard lines are up to about a MiB each).
  static constexpr std::size_t kMaxBytes = 8u << 20;
  // How long a helper whose output ended may take to exit before it is killed.
  static constexpr double kExitAfterOutput = 3.0;

  // Starts the program with no arguments and exactly `environment`; fails with the start's
  // error (then nothing runs).
  static base::Result<std::shared_ptr<ScreenHelperProcess>> launch(
      platform::ProcessSpawner& spawner, const std::string& path,
      const std::map<std::string, std::string>& environment, Callbacks callbacks,
      platform::LogLines log);

  int pid() const override { return pid_; }
  void send(std::string line, Delivery delivery = Delivery::Droppable) override;
  void stop(double grace) override;

  // How many lines wait for the writer (for tests).
  std::size_t queuedLines() const;

  ScreenHelperProcess(std::shared_ptr<platform::Child> child, platform::LogLines log);  // through launch only

 private:
  struct Line {
    std::string text;
    Delivery delivery;
  };
  void writeLoop(base::UniqueFd input);
  void readFrames(base::UniqueFd output, Callbacks callbacks);
  static void readLog(base::UniqueFd error, platform::LogLines log);
  void kill();

  const int pid_;
  // signalGroup is thread-safe; only the reader thread waits on it.
  const std::shared_ptr<platform::Child> child_;
  const platform::LogLines log_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Line> lines_;  // guarded by mutex_
  std::size_t queuedBytes_ = 0;  // guarded by mutex_: the text bytes in lines_
  bool closing_ = false;    // guarded by mutex_
  bool exited_ = false;     // guarded by mutex_
};

}  // namespace varnel::kit
