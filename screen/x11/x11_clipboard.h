#pragma once
// The clipboard on X11: the helper owns the CLIPBOARD selection for the texts
// viewers send (an X selection lives only as long as its owner, so the helper
// keeps serving it while it runs), and watches the selection's owner through
// XFIXES to send texts copied on this PC while a stream runs.
//
//   auto clipboard = X11Clipboard::create(std::nullopt, writer, inputState, logger);
//   clipboard.value()->writeText("hello");   // xclip -o -selection clipboard → hello
//
// Thread safety: thread-safe. It runs a thread "clipboard" of its own, joined by
// the destructor.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "screen/desktop.h"
#include "screen/options.h"

typedef struct _XDisplay Display;

namespace varnel::screen {

class X11Clipboard final : public ClipboardService {
 public:
  static base::Result<std::unique_ptr<X11Clipboard>, std::string> create(
      const std::optional<std::string>& displayName, FrameWriter& writer,
      SharedInputState& inputState, Logger& logger);
  ~X11Clipboard() override;

  base::Result<void, std::string> writeText(const std::string& text) override;

  // How many changes of the clipboard's owner the thread has handled (tests wait on it:
  // whether a copy is sent depends on the streaming flag when its change is handled).
  std::uint64_t ownerChangesHandled() const { return ownerChangesHandled_.load(); }

 private:
  X11Clipboard(FrameWriter& writer, SharedInputState& inputState, Logger& logger)
      : writer_(writer), inputState_(inputState), logger_(logger) {}
  void run(Display* display);

  FrameWriter& writer_;
  SharedInputState& inputState_;
  Logger& logger_;
  int wakeFd_ = -1;

  std::mutex mutex_;
  std::condition_variable answered_;
  bool stopping_ = false;
  std::optional<std::string> pendingWrite_;
  std::uint64_t writesAsked_ = 0;
  std::uint64_t writesDone_ = 0;
  std::optional<std::string> writeError_;
  std::atomic<std::uint64_t> ownerChangesHandled_{0};

  std::thread thread_;  // last: started once everything above exists
};

}  // namespace varnel::screen
