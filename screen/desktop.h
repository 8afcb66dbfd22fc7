#pragma once
// What the helper needs of a desktop: monitors, captures with their cursor,
// input injection and the clipboard. The X11 backend (screen/x11/) implements
// these; a Wayland backend (PipeWire and the desktop portal) would slot in behind
// the same interfaces.
//
// Thread safety: each object is affine to the thread that uses it (a capture to
// the pipeline thread, the injector to the serve loop), except where a method
// says otherwise.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "screen/protocol.h"

namespace varnel::screen {

// A pointer image: RGBA rows from the top, straight (not premultiplied) alpha.
struct CursorImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;   // 1 .. 512
  std::uint32_t height = 0;  // 1 .. 1024
  std::uint32_t hotX = 0;
  std::uint32_t hotY = 0;
};

// The 8-byte header and the pixels of a cursor-shape frame.
std::vector<std::uint8_t> cursorShapePayload(const CursorImage& image);

// The pointer on the virtual desktop.
struct PointerState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool shown = true;
};

// One captured picture: BGRX pixels, `stride` bytes per row.
struct BgraPicture {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class AcquireKind { Frame, Unchanged, Timeout, ModeChanged, Unavailable };
struct AcquireOutcome {
  AcquireKind kind = AcquireKind::Timeout;
  std::uint64_t time = 0;  // Frame: when the picture was taken (helper clock)
  std::string message;     // Unavailable: why
};

// An open capture of one monitor or of the whole desktop.
class DesktopCapture {
 public:
  virtual ~DesktopCapture() = default;
  // Waits at most timeoutMs for a change of the captured area; on Frame the new
  // picture is in picture(). Blocks.
  virtual AcquireOutcome acquire(std::uint32_t timeoutMs) = 0;
  virtual BgraPicture picture() const = 0;
  // The desktop rectangle the picture shows.
  virtual DesktopRect origin() const = 0;
  virtual std::optional<DesktopRect> desktop() const = 0;
  virtual const std::vector<MonitorInfo>& outputs() const = 0;
  // The monitor's index, or -1 for the whole desktop.
  virtual std::int64_t monitorIndex() const = 0;
  virtual std::uint32_t rotation() const = 0;
  virtual bool awaitingFirstImage() const = 0;
  virtual std::string adapterDescription() const = 0;
  // The pointer shape that changed since the last call, if any.
  virtual std::optional<CursorImage> takeCursorImage() = 0;
  // Nothing when the pointer cannot be read.
  virtual std::optional<PointerState> pointer() = 0;
};

// Opens captures and lists monitors; used on one thread.
class DesktopSource {
 public:
  virtual ~DesktopSource() = default;
  virtual base::Result<std::vector<MonitorInfo>, std::string> listMonitors() = 0;
  virtual base::Result<std::unique_ptr<DesktopCapture>, std::string> openCapture(
      MonitorSelection selection) = 0;
};

// Synthetic input from the viewers' commands. Affine to the serve loop's thread.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // One of Move, Button, Wheel, Kbd, Text, ReleaseAll; `area` is the captured
  // rectangle that command coordinates count from.
  virtual void inject(const Command& command, const DesktopRect& area) = 0;
  // Releases every key and button that this injector pressed.
  virtual void releaseAll() = 0;
  // A zero move that wakes a sleeping display.
  virtual void nudgeMouse() = 0;
};

// The pointer area and the streaming flag that the pipeline shares with input
// injection and the clipboard watcher. Thread-safe.
class SharedInputState {
 public:
  explicit SharedInputState(DesktopRect area) : area_(area) {}
  DesktopRect area() const {
    std::lock_guard lock(mutex_);
    return area_;
  }
  void setArea(DesktopRect area) {
    std::lock_guard lock(mutex_);
    area_ = area;
  }
  std::atomic<bool> streaming{false};

 private:
  mutable std::mutex mutex_;
  DesktopRect area_;
};

// The clipboard: written by the serve loop, watched on a thread of its own that
// sends changes while a stream runs. Thread-safe.
class ClipboardService {
 public:
  virtual ~ClipboardService() = default;
  // Puts the text on the clipboard and keeps it there while the helper runs.
  // Blocks until the clipboard took it; the error text otherwise.
  virtual base::Result<void, std::string> writeText(const std::string& text) = 0;
};

// Limits shared by every backend.
inline constexpr std::size_t kMaxClipboardBytes = 1'048'576;
// A "text" command types at most this many characters; the rest is dropped.
inline constexpr std::size_t kMaxTypedCharacters = 4096;

}  // namespace varnel::screen
