#pragma once
// The serve loop: reads JSON command lines from the node until the input ends,
// hands stream commands to the pipeline thread, injects input, writes the
// clipboard and answers pings. At the end every held key and button is released.
//
//   ServeDesktop desktop = x11ServeDesktop(...);
//   int code = serve(options, logger, /*inputFd=*/0, writer, desktop);   // 0 at EOF
//
// Thread safety: runs on the calling thread; starts the thread "pipeline" and
// stops and joins it before returning.

#include <functional>
#include <memory>

#include "screen/desktop.h"
#include "screen/options.h"
#include "screen/protocol.h"

namespace varnel::screen {

// The desktop backends a serve loop uses; any may be missing (no X display):
// then the commands it would serve are ignored or answered with an error.
struct ServeDesktop {
  std::unique_ptr<DesktopSource> source;  // moved to the pipeline thread
  std::unique_ptr<InputInjector> input;   // used on the serve loop's thread
  std::function<std::unique_ptr<ClipboardService>(FrameWriter&, SharedInputState&)> clipboard;
  DesktopRect initialArea;
};

// A line longer than this is dropped whole (it cannot be a command the node
// sends: the largest, a clipboard text, is bounded far below it).
inline constexpr std::size_t kMaxCommandLine = 4 * 1024 * 1024;

// Serves until the input ends or carries a line that is not UTF-8, or until
// `stopSignalFd` (a signalfd of the stop signals, or -1) reports one; either way
// held keys and buttons are released and borrowed key codes given back.
// Returns the exit code (0).
int serve(const Options& options, Logger& logger, int inputFd, FrameWriter& writer,
          ServeDesktop desktop, int stopSignalFd = -1);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and the threads it
// starts afterwards) and returns a signalfd that reports them, or -1.
int blockStopSignals();

}  // namespace varnel::screen
