#include "screen/x11/x11_serve_desktop.h"

#include <X11/Xlib.h>

#include "screen/x11/x11_capture.h"
#include "screen/x11/x11_clipboard.h"
#include "screen/x11/x11_display.h"
#include "screen/x11/x11_input.h"

namespace varnel::screen {
namespace {

// A source whose every capture fails with the reason the display is missing.
class MissingDesktopSource final : public DesktopSource {
 public:
  explicit MissingDesktopSource(std::string reason) : reason_(std::move(reason)) {}
  base::Result<std::vector<MonitorInfo>, std::string> listMonitors() override { return reason_; }
  base::Result<std::unique_ptr<DesktopCapture>, std::string> openCapture(
      MonitorSelection) override {
    return reason_;
  }

 private:
  std::string reason_;
};

}  // namespace

ServeDesktop x11ServeDesktop(const std::optional<std::string>& displayName, Logger& logger) {
  XInitThreads();
  ServeDesktop desktop;
  auto source = X11DesktopSource::create(displayName);
  if (source.isOk()) {
    desktop.source = std::move(source).value();
    if (auto monitors = desktop.source->listMonitors(); monitors.isOk()) {
      for (const MonitorInfo& m : monitors.value()) {
        if (m.primary) {
          desktop.initialArea = {m.x, m.y, m.width, m.height};
          break;
        }
      }
    }
  } else {
    logger.line(source.error());
    desktop.source = std::make_unique<MissingDesktopSource>(source.error());
  }
  auto input = X11InputInjector::create(displayName, logger);
  if (input.isOk()) {
    desktop.input = std::move(input).value();
  } else {
    logger.line("입력을 보낼 수 없어요: " + input.error());
  }
  desktop.clipboard = [displayName, &logger](
                          FrameWriter& writer,
                          SharedInputState& state) -> std::unique_ptr<ClipboardService> {
    auto clipboard = X11Clipboard::create(displayName, writer, state, logger);
    if (!clipboard.isOk()) {
      logger.line("클립보드를 쓸 수 없어요: " + clipboard.error());
      return nullptr;
    }
    return std::move(clipboard).value();
  };
  return desktop;
}

}  // namespace varnel::screen
