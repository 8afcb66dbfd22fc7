#include "screen/x11/x11_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "screen/testing/xvfb_server.h"
#include "screen/x11/x11_display.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/scrnsaver.h>

namespace VARNEL_UNITY_ID {

using namespace varnel::screen;
using varnel::screen::testing::runWithDisplay;
using varnel::screen::testing::XvfbServer;

// A fixture with its own Xvfb and a second connection that draws, as another
// program on the desktop would.
class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running()) << xvfb_.failure();
    painter_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(painter_, nullptr);
    source_ = X11DesktopSource::create(xvfb_.display()).releaseValue();
  }
  void TearDown() override {
    if (painter_ != nullptr) XCloseDisplay(painter_);
  }
  void fillRectangle(unsigned long rgb, int x, int y, unsigned w, unsigned h) {
    GC gc = XCreateGC(painter_, DefaultRootWindow(painter_), 0, nullptr);
    XSetForeground(painter_, gc, rgb);
    XSetSubwindowMode(painter_, gc, IncludeInferiors);
    XFillRectangle(painter_, DefaultRootWindow(painter_), gc, x, y, w, h);
    XFreeGC(painter_, gc);
    XSync(painter_, False);
  }
  // Acquires until a picture arrives or the deadline passes.
  AcquireOutcome acquireFrame(DesktopCapture& capture) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    AcquireOutcome outcome;
    while (std::chrono::steady_clock::now() < deadline) {
      outcome = capture.acquire(100);
      if (outcome.kind == AcquireKind::Frame || outcome.kind == AcquireKind::ModeChanged) break;
    }
    return outcome;
  }

  XvfbServer xvfb_;
  Display* painter_ = nullptr;
  std::unique_ptr<X11DesktopSource> source_;
};

TEST_F(X11CaptureTest, DrawnRectangleArrivesWithItsPixelsAndIdleGivesNothing) {
  auto opened = source_->openCapture({});
  ASSERT_TRUE(opened.isOk()) << opened.error();
  auto capture = std::move(opened).value();
  EXPECT_EQ(capture->origin(), (DesktopRect{0, 0, 1920, 1080}));
  // The first acquisition always delivers the current picture.
  ASSERT_EQ(acquireFrame(*capture).kind, AcquireKind::Frame);
  EXPECT_FALSE(capture->awaitingFirstImage());
  capture->takeCursorImage();

  // Nothing changes: no picture, only time-outs.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(capture->acquire(50).kind, AcquireKind::Timeout);

  fillRectangle(0x3366CC, 100, 200, 50, 40);
  ASSERT_EQ(acquireFrame(*capture).kind, AcquireKind::Frame);
  BgraPicture picture = capture->picture();
  ASSERT_EQ(picture.width, 1920u);
  auto pixel = [&](int x, int y) {
    const std::uint8_t* p = picture.data + y * picture.stride + x * 4;
    return (static_cast<unsigned>(p[2]) << 16) | (p[1] << 8) | p[0];
  };
  EXPECT_EQ(pixel(100, 200), 0x3366CCu);
  EXPECT_EQ(pixel(149, 239), 0x3366CCu);
  EXPECT_NE(pixel(150, 240), 0x3366CCu);
  EXPECT_NE(pixel(99, 199), 0x3366CCu);
  EXPECT_EQ(capture->acquire(50).kind, AcquireKind::Timeout);
}

TEST_F(X11CaptureTest, ChangesOutsideTheCapturedMonitorAreIgnored) {
  ASSERT_EQ(runWithDisplay(
                xvfb_.display(),
                "xrandr --setmonitor left 960/254x1080/286+0+0 none && "
                "xrandr --setmonitor right 960/254x1080/286+960+0 none >/dev/null 2>&1; echo $?"),
            "0");
  auto monitors = source_->listMonitors().releaseValue();
  ASSERT_GE(monitors.size(), 2u);
  std::size_t right = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].name == "right") right = i;
  }
  EXPECT_EQ(monitors[right].x, 960);
  auto capture =
      source_->openCapture({MonitorSelection::Kind::One, static_cast<std::uint32_t>(right)})
          .releaseValue();
  EXPECT_EQ(capture->origin(), (DesktopRect{960, 0, 960, 1080}));
  ASSERT_EQ(acquireFrame(*capture).kind, AcquireKind::Frame);
  fillRectangle(0xFF0000, 10, 10, 100, 100);  // on the left monitor
  EXPECT_EQ(capture->acquire(200).kind, AcquireKind::Timeout);
  fillRectangle(0x00FF00, 1000, 10, 20, 20);
  ASSERT_EQ(acquireFrame(*capture).kind, AcquireKind::Frame);
  const std::uint8_t* p = capture->picture().data + 10 * capture->picture().stride + 40 * 4;
  EXPECT_EQ(p[1], 0xFF);

  auto whole = source_->openCapture({MonitorSelection::Kind::Whole}).releaseValue();
  EXPECT_EQ(whole->monitorIndex(), -1);
  EXPECT_EQ(whole->origin(), (DesktopRect{0, 0, 1920, 1080}));
}

TEST_F(X11CaptureTest, MonitorChangeIsReported) {
  auto capture = source_->openCapture({}).releaseValue();
  ASSERT_EQ(acquireFrame(*capture).kind, AcquireKind::Frame);
  std::size_t before = capture->outputs().size();
  runWithDisplay(xvfb_.display(), "xrandr --setmonitor extra 800/200x600/150+0+0 none");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  AcquireKind kind = AcquireKind::Timeout;
  while (kind != AcquireKind::ModeChanged && std::chrono::steady_clock::now() < deadline) {
    kind = capture->acquire(100).kind;
  }
  EXPECT_EQ(kind, AcquireKind::ModeChanged);
  auto reopened = source_->openCapture({}).releaseValue();
  EXPECT_EQ(reopened->outputs().size(), before + 1);
  // Two monitors begin at the screen's corner; one of them is the primary.
  std::size_t primaries = 0;
  for (const MonitorInfo& m : reopened->outputs()) primaries += m.primary ? 1 : 0;
  EXPECT_EQ(primaries, 1u);
}

TEST_F(X11CaptureTest, CursorArrivesAsRgbaWithItsHotSpot) {
  Cursor cursor = XCreateFontCursor(painter_, XC_crosshair);
  XDefineCursor(painter_, DefaultRootWindow(painter_), cursor);
  XWarpPointer(painter_, None, DefaultRootWindow(painter_), 0, 0, 0, 0, 300, 400);
  XSync(painter_, False);
  auto capture = source_->openCapture({}).releaseValue();
  std::optional<CursorImage> image;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    capture->acquire(50);
    if (auto next = capture->takeCursorImage()) image = next;
    if (image && image->width > 1) break;
  }
  ASSERT_TRUE(image.has_value());
  EXPECT_GT(image->width, 1u);
  EXPECT_EQ(image->pixels.size(), image->width * image->height * 4);
  EXPECT_LT(image->hotX, image->width);
  EXPECT_LT(image->hotY, image->height);
  // The crosshair's hot spot is its middle; there is an opaque pixel and a
  // transparent one.
  EXPECT_NEAR(image->hotX, image->width / 2, 2);
  bool opaque = false, transparent = false;
  for (std::size_t i = 3; i < image->pixels.size(); i += 4) {
    opaque = opaque || image->pixels[i] == 255;
    transparent = transparent || image->pixels[i] == 0;
  }
  EXPECT_TRUE(opaque);
  EXPECT_TRUE(transparent);
  auto pointer = capture->pointer();
  ASSERT_TRUE(pointer.has_value());
  EXPECT_EQ(pointer->x, 300);
  EXPECT_EQ(pointer->y, 400);
  XFreeCursor(painter_, cursor);
}

// A protocol error (here: a window that does not exist) does not end the process,
// as Xlib's default handler would.
TEST_F(X11CaptureTest, XProtocolErrorsAreNotFatal) {
  auto display = X11Display::open(xvfb_.display()).releaseValue();
  XDestroyWindow(display->get(), 0x7FFFFFF);
  XSync(display->get(), False);
  auto capture = source_->openCapture({}).releaseValue();
  EXPECT_EQ(acquireFrame(*capture).kind, AcquireKind::Frame);
}

TEST(CursorFromXFixes, MasksTo32BitsAndUnpremultiplies) {
  // The high half of each unsigned long is garbage that must not leak in.
  unsigned long pixels[4] = {0xDEADBEEF80402010ul, 0x00000000FF112233ul, 0x1234567800000000ul,
                             0x0000000080808080ul};
  auto image = cursorFromXFixes(pixels, 2, 2, -3, 9);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->hotX, 0u);
  EXPECT_EQ(image->hotY, 1u);
  std::vector<std::uint8_t> expected = {0x80, 0x40, 0x20, 0x80, 0x11, 0x22, 0x33, 0xFF,
                                        0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0x80};
  EXPECT_EQ(image->pixels, expected);
  EXPECT_FALSE(cursorFromXFixes(pixels, 513, 1, 0, 0).has_value());
  EXPECT_FALSE(cursorFromXFixes(pixels, 1, 1025, 0, 0).has_value());
}

// A stream keeps the screen awake: while a capture is open the screen saver does
// not start, however long nobody touches the desktop; once it is closed it does.
TEST_F(X11CaptureTest, AnOpenCaptureKeepsTheScreenSaverAway) {
  runWithDisplay(xvfb_.display(), "xset s 1 0 s blank");
  std::unique_ptr<XScreenSaverInfo, int (*)(void*)> owned(XScreenSaverAllocInfo(), XFree);
  XScreenSaverInfo* info = owned.get();
  auto saverState = [&] {
    XScreenSaverQueryInfo(painter_, DefaultRootWindow(painter_), info);
    return info->state;
  };
  auto opened = source_->openCapture({});
  ASSERT_TRUE(opened.isOk()) << opened.error();
  auto capture = std::move(opened).value();
  // Idle well past the saver's time-out of 1 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    XScreenSaverQueryInfo(painter_, DefaultRootWindow(painter_), info);
    if (info->idle >= 2000) break;
    XSync(painter_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(info->idle, 2000u);
  EXPECT_NE(saverState(), ScreenSaverOn);
  capture.reset();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (saverState() != ScreenSaverOn && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(saverState(), ScreenSaverOn) << "the saver never started: the test shows nothing";
}

// A server that cannot attach the helper's shared memory (another IPC namespace,
// as with a helper in a container): pictures come through plain image reads.
TEST(X11CaptureWithoutSharedMemory, FallsBackToImageReads) {
  XvfbServer xvfb("1920x1080x24", varnel::screen::testing::XvfbIpc::Separate);
  ASSERT_TRUE(xvfb.running()) << xvfb.failure();
  runWithDisplay(xvfb.display(), "xsetroot -solid '#336699'");
  auto source = X11DesktopSource::create(xvfb.display());
  ASSERT_TRUE(source.isOk()) << source.error();
  auto opened = source.value()->openCapture({});
  ASSERT_TRUE(opened.isOk()) << opened.error();
  auto capture = std::move(opened).value();
  AcquireOutcome outcome = capture->acquire(100);
  ASSERT_EQ(outcome.kind, AcquireKind::Frame) << outcome.message;
  BgraPicture picture = capture->picture();
  ASSERT_EQ(picture.width, 1920u);
  ASSERT_NE(picture.data, nullptr);
  const std::uint8_t* p = picture.data + 500 * picture.stride + 700 * 4;
  EXPECT_EQ((static_cast<unsigned>(p[2]) << 16) | (p[1] << 8) | p[0], 0x336699u);
}

}  // namespace VARNEL_UNITY_ID
