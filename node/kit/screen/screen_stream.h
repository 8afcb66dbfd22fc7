#pragma once
// ScreenStream: the node's one screen hub. One helper serves every viewer: the stream
// starts it when a viewer comes, merges the viewers' "start" messages into one start
// configuration, forwards their input, fans the helper's frames out to every viewer's
// outbox, asks for key frames when a viewer needs one (at most one per `minKeyInterval`,
// with one deferred retry), restarts a helper that exits while viewers watch (after
// `respawnDelay`; the third exit within 60 s gives up), and stops it `idleTimeout` after
// the last viewer left.
//
//   auto stream = ScreenStream::create({.locate = ..., .launch = ..., .timers = executor, ...});
//   if (!stream->prepare()) ...              // 503: no helper could be started
//   auto viewer = stream->open(socket, "이 노드에 붙은 화면");
//   stream->received(viewer, text);          // each text message of that socket
//   stream->closed(viewer);                  // when its socket ends
//
// Timers run on `timers` (the node's executor; a ManualExecutor in tests) and read its
// clock. Starting and stopping a helper blocks (fork and exec, the stop's grace): prepare
// and open are called off the actor; timers hand starts and stops to `offload`.
//
// Threading contract: thread-safe. `mutex_` guards every field below it; viewers' locks
// come after it, never before. Commands go to the helper under it (the helper's send only
// queues); a helper is found and started with it released (one start at a time, the others
// wait for that one); nothing is written to a viewer's socket under it: frames are queued
// into the viewers' outboxes under it, and pumped to their sockets after it is released.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/json/wire_json.h"
#include "base/result.h"
#include "base/uuid.h"
#include "platform/instance/log_lines.h"
#include "node/kit/screen/screen_frame.h"
#include "node/kit/screen/screen_start_config.h"
#include "node/kit/screen/screen_transport.h"
#include "node/kit/screen/screen_viewer.h"

namespace varnel::platform {
class ProcessSpawner;
}  // namespace varnel::platform

namespace varnel::kit {

class ScreenStream : public std::enable_shared_from_this<ScreenStream> {
 public:
  struct Timing {
    double idleTimeout = 30;
    double respawnDelay = 1;
    double minKeyInterval = 0.3;
  };
  using Launch = std::function<base::Result<std::shared_ptr<ScreenTransport>>(const std::string& path,
                                                                              ScreenTransport::Callbacks)>;
  struct Services {
    // The helper program's path; none when it cannot be found.
    std::function<std::optional<std::string>()> locate;
    // Starts a helper (blocking).
    Launch launch;
    base::Executor& timers;
    // Runs blocking work (a helper's start or stop) away from the timers' thread.
    std::function<void(std::function<void()>)> offload;
    platform::LogLines log;
    Timing timing;
  };

  static constexpr const char* kStartFailed = "화면 도우미를 띄우지 못했어요";
  static constexpr const char* kRestarting = "화면 도우미가 멈췄어요. 다시 띄우는 중이에요";
  static constexpr const char* kGaveUp = "화면 도우미가 자꾸 멈춰요. 잠시 뒤 다시 열어 주세요";
  static constexpr std::size_t kMaxViewerText = 1049600;
  static constexpr std::size_t kMaxInputText = 65536;

  static std::shared_ptr<ScreenStream> create(Services services);
  // The node's stream (screen_links.cpp): the helper looked for where it is configured, else
  // beside the node's program; launched with the node's spawner (kept by the stream's
  // launches) and environment; a helper's start and stop on a thread of their own.
  struct Areas {
    std::shared_ptr<platform::ProcessSpawner> spawner;
    std::optional<std::string> helperPath;
    std::map<std::string, std::string> environment;
    base::Executor& timers;
    platform::LogLines log;
  };
  static std::shared_ptr<ScreenStream> create(Areas areas);
  explicit ScreenStream(Services services);  // through create

  bool isAvailable() const { return services_.locate().has_value(); }
  const std::function<std::optional<std::string>()>& locate() const { return services_.locate; }

  // Makes sure a helper runs, starting one when none does (blocking); false when none can
  // be started or the stream is shut down. A helper started here for nobody is stopped
  // after the idle timeout.
  bool prepare();
  // Registers a viewer on its socket (blocking when the helper must be started again).
  // A viewer that cannot be served is sent "화면 도우미를 띄우지 못했어요" and finished.
  std::shared_ptr<ScreenViewer> open(std::shared_ptr<ScreenViewerSocket> socket, const std::string& label);
  // A text message of a viewer.
  void received(const std::shared_ptr<ScreenViewer>& viewer, std::string_view text);
  // A viewer's socket ended.
  void closed(const std::shared_ptr<ScreenViewer>& viewer, const std::string& label);
  // Ends the stream for good: every viewer closed, the helper stopped (1 s grace).
  void shutdown();

  // For tests and the readiness: whether a helper runs, how many viewers are registered.
  bool helperRunning() const;
  std::size_t viewerCount() const;

 private:
  // Which helper a callback comes from; guarded by mutex_.
  struct Identity {
    std::weak_ptr<ScreenTransport> process;
    bool launching = true;          // its start has not returned yet
    std::optional<int> earlyExit;   // it exited before its start returned
  };
  enum class Helper { Running, Started, Failed };
  static const std::set<std::string>& inputKinds();

  bool addLocked(const std::shared_ptr<ScreenViewer>& viewer, std::unique_lock<std::mutex>& lock);
  // Makes sure a helper runs (or a restart is pending); lets go of `lock` while it starts
  // one. Failed when none can be started or the stream is shut down.
  Helper ensureHelperLocked(std::unique_lock<std::mutex>& lock);
  void requestKeyframeLocked();
  bool anyNeedsKeyLocked() const;
  void scheduleIdleStopLocked();
  void stopIfIdle(std::uint64_t generation);
  void frame(const ScreenFrame& frame, const std::shared_ptr<Identity>& identity);
  void exited(int code, const std::shared_ptr<Identity>& identity);
  void respawn();
  void viewerDrained();
  // A viewer whose outbox is full: logged and closed with 1008 "too slow" (not under mutex_).
  void closeLaggard(const std::shared_ptr<ScreenViewer>& viewer);
  std::string pong(const base::WireJSON& ping) const;

  const Services services_;
  mutable std::mutex mutex_;
  std::shared_ptr<ScreenTransport> helper_;
  std::map<base::Uuid, std::shared_ptr<ScreenViewer>> viewers_;
  ScreenStartConfig config_;
  bool streaming_ = false;
  bool configured_ = false;
  std::optional<ScreenFrame> lastInfo_;
  std::optional<ScreenFrame> lastShape_;
  std::optional<ScreenFrame> lastPosition_;
  std::optional<std::string> lastStatus_;
  std::optional<base::Clock::SteadyTime> lastKeyRequest_;
  bool keyDeferred_ = false;
  std::uint64_t idleGeneration_ = 0;
  std::vector<base::Clock::SteadyTime> failures_;
  bool respawnPending_ = false;
  bool starting_ = false;  // a helper is being started with the lock let go
  std::condition_variable startDone_;
  bool closed_ = false;
};

}  // namespace varnel::kit
