#include "screen/x11/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "screen/clock.h"
#include "screen/x11/x11_display.h"

namespace varnel::screen {
namespace {

std::uint32_t rotationDegrees(Rotation rotation) {
  if (rotation & RR_Rotate_90) return 90;
  if (rotation & RR_Rotate_180) return 180;
  if (rotation & RR_Rotate_270) return 270;
  return 0;
}

constexpr auto kUnavailablePause = std::chrono::milliseconds(200);

bool sameGeometry(const std::vector<MonitorInfo>& a, const std::vector<MonitorInfo>& b) {
  return a == b;
}

class X11Capture final : public DesktopCapture {
 public:
  static base::Result<std::unique_ptr<DesktopCapture>, std::string> open(
      std::unique_ptr<X11Display> display, MonitorSelection selection, X11ReadMethod method);
  ~X11Capture() override;

  AcquireOutcome acquire(std::uint32_t timeoutMs) override;
  BgraPicture picture() const override {
    XImage* image = image_;
    if (image == nullptr) return {};
    return {reinterpret_cast<const std::uint8_t*>(image->data),
            static_cast<std::size_t>(image->bytes_per_line), origin_.width, origin_.height};
  }
  DesktopRect origin() const override { return origin_; }
  std::optional<DesktopRect> desktop() const override { return desktop_; }
  const std::vector<MonitorInfo>& outputs() const override { return outputs_; }
  std::int64_t monitorIndex() const override { return monitorIndex_; }
  std::uint32_t rotation() const override { return 0; }  // X pictures are upright
  bool awaitingFirstImage() const override { return awaitingFirstImage_; }
  std::string adapterDescription() const override { return adapter_; }
  std::optional<CursorImage> takeCursorImage() override {
    auto image = std::move(cursorImage_);
    cursorImage_.reset();
    return image;
  }
  std::optional<PointerState> pointer() override;

 private:
  explicit X11Capture(std::unique_ptr<X11Display> display) : display_(std::move(display)) {}
  bool grab();
  void readCursor();
  bool attachSharedMemory();
  void dropSharedMemory();
  // A picture that cannot be read: after a pause, so that a caller that asks
  // again at once does not spin on the server.
  AcquireOutcome unavailable() {
    std::this_thread::sleep_for(kUnavailablePause);
    return {AcquireKind::Unavailable, 0, "X 화면을 읽지 못했어요"};
  }
  // Handles the queued events; true when the captured area changed.
  bool drainEvents(bool& modeChanged);

  std::unique_ptr<X11Display> display_;
  X11ReadMethod method_ = X11ReadMethod::SharedMemory;
  XShmSegmentInfo shm_{};
  bool shmAttached_ = false;
  XImage* image_ = nullptr;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  int damageEventBase_ = 0;
  int fixesEventBase_ = 0;
  int randrEventBase_ = 0;
  DesktopRect origin_;
  std::optional<DesktopRect> desktop_;
  std::vector<MonitorInfo> outputs_;
  std::int64_t monitorIndex_ = 0;
  std::string adapter_;
  bool awaitingFirstImage_ = true;
  std::optional<CursorImage> cursorImage_;
  std::chrono::steady_clock::time_point nextMonitorCheck_;
};

bool intersects(const XRectangle& r, const DesktopRect& area) {
  std::int64_t left = std::max<std::int64_t>(r.x, area.left);
  std::int64_t top = std::max<std::int64_t>(r.y, area.top);
  std::int64_t right = std::min<std::int64_t>(r.x + r.width, area.left + std::int64_t{area.width});
  std::int64_t bottom =
      std::min<std::int64_t>(r.y + r.height, area.top + std::int64_t{area.height});
  return left < right && top < bottom;
}

base::Result<std::unique_ptr<DesktopCapture>, std::string> X11Capture::open(
    std::unique_ptr<X11Display> display, MonitorSelection selection, X11ReadMethod method) {
  Display* dpy = display->get();
  int error = 0;
  std::unique_ptr<X11Capture> capture(new X11Capture(std::move(display)));
  if (!XDamageQueryExtension(dpy, &capture->damageEventBase_, &error)) {
    return std::string("X 서버에 DAMAGE 확장이 없어요");
  }
  if (!XFixesQueryExtension(dpy, &capture->fixesEventBase_, &error)) {
    return std::string("X 서버에 XFIXES 확장이 없어요");
  }
  if (!XRRQueryExtension(dpy, &capture->randrEventBase_, &error)) {
    return std::string("X 서버에 RandR 확장이 없어요");
  }
  if (method == X11ReadMethod::SharedMemory && !XShmQueryExtension(dpy)) {
    method = X11ReadMethod::GetImage;
  }
  capture->method_ = method;
  capture->outputs_ = listX11Monitors(dpy);
  capture->adapter_ = ServerVendor(dpy);
  capture->desktop_ = desktopUnion(capture->outputs_);
  const auto& outputs = capture->outputs_;
  auto primary = std::find_if(outputs.begin(), outputs.end(), [](auto& m) { return m.primary; });
  const MonitorInfo& primaryMonitor = primary != outputs.end() ? *primary : outputs.front();
  auto rectOf = [](const MonitorInfo& m) { return DesktopRect{m.x, m.y, m.width, m.height}; };
  if (selection.kind == MonitorSelection::Kind::One && selection.index < outputs.size()) {
    capture->origin_ = rectOf(outputs[selection.index]);
    capture->monitorIndex_ = selection.index;
  } else if (selection.kind == MonitorSelection::Kind::Whole && capture->desktop_) {
    capture->origin_ = *capture->desktop_;
    capture->monitorIndex_ = -1;
  } else {
    capture->origin_ = rectOf(primaryMonitor);
    capture->monitorIndex_ = static_cast<std::int64_t>(primaryMonitor.index);
  }
  // Clip to the screen: a virtual monitor may reach past it.
  int screenWidth = DisplayWidth(dpy, DefaultScreen(dpy));
  int screenHeight = DisplayHeight(dpy, DefaultScreen(dpy));
  DesktopRect& o = capture->origin_;
  o.left = std::clamp(o.left, 0, std::max(screenWidth - 1, 0));
  o.top = std::clamp(o.top, 0, std::max(screenHeight - 1, 0));
  o.width = std::min<std::uint32_t>(o.width, static_cast<std::uint32_t>(screenWidth - o.left));
  o.height = std::min<std::uint32_t>(o.height, static_cast<std::uint32_t>(screenHeight - o.top));
  if (o.width < 2 || o.height < 2) return std::string("데스크톱에 붙은 모니터가 없어요");

  Window root = DefaultRootWindow(dpy);
  if (capture->method_ == X11ReadMethod::SharedMemory) {
    Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
    int depth = DefaultDepth(dpy, DefaultScreen(dpy));
    capture->image_ = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                      &capture->shm_, o.width, o.height);
    if (capture->image_ == nullptr || capture->image_->bits_per_pixel != 32) {
      return std::string("X 화면이 32비트 픽셀이 아니에요");
    }
    // The server attaches the segment asynchronously and may fail to (it runs in
    // another IPC namespace, as in a container), and a sandbox may refuse the
    // segment itself: one read tells. Without it the pictures are read with
    // plain GetImage requests.
    if (!capture->attachSharedMemory()) {
      capture->dropSharedMemory();
      capture->method_ = X11ReadMethod::GetImage;
    }
  }
  // While a capture is open (a stream runs) the screen saver and display power
  // saving stay away, as a viewer's input would keep them; the server lifts
  // this when the capture's connection closes.
  int saverEvent = 0, saverError = 0;
  if (XScreenSaverQueryExtension(dpy, &saverEvent, &saverError)) XScreenSaverSuspend(dpy, True);
  capture->damage_ = XDamageCreate(dpy, root, XDamageReportNonEmpty);
  capture->region_ = XFixesCreateRegion(dpy, nullptr, 0);
  XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
  XRRSelectInput(dpy, root,
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  XSync(dpy, False);
  capture->readCursor();
  capture->nextMonitorCheck_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  return std::unique_ptr<DesktopCapture>(std::move(capture));
}

X11Capture::~X11Capture() {
  Display* dpy = display_->get();
  if (damage_ != 0) XDamageDestroy(dpy, damage_);
  if (region_ != 0) XFixesDestroyRegion(dpy, region_);
  if (method_ == X11ReadMethod::SharedMemory) {
    dropSharedMemory();
  } else {
    XSync(dpy, False);
    if (image_ != nullptr) XDestroyImage(image_);
  }
}

bool X11Capture::attachSharedMemory() {
  Display* dpy = display_->get();
  shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                      IPC_CREAT | 0600);
  if (shm_.shmid < 0) return false;
  void* address = shmat(shm_.shmid, nullptr, 0);
  // Marked for removal at once: it goes away with the last detach, also on a crash.
  shmctl(shm_.shmid, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) return false;
  shm_.shmaddr = static_cast<char*>(address);
  image_->data = shm_.shmaddr;
  shm_.readOnly = False;
  shmAttached_ = XShmAttach(dpy, &shm_) != 0;
  return shmAttached_ &&
         XShmGetImage(dpy, DefaultRootWindow(dpy), image_, origin_.left, origin_.top, AllPlanes) != 0;
}

void X11Capture::dropSharedMemory() {
  Display* dpy = display_->get();
  if (shmAttached_) XShmDetach(dpy, &shm_);
  shmAttached_ = false;
  XSync(dpy, False);
  if (image_ != nullptr) {
    image_->data = nullptr;  // the segment is not Xlib's to free
    XDestroyImage(image_);
    image_ = nullptr;
  }
  if (shm_.shmaddr != nullptr) shmdt(shm_.shmaddr);
  shm_.shmaddr = nullptr;
}

bool X11Capture::grab() {
  Display* dpy = display_->get();
  Window root = DefaultRootWindow(dpy);
  if (method_ == X11ReadMethod::SharedMemory) {
    return XShmGetImage(dpy, root, image_, origin_.left, origin_.top, AllPlanes) != 0;
  }
  XImage* image = XGetImage(dpy, root, origin_.left, origin_.top, origin_.width, origin_.height,
                            AllPlanes, ZPixmap);
  if (image == nullptr || image->bits_per_pixel != 32) {
    if (image != nullptr) XDestroyImage(image);
    return false;
  }
  if (image_ != nullptr) XDestroyImage(image_);
  image_ = image;
  return true;
}

void X11Capture::readCursor() {
  XFixesCursorImage* cursor = XFixesGetCursorImage(display_->get());
  if (cursor == nullptr) return;
  auto image =
      cursorFromXFixes(cursor->pixels, cursor->width, cursor->height, cursor->xhot, cursor->yhot);
  XFree(cursor);
  if (image) cursorImage_ = std::move(image);
}

bool X11Capture::drainEvents(bool& modeChanged) {
  Display* dpy = display_->get();
  bool changed = false;
  while (XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == damageEventBase_ + XDamageNotify) {
      XDamageSubtract(dpy, damage_, None, region_);
      int count = 0;
      XRectangle* rects = XFixesFetchRegion(dpy, region_, &count);
      for (int i = 0; i < count; ++i) changed = changed || intersects(rects[i], origin_);
      if (rects != nullptr) XFree(rects);
    } else if (event.type == fixesEventBase_ + XFixesCursorNotify) {
      readCursor();
    } else if (event.type == randrEventBase_ + RRScreenChangeNotify ||
               event.type == randrEventBase_ + RRNotify) {
      XRRUpdateConfiguration(&event);
      if (!sameGeometry(listX11Monitors(dpy), outputs_)) modeChanged = true;
    }
  }
  return changed;
}

AcquireOutcome X11Capture::acquire(std::uint32_t timeoutMs) {
  Display* dpy = display_->get();
  auto now = std::chrono::steady_clock::now();
  auto deadline = now + std::chrono::milliseconds(timeoutMs);
  // Monitors set with `xrandr --setmonitor` send no event: look once a second.
  if (now >= nextMonitorCheck_) {
    nextMonitorCheck_ = now + std::chrono::seconds(1);
    if (!sameGeometry(listX11Monitors(dpy), outputs_)) return {AcquireKind::ModeChanged};
  }
  if (awaitingFirstImage_) {
    bool modeChanged = false;
    drainEvents(modeChanged);
    if (!grab()) return unavailable();
    awaitingFirstImage_ = false;
    return {AcquireKind::Frame, clockNow()};
  }
  bool cursorBefore = cursorImage_.has_value();
  for (;;) {
    bool modeChanged = false;
    bool changed = drainEvents(modeChanged);
    if (modeChanged) return {AcquireKind::ModeChanged};
    if (changed) {
      std::uint64_t time = clockNow();
      if (!grab()) return unavailable();
      return {AcquireKind::Frame, time};
    }
    if (!cursorBefore && cursorImage_) return {AcquireKind::Unchanged};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {AcquireKind::Timeout};
    XFlush(dpy);
    if (!waitForX11Event(dpy, static_cast<int>(left.count()))) {
      if (std::chrono::steady_clock::now() >= deadline) return {AcquireKind::Timeout};
    }
  }
}

std::optional<PointerState> X11Capture::pointer() {
  Display* dpy = display_->get();
  Window rootReturn, childReturn;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &rootReturn, &childReturn, &rootX, &rootY, &winX,
                     &winY, &mask)) {
    return std::nullopt;
  }
  return PointerState{rootX, rootY, true};
}

}  // namespace

std::optional<CursorImage> cursorFromXFixes(const unsigned long* pixels, std::uint32_t width,
                                            std::uint32_t height, std::int32_t hotX,
                                            std::int32_t hotY) {
  if (pixels == nullptr || width < 1 || width > 512 || height < 1 || height > 1024) {
    return std::nullopt;
  }
  CursorImage image;
  image.width = width;
  image.height = height;
  image.hotX = static_cast<std::uint32_t>(std::clamp<std::int32_t>(hotX, 0, width - 1));
  image.hotY = static_cast<std::uint32_t>(std::clamp<std::int32_t>(hotY, 0, height - 1));
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    // Xlib hands each 32-bit pixel in an unsigned long: only the low 32 bits count.
    std::uint32_t argb = static_cast<std::uint32_t>(pixels[i] & 0xFFFFFFFFu);
    std::uint32_t a = argb >> 24;
    std::uint32_t r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    if (a != 0 && a != 255) {
      // Premultiplied to straight alpha.
      r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
      g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
      b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
    } else if (a == 0) {
      r = g = b = 0;
    }
    std::uint8_t* out = &image.pixels[i * 4];
    out[0] = static_cast<std::uint8_t>(r);
    out[1] = static_cast<std::uint8_t>(g);
    out[2] = static_cast<std::uint8_t>(b);
    out[3] = static_cast<std::uint8_t>(a);
  }
  return image;
}

std::vector<MonitorInfo> listX11Monitors(Display* dpy) {
  std::vector<MonitorInfo> monitors;
  Window root = DefaultRootWindow(dpy);
  std::string adapter = ServerVendor(dpy);
  int count = 0;
  XRRMonitorInfo* list = XRRGetMonitors(dpy, root, True, &count);
  XRRScreenResources* resources = nullptr;
  for (int i = 0; i < count; ++i) {
    MonitorInfo m;
    m.index = monitors.size();
    char* name = list[i].name != None ? XGetAtomName(dpy, list[i].name) : nullptr;
    m.name = name != nullptr ? name : "";
    if (name != nullptr) XFree(name);
    m.adapter = adapter;
    m.x = list[i].x;
    m.y = list[i].y;
    m.width = list[i].width > 0 ? static_cast<std::uint32_t>(list[i].width) : 0;
    m.height = list[i].height > 0 ? static_cast<std::uint32_t>(list[i].height) : 0;
    m.primary = list[i].primary != 0;
    if (list[i].noutput > 0) {
      if (resources == nullptr) resources = XRRGetScreenResourcesCurrent(dpy, root);
      XRROutputInfo* output =
          resources ? XRRGetOutputInfo(dpy, resources, list[i].outputs[0]) : nullptr;
      if (output != nullptr && output->crtc != None) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, resources, output->crtc)) {
          m.rotation = rotationDegrees(crtc->rotation);
          XRRFreeCrtcInfo(crtc);
        }
      }
      if (output != nullptr) XRRFreeOutputInfo(output);
    }
    monitors.push_back(std::move(m));
  }
  if (resources != nullptr) XRRFreeScreenResources(resources);
  if (list != nullptr) XRRFreeMonitors(list);
  // Exactly one primary monitor: RandR's (the first, should it mark several),
  // else the first that begins at the screen's corner, else the first.
  auto primary = std::find_if(monitors.begin(), monitors.end(), [](auto& m) { return m.primary; });
  if (primary == monitors.end()) {
    primary = std::find_if(monitors.begin(), monitors.end(),
                           [](auto& m) { return m.x == 0 && m.y == 0; });
  }
  if (primary == monitors.end()) primary = monitors.begin();
  for (auto it = monitors.begin(); it != monitors.end(); ++it) it->primary = it == primary;
  if (monitors.empty()) {
    MonitorInfo m;
    m.name = "screen";
    m.adapter = adapter;
    m.width = static_cast<std::uint32_t>(DisplayWidth(dpy, DefaultScreen(dpy)));
    m.height = static_cast<std::uint32_t>(DisplayHeight(dpy, DefaultScreen(dpy)));
    m.primary = true;
    monitors.push_back(std::move(m));
  }
  return monitors;
}

base::Result<std::unique_ptr<X11DesktopSource>, std::string> X11DesktopSource::create(
    std::optional<std::string> displayName, X11ReadMethod method) {
  auto display = X11Display::open(displayName);
  if (!display.isOk()) return display.error();
  return std::unique_ptr<X11DesktopSource>(new X11DesktopSource(std::move(displayName), method));
}

base::Result<std::vector<MonitorInfo>, std::string> X11DesktopSource::listMonitors() {
  auto display = X11Display::open(displayName_);
  if (!display.isOk()) return display.error();
  return listX11Monitors(display.value()->get());
}

base::Result<std::unique_ptr<DesktopCapture>, std::string> X11DesktopSource::openCapture(
    MonitorSelection selection) {
  auto display = X11Display::open(displayName_);
  if (!display.isOk()) return display.error();
  return X11Capture::open(std::move(display).value(), selection, method_);
}

}  // namespace varnel::screen
