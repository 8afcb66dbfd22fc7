#include "screen/x11/x11_input.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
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

// The screen grew after the injector connected: the pointer reaches the new part too. Xvfb
// cannot grow past the size it started with, so the screen is shrunk before the injector
// connects and then grown back.
TEST_F(X11InputTest, MovesFollowTheScreenWhenItGrows) {
  input_.reset();
  ASSERT_EQ(runWithDisplay(xvfb_.display(), "xrandr --output screen --off --fb 800x600 >/dev/null 2>&1; echo $?"), "0");
  auto input = X11InputInjector::create(xvfb_.display(), logger_);
  ASSERT_TRUE(input.isOk()) << input.error();
  input_ = std::move(input).value();
  ASSERT_EQ(runWithDisplay(xvfb_.display(), "xrandr --fb 1920x1080 --output screen --mode 1920x1080 >/dev/null 2>&1; echo $?"),
            "0");
  // The injector learns the new size from the server's notice, which may still be on its way.
  EXPECT_TRUE(eventually([&] {
    input_->inject(command::Move{1500, 900}, {0, 0, 1920, 1080});
    return mouseLocation() == "X=1500 Y=900 ";
  })) << mouseLocation();
}

TEST_F(X11InputTest, ReleaseAllLeavesEveryKeyAndButtonUp) {
  DesktopRect area{0, 0, 1920, 1080};
  input_->inject(command::Kbd{"KeyA", true}, area);
  input_->inject(command::Kbd{"ShiftLeft", true}, area);
  input_->inject(command::Kbd{"Fn", true}, area);  // unknown: nothing
  input_->inject(command::Button{0, std::make_pair(5, 5), true}, area);
  // The injector's requests reach the server in order, but the peer's queries
  // may be answered between them: each state is waited for.
  auto button1Down = [&] {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(peer_, DefaultRootWindow(peer_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & Button1Mask) != 0;
  };
  EXPECT_TRUE(eventually([&] { return keyDown(peer_, 38) && keyDown(peer_, 50); }));
  EXPECT_TRUE(eventually(button1Down));
  input_->inject(command::ReleaseAll{}, area);
  EXPECT_TRUE(eventually([&] { return !anyKeyDown(peer_) && !button1Down(); }));
}

// A flood of moves never delays or drops the key-up behind it: commands are
// injected in order, one at a time, with no queue that could fill.
TEST_F(X11InputTest, KeyUpAfterAFloodOfMovesStillReleases) {
  DesktopRect area{0, 0, 1920, 1080};
  input_->inject(command::Kbd{"KeyB", true}, area);
  ASSERT_TRUE(eventually([&] { return keyDown(peer_, 56); })) << "KeyB (keycode 56) never went down";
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

// A window of its own connection that reads its key presses as an ordinary
// program does, on its own thread, while the injector types: each press is
// turned into text with the modifiers it came with and the key map the window
// knew at that moment.
class TypingWindow {
 public:
  explicit TypingWindow(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 400, 300, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | ButtonPressMask | StructureNotifyMask);
    XMapRaised(display_, window_);
    XEvent event;
    do XNextEvent(display_, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    reader_ = std::thread([this] { read(); });
  }
  ~TypingWindow() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ready() const { return display_ != nullptr; }
  std::string typed() {
    std::lock_guard lock(mutex_);
    return typed_;
  }
  std::vector<unsigned> buttons() {
    std::lock_guard lock(mutex_);
    return buttons_;
  }
  // Waits until the typed text has reached the length of `expected` (or 10 s).
  std::string waitForText(const std::string& expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && typed().size() < expected.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return typed();
  }

 private:
  static void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  void read() {
    while (!stop_) {
      if (XPending(display_) == 0) {
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      // A program takes a moment over each key (it draws it): it lags behind.
      if (event.type == KeyPress) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(mutex_);
      if (event.type == ButtonPress) buttons_.push_back(event.xbutton.button);
      if (event.type != KeyPress) continue;
      char bytes[16];
      KeySym sym = NoSymbol;
      XLookupString(&event.xkey, bytes, sizeof bytes, &sym, nullptr);
      if (sym == XK_Return) {
        typed_ += "\n";
      } else if (sym == XK_Tab) {
        typed_ += "\t";
      } else if (sym >= 0x1000000 && sym <= 0x110FFFF) {
        appendUtf8(typed_, static_cast<char32_t>(sym - 0x1000000));
      } else if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) {
        appendUtf8(typed_, static_cast<char32_t>(sym));
      }
    }
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::string typed_;
  std::vector<unsigned> buttons_;
};

TEST_F(X11InputTest, TextReachesAFocusedWindowAsTyped) {
  TypingWindow window(xvfb_.display());
  ASSERT_TRUE(window.ready());
  DesktopRect area{0, 0, 1920, 1080};
  input_->inject(command::Text{"Hé 한글\r\nok!"}, area);
  EXPECT_EQ(window.waitForText("Hé 한글\nok!"), "Hé 한글\nok!");
  input_->inject(command::Move{50, 60}, area);
  input_->inject(command::Button{2, std::nullopt, true}, area);
  input_->inject(command::Button{2, std::nullopt, false}, area);
  input_->inject(command::Wheel{0, 240}, area);
  EXPECT_TRUE(eventually([&] { return window.buttons().size() >= 3; }));
  EXPECT_EQ(window.buttons(), (std::vector<unsigned>{3, 5, 5}));
  EXPECT_FALSE(anyKeyDown(peer_));
}

// Lines of more distinct characters than the server has spare key codes (Xvfb
// has 19): what the key map has is typed with its own keys and Shift, only the
// rest borrows spare codes, and a borrowed code is remapped again only once the
// server has taken the earlier map. Each line is typed several times: a race
// shows as a line that arrives garbled now and then.
TEST_F(X11InputTest, LongLinesOfManyDistinctCharactersArriveIntact) {
  TypingWindow window(xvfb_.display());
  ASSERT_TRUE(window.ready());
  const std::string lines[] = {
      "The quick brown fox jumps over a lazy dog: 0123456789 !@#$%^&*()_+-=[]{};'\",./<>?|`~",
      "안녕하세요, 여러분! 오늘은 한글 자판 없이 긴 문장을 입력해 봅니다 (Test 42).",
      "가나다라마바사아자차카타파하 거너더러머버서어저처커터퍼허 고노도로모보소오조초코토포호",
  };
  DesktopRect area{0, 0, 1920, 1080};
  std::string expected;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      input_->inject(command::Text{line + "\n"}, area);
      expected += line + "\n";
      ASSERT_EQ(window.waitForText(expected), expected);
    }
  }
  EXPECT_FALSE(anyKeyDown(peer_));
}

// A long text of characters the key map lacks needs many remaps of the few
// borrowed codes, each waiting for the one before to be read: one command does
// a bounded number of them and drops the rest, so the serve loop goes on.
TEST_F(X11InputTest, ALongTextOfBorrowedCharactersIsBounded) {
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    char32_t c = U'가' + static_cast<char32_t>((i * 7) % 2000);
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  auto started = std::chrono::steady_clock::now();
  input_->inject(command::Text{text}, {0, 0, 1920, 1080});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(anyKeyDown(peer_));
  // The codes are given back as ever.
  input_.reset();
  int minCode = 8, maxCode = 255, perCode = 0;
  XDisplayKeycodes(peer_, &minCode, &maxCode);
  KeySym* map = XGetKeyboardMapping(peer_, static_cast<KeyCode>(minCode), maxCode - minCode + 1,
                                    &perCode);
  std::size_t hangul = 0;
  for (int i = 0; i < (maxCode - minCode + 1) * perCode; ++i) {
    hangul += map[i] >= 0x100AC00 && map[i] <= 0x100D7A3;  // Hangul syllables
  }
  XFree(map);
  EXPECT_EQ(hangul, 0u);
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

// The wait before a borrowed code is remapped grows with the presses on borrowed codes
// to read first, but one text's dozen remaps never hold the serve loop past about two
// seconds, however many presses came before.
TEST(RemapSettleTime, GrowsWithTheBorrowedPressesUpToItsBound) {
  struct Case {
    std::size_t strokes;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {{0, std::chrono::milliseconds(100)},
                        {10, std::chrono::milliseconds(130)},
                        {20, std::chrono::milliseconds(160)},
                        {4020, kMaxRemapSettle},
                        {SIZE_MAX, kMaxRemapSettle}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strokes);
    EXPECT_EQ(remapSettleTime(c.strokes), c.wait);
  }
  EXPECT_LE(kMaxRemapSettle * 12, std::chrono::milliseconds(2000));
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
  // Owner changes are handled in order: once a text copied by another program
  // afterwards has been sent, the helper's own writes were not.
  runWithDisplay(xvfb_.display(),
                 "printf marker | xclip -i -selection clipboard >/dev/null 2>&1");
  EXPECT_TRUE(clipboardMessage("marker"));
  EXPECT_EQ(clipboardMessages(), 1u);
  EXPECT_FALSE(clipboard_->writeText(std::string(kMaxClipboardBytes + 1, 'x')).isOk());
}

// STRING is Latin-1: a text that fits is converted, one that does not is
// refused for that target (and still served as UTF8_STRING).
TEST_F(X11ClipboardTest, StringTargetGetsLatin1OrNothing) {
  struct Case {
    std::string text;
    std::string asString;
    int exitCode;
  } cases[] = {
      {"café", "caf\xE9", 0},
      {"안녕 clipboard", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(clipboard_->writeText(c.text).isOk());
    int code = -1;
    EXPECT_EQ(runWithDisplay(xvfb_.display(),
                             "timeout 5 xclip -o -selection clipboard -target STRING 2>/dev/null",
                             &code),
              c.asString);
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(runWithDisplay(xvfb_.display(),
                             "timeout 5 xclip -o -selection clipboard -target UTF8_STRING"),
              c.text);
  }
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
