// The varnel-screen program itself on a private Xvfb, driven as the node drives
// it: command lines on its standard input, frames read from its standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/json/wire_json.h"
#include "screen/testing/frame_reader.h"
#include "screen/testing/xvfb_server.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace VARNEL_UNITY_ID {

using varnel::base::WireJSON;
using varnel::screen::testing::cutFrames;
using varnel::screen::testing::Frame;
using varnel::screen::testing::runWithDisplay;
using varnel::screen::testing::XvfbServer;

// One running helper; killed by pid when still running at the end.
class Helper {
 public:
  Helper(const std::string& display, std::vector<std::string> args = {}) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::setenv("DISPLAY", display.c_str(), 1);
      std::vector<char*> argv = {const_cast<char*>(VARNEL_SCREEN_PROGRAM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VARNEL_SCREEN_PROGRAM, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    output_ = out[0];
    errors_ = err[0];
    ::fcntl(errors_, F_SETFL, O_NONBLOCK);
  }
  ~Helper() {
    closeInput();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
    ::close(errors_);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void signal(int number) { ::kill(pid_, number); }
  // Bytes written to the output and not read yet.
  int unreadOutput() {
    int n = 0;
    ::ioctl(output_, FIONREAD, &n);
    return n;
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Reads frames until `match` holds for one (returned) or the deadline passes.
  std::optional<Frame> waitFor(const std::function<bool(const Frame&)>& match, int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      while (!frames_.empty()) {
        Frame f = std::move(frames_.front());
        frames_.erase(frames_.begin());
        seen_.push_back(f);
        if (match(f)) return f;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t chunk[65536];
      ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      bytes_.insert(bytes_.end(), chunk, chunk + n);
      for (Frame& f : cutFrames(bytes_)) frames_.push_back(std::move(f));
    }
  }
  // Every frame read so far, matched or not.
  const std::vector<Frame>& seen() const { return seen_; }
  // The exit code, waiting up to 10 s; -1 when it did not exit.
  int exitCode() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string errorText() {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(errors_, chunk, sizeof chunk)) > 0)
      text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int input_ = -1, output_ = -1, errors_ = -1;
  std::vector<std::uint8_t> bytes_;
  std::vector<Frame> frames_;
  std::vector<Frame> seen_;
};

bool isMessage(const Frame& f, const std::string& type) {
  if (f.kind != 5) return false;
  auto json = WireJSON::parse(f.text());
  return json.isOk() && json.value()["t"] && *json.value()["t"]->stringValue() == type;
}

class ScreenProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.running()) << xvfb_.failure(); }
  XvfbServer xvfb_;
};

TEST_F(ScreenProgramTest, AnswersPingsIgnoresJunkAndEndsAtEndOfInputWithKeysReleased) {
  Helper helper(xvfb_.display());
  helper.send("hello\n[1,2]\n{\"t\":\"nope\"}\n{\"t\":\"move\",\"x\":5}\n");
  // A line far longer than any command is dropped whole; the loop goes on.
  helper.send(std::string(5 * 1024 * 1024, 'x') + "\n");
  helper.send("{\"t\":\"kbd\",\"code\":\"KeyQ\",\"down\":true}\n{\"t\":\"ping\",\"c\":7}\n");
  auto pong = helper.waitFor([](const Frame& f) { return isMessage(f, "pong"); });
  ASSERT_TRUE(pong.has_value());
  auto json = WireJSON::parse(pong->text()).value();
  EXPECT_EQ(json["c"]->integerValue(), 7);
  EXPECT_TRUE(json["h"]->isNumber());
  EXPECT_EQ(helper.seen().size(), 1u) << "junk lines answered";
  Display* peer = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(peer, nullptr);
  char keys[32];
  XQueryKeymap(peer, keys);
  EXPECT_TRUE((keys[24 / 8] >> (24 % 8)) & 1) << "KeyQ (keycode 24) held";
  helper.send("{\"t\":\"sas\"}\n");
  auto sas = helper.waitFor([](const Frame& f) { return isMessage(f, "error"); });
  ASSERT_TRUE(sas.has_value());
  EXPECT_NE(sas->text().find("\"code\":\"sasUnavailable\""), std::string::npos);

  helper.closeInput();
  EXPECT_EQ(helper.exitCode(), 0);
  XQueryKeymap(peer, keys);
  for (char k : keys) EXPECT_EQ(k, 0);
  XCloseDisplay(peer);
  EXPECT_NE(helper.errorText().find("표준 입력이 닫혀 끝내요"), std::string::npos);
}

// The whole key map, to compare before and after a helper borrowed codes.
std::vector<KeySym> keyMap(Display* display) {
  int minCode = 8, maxCode = 255, perCode = 0;
  XDisplayKeycodes(display, &minCode, &maxCode);
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1,
                                    &perCode);
  std::vector<KeySym> out(map, map + (maxCode - minCode + 1) * perCode);
  XFree(map);
  return out;
}

bool anythingHeld(Display* display) {
  char keys[32];
  XQueryKeymap(display, keys);
  for (char k : keys) {
    if (k != 0) return true;
  }
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
}

// Holds Shift and button 1 and types a text that borrows spare key codes; true
// once the helper handled all of it (its pong came after).
bool holdAndBorrow(class Helper& helper, Display* peer, const std::vector<KeySym>& before) {
  helper.send(
      "{\"t\":\"kbd\",\"code\":\"ShiftLeft\",\"down\":true}\n"
      "{\"t\":\"button\",\"button\":0,\"x\":5,\"y\":5,\"down\":true}\n"
      "{\"t\":\"text\",\"text\":\"한글\"}\n{\"t\":\"ping\",\"c\":1}\n");
  if (!helper.waitFor([](const Frame& f) { return isMessage(f, "pong"); })) return false;
  return anythingHeld(peer) && keyMap(peer) != before;
}

// A stop signal ends the helper as the end of its input does: nothing stays held
// and every borrowed key code is given back.
TEST_F(ScreenProgramTest, StopSignalsReleaseInputsAndRestoreTheKeyMap) {
  Display* peer = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(peer, nullptr);
  const std::vector<KeySym> before = keyMap(peer);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    Helper helper(xvfb_.display());
    ASSERT_TRUE(holdAndBorrow(helper, peer, before)) << helper.errorText();
    helper.signal(number);
    EXPECT_EQ(helper.exitCode(), 0);
    EXPECT_FALSE(anythingHeld(peer));
    EXPECT_EQ(keyMap(peer), before);
    EXPECT_NE(helper.errorText().find(" 신호를 받아 끝내요"), std::string::npos);
  }
  XCloseDisplay(peer);
}

// A helper killed outright cannot clean up: the next one on the display
// releases what it held and takes back its borrowed codes when it starts.
TEST_F(ScreenProgramTest, AHelperTakesBackWhatAKilledOneLeft) {
  Display* peer = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(peer, nullptr);
  const std::vector<KeySym> before = keyMap(peer);
  {
    Helper killed(xvfb_.display());
    ASSERT_TRUE(holdAndBorrow(killed, peer, before)) << killed.errorText();
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.exitCode(), 128 + SIGKILL);
  }
  ASSERT_TRUE(anythingHeld(peer)) << "the killed helper left nothing to take back";
  Helper next(xvfb_.display());
  next.send("{\"t\":\"ping\",\"c\":2}\n");
  ASSERT_TRUE(next.waitFor([](const Frame& f) { return isMessage(f, "pong"); }));
  EXPECT_FALSE(anythingHeld(peer));
  EXPECT_EQ(keyMap(peer), before);
  // It types as well as the first did.
  ASSERT_TRUE(holdAndBorrow(next, peer, before));
  next.closeInput();
  EXPECT_EQ(next.exitCode(), 0);
  EXPECT_FALSE(anythingHeld(peer));
  EXPECT_EQ(keyMap(peer), before);
  XCloseDisplay(peer);
}

// A display that goes away ends the helper through its own handler: the node
// hears "lost" and the exit code is the helper's failure code.
TEST_F(ScreenProgramTest, ALostDisplayIsReportedAndEndsWithItsOwnCode) {
  Helper helper(xvfb_.display());
  helper.send("{\"t\":\"start\",\"fps\":30}\n");
  ASSERT_TRUE(helper.waitFor([](const Frame& f) { return f.kind == 1; })) << helper.errorText();
  xvfb_.stop();
  auto lost = helper.waitFor([](const Frame& f) {
    return isMessage(f, "status") && f.text().find("\"state\":\"lost\"") != std::string::npos;
  });
  ASSERT_TRUE(lost.has_value()) << helper.errorText();
  EXPECT_NE(lost->text().find("X 디스플레이 연결이 끊겼어요"), std::string::npos) << lost->text();
  EXPECT_EQ(helper.exitCode(), 1);
  std::string log = helper.errorText();
  EXPECT_NE(log.find("X 디스플레이 연결이 끊겼어요"), std::string::npos) << log;
  EXPECT_EQ(log.find("XIO"), std::string::npos) << log;
}

// A node that stops reading and closes the helper's input must still see it
// exit: writes still pending are given a short while, then abandoned.
TEST_F(ScreenProgramTest, EndsAtEndOfInputWhileItsOutputIsFullAndUnread) {
  Display* peer = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(peer, nullptr);
  Helper helper(xvfb_.display());
  helper.send("{\"t\":\"start\",\"fps\":30}\n");
  // Noise on the whole screen: every picture is large, and the pipe fills.
  const int width = DisplayWidth(peer, 0), height = DisplayHeight(peer, 0);
  std::vector<char> pixels(static_cast<std::size_t>(width) * height * 4);
  XImage* image = XCreateImage(peer, DefaultVisual(peer, 0), DefaultDepth(peer, 0), ZPixmap, 0,
                               pixels.data(), width, height, 32, 0);
  ASSERT_NE(image, nullptr);
  GC gc = DefaultGC(peer, 0);
  std::uint32_t seed = 12345;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (helper.unreadOutput() < 60000 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      seed = seed * 1664525u + 1013904223u;
      std::memcpy(&pixels[i], &seed, 4);
    }
    XPutImage(peer, DefaultRootWindow(peer), gc, image, 0, 0, 0, 0, width, height);
    XSync(peer, False);
  }
  image->data = nullptr;
  XDestroyImage(image);
  XCloseDisplay(peer);
  ASSERT_GE(helper.unreadOutput(), 60000) << "the output never filled: " << helper.errorText();
  helper.closeInput();
  EXPECT_EQ(helper.exitCode(), 0) << "still running with its output full";
}

TEST_F(ScreenProgramTest, InvalidUtf8EndsLikeEndOfInput) {
  Helper helper(xvfb_.display());
  helper.send("{\"t\":\"ping\"}\n\xFF\xFE\n{\"t\":\"ping\"}\n");
  EXPECT_EQ(helper.exitCode(), 0);
  helper.waitFor([](const Frame&) { return false; }, 200);
  std::size_t pongs = 0;
  for (const Frame& f : helper.seen()) pongs += isMessage(f, "pong");
  EXPECT_EQ(pongs, 1u);
}

TEST_F(ScreenProgramTest, StreamsInfoVideoAndCursorAndGoesQuietWhenIdle) {
  Helper helper(xvfb_.display());
  helper.send("{\"t\":\"start\",\"fps\":30}\n");
  auto info = helper.waitFor([](const Frame& f) { return f.kind == 3; });
  ASSERT_TRUE(info.has_value()) << helper.errorText();
  auto json = WireJSON::parse(info->text()).value();
  EXPECT_EQ(*json["encoder"]->stringValue(), "libx264");
  EXPECT_EQ(json["videoWidth"]->integerValue(), 1280);
  EXPECT_EQ(json["monitors"]->arrayValue()->size(), 1u);
  auto key = helper.waitFor([](const Frame& f) { return f.kind == 1; });
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->flags & 1, 1) << "the first picture is a key frame";
  // The pointer's shape (RGBA with its hot spot) and position came with the stream.
  helper.waitFor([](const Frame&) { return false; }, 300);
  bool shape = false, position = false;
  for (const Frame& f : helper.seen()) {
    if (f.kind == 2) {
      ASSERT_GE(f.payload.size(), 8u);
      std::uint16_t w = f.payload[0] | (f.payload[1] << 8), h = f.payload[2] | (f.payload[3] << 8);
      EXPECT_EQ(f.payload.size(), 8u + std::size_t{w} * h * 4);
      shape = true;
    }
    if (f.kind == 4) {
      EXPECT_EQ(f.payload.size(), 8u);
      EXPECT_EQ(f.flags, 1) << "the pointer starts in the middle of the screen";
      position = true;
    }
  }
  EXPECT_TRUE(shape);
  EXPECT_TRUE(position);

  // After the change and its refine pictures, a still screen sends no video: once the
  // stats say so (a loaded machine may take long over the refine pictures), none follows.
  auto stats = helper.waitFor(
      [](const Frame& f) {
        return isMessage(f, "stats") && f.text().find("\"fps\":0.0") != std::string::npos;
      },
      30000);
  ASSERT_TRUE(stats.has_value()) << "the stream never went quiet";
  auto more = helper.waitFor([](const Frame& f) { return f.kind == 1; }, 1000);
  EXPECT_FALSE(more.has_value()) << "video on a still screen";

  // A change on the screen sends a picture again; a key frame comes when asked.
  runWithDisplay(xvfb_.display(), "xsetroot -solid '#336699'");
  auto changed = helper.waitFor([](const Frame& f) { return f.kind == 1; }, 15000);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->flags & 3, 0) << "a plain delta picture";
  helper.send("{\"t\":\"keyframe\"}\n");
  ASSERT_TRUE(helper.waitFor([](const Frame& f) { return f.kind == 1 && (f.flags & 1); }, 15000));

  // A new monitor: the stream is built again and says so.
  runWithDisplay(xvfb_.display(), "xrandr --setmonitor extra 800/200x600/150+0+0 none");
  auto reinfo = helper.waitFor([](const Frame& f) { return f.kind == 3; }, 15000);
  ASSERT_TRUE(reinfo.has_value());
  EXPECT_EQ(WireJSON::parse(reinfo->text()).value()["monitors"]->arrayValue()->size(), 2u);

  // A new bit rate keeps the pipeline (no new capture) and says so in the info.
  helper.send("{\"t\":\"start\",\"kbps\":1000}\n");
  auto rate = helper.waitFor([](const Frame& f) { return f.kind == 3; }, 15000);
  ASSERT_TRUE(rate.has_value());
  EXPECT_EQ(WireJSON::parse(rate->text()).value()["kbps"]->integerValue(), 1000);
  helper.closeInput();
  EXPECT_EQ(helper.exitCode(), 0);
  std::string log = helper.errorText();
  std::size_t captures = 0;
  for (std::size_t at = log.find("캡처를 만들었어요"); at != std::string::npos;
       at = log.find("캡처를 만들었어요", at + 1)) {
    ++captures;
  }
  EXPECT_EQ(captures, 2u) << log;
}

TEST_F(ScreenProgramTest, CommandsOfOtherSystemsAndUnknownWords) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"service-install"}, 1}, {{"service"}, 1}, {{"--pipe", "x"}, 1}, {{"probe"}, 2},
      {{"bogus"}, 2},           {{""}, 2},        {{"-V"}, 0},          {{"info"}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Helper helper(xvfb_.display(), c.args);
    helper.closeInput();
    EXPECT_EQ(helper.exitCode(), c.code) << helper.errorText();
  }
  std::string info = runWithDisplay(xvfb_.display(), std::string(VARNEL_SCREEN_PROGRAM) + " info");
  auto json = WireJSON::parse(info);
  ASSERT_TRUE(json.isOk()) << info;
  EXPECT_EQ(json.value()["monitors"]->arrayValue()->size(), 1u);
  EXPECT_NE(info.find("\"name\": \"libx264\""), std::string::npos) << info;
}

}  // namespace VARNEL_UNITY_ID
