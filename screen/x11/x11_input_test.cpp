#include "screen/x11/x11_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "screen/testing/frame_reader.h"
#include "screen/testing/xvfb_server.h"
#include "screen/x11/x11_clipboard.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace VARNEL_UNITY_ID {

using namespace varnel::screen;
using varnel::screen::testing::CollectingSink;
using varnel::screen::testing::runWithDisplay;
using varnel::screen::testing::XvfbServer;

bool anyKeyDown(Display* display) {
  char keys[32];
  XQueryKeymap(display, keys);
  for (char k : keys) {
    if (k != 0) return true;
  }
  return false;
}

bool keyDown(Display* display, unsigned keycode) {
  char keys[32];
  XQueryKeymap(display, keys);
  return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

// Waits until `check` holds or 5 s pass.
template <class Check>
bool eventually(Check check) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running()) << xvfb_.failure();
    peer_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(peer_, nullptr);
    auto input = X11InputInjector::create(xvfb_.display(), logger_);
    ASSERT_TRUE(input.isOk()) << input.error();
    input_ = std::move(input).value();
  }
  void TearDown() override {
    input_.reset();
    if (peer_ != nullptr) XCloseDisplay(peer_);
  }
  std::string mouseLocation() {
    return runWithDisplay(xvfb_.display(),
                          "xdotool getmouselocation --shell | head -2 | tr '\\n' ' '");
  }

  XvfbServer xvfb_;
  Logger logger_;
  Display* peer_ = nullptr;
  std::unique_ptr<X11InputInjector> input_;
};

TEST_F(X11InputTest, MovesAreClampedToTheCapturedArea) {
  DesktopRect area{960, 0, 960, 1080};
  input_->inject(command::Move{10, 20}, area);
  EXPECT_TRUE(eventually([&] { return mouseLocation() == "X=970 Y=20 "; })) << mouseLocation();
  input_->inject(command::Move{5000, -3}, area);
  EXPECT_TRUE(eventually([&] { return mouseLocation() == "X=1919 Y=0 "; })) << mouseLocation();
  input_->inject(command::Move{-2147483647 - 1, 2147483647}, area);
  EXPECT_TRUE(eventually([&] { return mouseLocation() == "X=960 Y=1079 "; })) << mouseLocation();
}

TEST_F(X11InputTest, ReleaseAllLeavesEveryKeyAndButtonUp) {
  DesktopRect area{0, 0, 1920, 1080};
  input_->inject(command::Kbd{"KeyA", true}, area);
  input_->inject(command::Kbd{"ShiftLeft", true}, area);
  input_->inject(command::Kbd{"Fn", true}, area);  // unknown: nothing
  input_->inject(command::Button{0, std::make_pair(5, 5), true}, area);
  EXPECT_TRUE(eventually([&] { return keyDown(peer_, 38) && keyDown(peer_, 50); }));
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(peer_, DefaultRootWindow(peer_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_TRUE(mask & Button1Mask);
  input_->inject(command::ReleaseAll{}, area);
  EXPECT_TRUE(eventually([&] { return !anyKeyDown(peer_); }));
  XQueryPointer(peer_, DefaultRootWindow(peer_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_FALSE(mask & Button1Mask);
}

// A flood of moves never delays or drops the key-up behind it: commands are
// injected in order, one at a time, with no queue that could fill.
TEST_F(X11InputTest, KeyUpAfterAFloodOfMovesStillReleases) {
  DesktopRect area{0, 0, 1920, 1080};
  input_->inject(command::Kbd{"KeyB", true}, area);
  for (int i = 0; i < 20000; ++i) input_->inject(command::Move{i % 1920, i % 1080}, area);
  input_->inject(command::Kbd{"KeyB", false}, area);
  EXPECT_TRUE(eventually([&] { return !anyKeyDown(peer_); }));
}

TEST_F(X11InputTest, DestructionReleasesHeldKeys) {
  input_->inject(command::Kbd{"ControlLeft", true}, {0, 0, 1920, 1080});
  EXPECT_TRUE(eventually([&] { return keyDown(peer_, 37); }));
  input_.reset();
  EXPECT_TRUE(eventually([&] { return !anyKeyDown(peer_); }));
}

TEST_F(X11InputTest, TextReachesAFocusedWindowAsTyped) {
  Window window = XCreateSimpleWindow(peer_, DefaultRootWindow(peer_), 0, 0, 400, 300, 0, 0, 0);
  XSelectInput(peer_, window, KeyPressMask | ButtonPressMask | StructureNotifyMask);
  XMapRaised(peer_, window);
  XEvent event;
  do XNextEvent(peer_, &event);
  while (event.type != MapNotify);
  XSetInputFocus(peer_, window, RevertToParent, CurrentTime);
  XSync(peer_, False);

  DesktopRect area{0, 0, 1920, 1080};
  input_->inject(command::Text{"Hé 한글\r\nok!"}, area);
  input_->inject(command::Move{50, 60}, area);
  input_->inject(command::Button{2, std::nullopt, true}, area);
  input_->inject(command::Button{2, std::nullopt, false}, area);
  input_->inject(command::Wheel{0, 240}, area);

  std::string typed;
  std::vector<unsigned> buttons;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline && buttons.size() < 3) {
    if (XPending(peer_) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    XNextEvent(peer_, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    if (event.type == KeyPress) {
      KeySym sym = XLookupKeysym(&event.xkey, 0);
      if (sym == XK_Return) {
        typed += "\n";
      } else if (sym >= 0x1000000) {
        char32_t c = static_cast<char32_t>(sym - 0x1000000);
        // UTF-8 of a BMP character.
        typed += static_cast<char>(0xE0 | (c >> 12));
        typed += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        typed += static_cast<char>(0x80 | (c & 0x3F));
      } else if (sym >= 0x80 && sym <= 0xFF) {
        typed += static_cast<char>(0xC0 | (sym >> 6));
        typed += static_cast<char>(0x80 | (sym & 0x3F));
      } else {
        typed += static_cast<char>(sym);
      }
    }
    if (event.type == ButtonPress) buttons.push_back(event.xbutton.button);
  }
  EXPECT_EQ(typed, "Hé 한글\nok!");
  EXPECT_EQ(buttons, (std::vector<unsigned>{3, 5, 5}));
  EXPECT_FALSE(anyKeyDown(peer_));
}

TEST(ClampPointer, ClampsIntoTheAreaThenTheScreen) {
  EXPECT_EQ(clampPointer(0, 1920, 1920, 3840), 1920);
  EXPECT_EQ(clampPointer(5000, 1920, 1920, 3840), 3839);
  EXPECT_EQ(clampPointer(-3, 0, 1080, 1080), 0);
  EXPECT_EQ(clampPointer(7, 100, 1, 1080), 100);
  EXPECT_EQ(clampPointer(50, 2000, 960, 1920), 1919);  // an area reaching past the screen
  EXPECT_EQ(keysymForCharacter(U'a'), 0x61u);
  EXPECT_EQ(keysymForCharacter(U'é'), 0xE9u);
  EXPECT_EQ(keysymForCharacter(U'한'), 0x100D55Cu);
}

TEST(CharactersToType, DropsCarriageReturnsAndBoundsTheLength) {
  EXPECT_EQ(charactersToType("a\r\nb"), (std::vector<char32_t>{U'a', U'\n', U'b'}));
  std::string flood(3 * kMaxTypedCharacters, 'x');
  EXPECT_EQ(charactersToType(flood).size(), kMaxTypedCharacters);
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running()) << xvfb_.failure();
    auto sink = std::make_unique<CollectingSink>();
    frames_ = sink.get();
    writer_ = std::make_unique<FrameWriter>(std::move(sink));
    auto clipboard = X11Clipboard::create(xvfb_.display(), *writer_, state_, logger_);
    ASSERT_TRUE(clipboard.isOk()) << clipboard.error();
    clipboard_ = std::move(clipboard).value();
  }
  bool clipboardMessage(const std::string& text) {
    return frames_->waitFor(
        [&](const varnel::screen::testing::Frame& f) {
          return f.kind == 5 && f.text() == R"({"t":"clipboard","text":")" + text + "\"}";
        },
        5);
  }
  std::size_t clipboardMessages() {
    std::size_t n = 0;
    for (const auto& f : frames_->frames()) n += f.text().find("clipboard") != std::string::npos;
    return n;
  }

  XvfbServer xvfb_;
  Logger logger_;
  SharedInputState state_{{0, 0, 1920, 1080}};
  CollectingSink* frames_ = nullptr;
  std::unique_ptr<FrameWriter> writer_;
  std::unique_ptr<X11Clipboard> clipboard_;
};

TEST_F(X11ClipboardTest, WrittenTextIsServedToOtherProgramsAndNotEchoed) {
  state_.streaming = true;
  ASSERT_TRUE(clipboard_->writeText("안녕 clipboard").isOk());
  EXPECT_EQ(runWithDisplay(xvfb_.display(), "timeout 5 xclip -o -selection clipboard"),
            "안녕 clipboard");
  ASSERT_TRUE(clipboard_->writeText("").isOk());
  EXPECT_EQ(runWithDisplay(xvfb_.display(), "timeout 5 xclip -o -selection clipboard"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clipboardMessages(), 0u);
  EXPECT_FALSE(clipboard_->writeText(std::string(kMaxClipboardBytes + 1, 'x')).isOk());
}

TEST_F(X11ClipboardTest, TextCopiedWhileStreamingIsSentOnlyThen) {
  runWithDisplay(
      xvfb_.display(),
      "printf before | timeout 5 xclip -i -selection clipboard -loops 1 >/dev/null 2>&1 &");
  // Handled before the stream starts: a change handled after would be sent.
  ASSERT_TRUE(eventually([&] { return clipboard_->ownerChangesHandled() >= 1; }));
  state_.streaming = true;
  runWithDisplay(xvfb_.display(),
                 "printf 'copied \"text\"' | xclip -i -selection clipboard >/dev/null 2>&1");
  EXPECT_TRUE(clipboardMessage(R"(copied \"text\")"));
  runWithDisplay(xvfb_.display(),
                 "printf 'copied \"text\"' | xclip -i -selection clipboard >/dev/null 2>&1");
  EXPECT_TRUE(eventually([&] { return clipboardMessages() == 2; }));
  for (const auto& f : frames_->frames()) EXPECT_EQ(f.text().find("before"), std::string::npos);
}

}  // namespace VARNEL_UNITY_ID
