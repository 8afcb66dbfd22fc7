#pragma once
// Desktop capture on X11: MIT-SHM for the pictures, DAMAGE for what changed (no
// picture while the captured area stays the same), XFIXES for the pointer shape
// (the pictures never contain the pointer), RandR monitors (the monitors of
// `xrandr --setmonitor` included) for the monitor list.
//
//   auto source = X11DesktopSource::create(std::nullopt);
//   auto capture = source.value()->openCapture({MonitorSelection::Kind::Default});
//   capture.value()->acquire(50);   // Frame, Unchanged or Timeout
//
// Thread safety: a source and its captures are affine to the thread that made
// them (the pipeline thread); each capture has its own X connection.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen/desktop.h"

typedef struct _XDisplay Display;

namespace varnel::screen {

// How pictures are read: shared memory, or plain GetImage requests (about a
// hundred times slower at 1080p; kept for servers without MIT-SHM).
enum class X11ReadMethod { SharedMemory, GetImage };

class X11DesktopSource final : public DesktopSource {
 public:
  // Checks that the display can be opened; the error text otherwise.
  static base::Result<std::unique_ptr<X11DesktopSource>, std::string> create(
      std::optional<std::string> displayName, X11ReadMethod method = X11ReadMethod::SharedMemory);

  base::Result<std::vector<MonitorInfo>, std::string> listMonitors() override;
  base::Result<std::unique_ptr<DesktopCapture>, std::string> openCapture(
      MonitorSelection selection) override;

 private:
  X11DesktopSource(std::optional<std::string> displayName, X11ReadMethod method)
      : displayName_(std::move(displayName)), method_(method) {}
  std::optional<std::string> displayName_;
  X11ReadMethod method_;
};

// The monitors of an open connection (RandR 1.5 monitors; the whole screen as
// one monitor when RandR lists none).
std::vector<MonitorInfo> listX11Monitors(Display* display);

// Pixels of an XFIXES cursor image (premultiplied ARGB in the low 32 bits of
// each unsigned long) as straight RGBA; nothing when the size is out of range.
std::optional<CursorImage> cursorFromXFixes(const unsigned long* pixels, std::uint32_t width,
                                            std::uint32_t height, std::int32_t hotX,
                                            std::int32_t hotY);

}  // namespace varnel::screen
