#pragma once
// ScreenTransport: what the screen stream needs of a running screen helper, however it was
// started: its process id (for the log), a way to hand it one command line, and a way to
// end it. ScreenHelperProcess is the one kind on Linux (a child on pipes).
//
// Threading contract: every member is callable from any thread; send never blocks (it
// queues), stop blocks its caller for at most the grace and a moment more.

#include <functional>
#include <string>
#include <string_view>

#include "node/kit/screen/screen_frame.h"

namespace varnel::kit {

class ScreenTransport {
 public:
  // How a line may be treated by a full queue: `Always` lines (a key or button let go,
  // "releaseAll") are never dropped, so no key stays held on the PC because the helper
  // fell behind; `Control` lines ("start", "stop", "keyframe") are never dropped either, so
  // what the node believes of the stream follows what it sent. Over the bound the latest
  // "start" or "stop" stands for the control lines waiting before it.
  enum class Delivery { Droppable, Always, Control };
  // The control line that asks for a key frame.
  static constexpr std::string_view kKeyframeLine = R"({"t":"keyframe"})";

  // Both run on the transport's reader thread: every frame in the helper's order, then
  // the exit code exactly once, after the last frame.
  struct Callbacks {
    std::function<void(ScreenFrame)> onFrame;
    std::function<void(int exitCode)> onExit;
  };

  virtual ~ScreenTransport() = default;
  virtual int pid() const = 0;
  // Queues one command line (without its line end).
  virtual void send(std::string line, Delivery delivery = Delivery::Droppable) = 0;
  // Ends the helper: closes its input (its signal to leave), waits up to `grace` seconds,
  // then kills it.
  virtual void stop(double grace) = 0;
};

}  // namespace varnel::kit
