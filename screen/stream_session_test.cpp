#include "screen/stream_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/json/wire_json.h"
#include "screen/testing/frame_reader.h"
#include "screen/testing/xvfb_server.h"
#include "screen/x11/x11_capture.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace VARNEL_UNITY_ID {

using namespace varnel::screen;
using varnel::base::WireJSON;
using varnel::screen::testing::CollectingSink;
using varnel::screen::testing::Frame;
using varnel::screen::testing::XvfbServer;

// The X11 source, counting the captures opened: each start attempt opens one.
class CountingSource final : public DesktopSource {
 public:
  explicit CountingSource(std::unique_ptr<DesktopSource> inner) : inner_(std::move(inner)) {}
  varnel::base::Result<std::vector<MonitorInfo>, std::string> listMonitors() override {
    return inner_->listMonitors();
  }
  varnel::base::Result<std::unique_ptr<DesktopCapture>, std::string> openCapture(
      MonitorSelection selection) override {
    ++opened;
    return inner_->openCapture(selection);
  }
  std::atomic<int> opened{0};

 private:
  std::unique_ptr<DesktopSource> inner_;
};

// A pipeline thread on a private Xvfb, with the encoder list the test gives: a
// hardware encoder on the capture's GPU that cannot start here (no VA-API
// device), then software.
class StreamSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.running()) << xvfb_.failure(); }
  void run(const std::string& encoderMode,
           std::optional<std::string> testSwallow = std::nullopt) {
    auto sink = std::make_unique<CollectingSink>();
    frames_ = sink.get();
    writer_ = std::make_unique<FrameWriter>(std::move(sink));
    source_ = std::make_unique<CountingSource>(
        X11DesktopSource::create(xvfb_.display()).releaseValue());
    Options options;
    options.encoder = encoderMode;
    options.testSwallow = testSwallow;
    SessionContext context{
        *writer_,
        state_,
        logger_,
        *source_,
        options,
        std::vector<EncoderListEntry>{{128, "h264_vaapi", true}, {std::nullopt, "libx264", false}},
        128u};
    thread_ = std::thread([this, context]() mutable { runSession(queue_, std::move(context)); });
  }
  void TearDown() override {
    queue_.close();
    if (thread_.joinable()) thread_.join();
  }

  XvfbServer xvfb_;
  Logger logger_;
  SharedInputState state_{{0, 0, 1, 1}};
  CollectingSink* frames_ = nullptr;
  std::unique_ptr<FrameWriter> writer_;
  std::unique_ptr<CountingSource> source_;
  SessionQueue queue_;
  std::thread thread_;
};

TEST_F(StreamSessionTest, FailedHardwareEncoderFallsBackToSoftwareAndSaysWhy) {
  run("auto");
  queue_.push(command::Start{});
  ASSERT_TRUE(frames_->waitFor([](const Frame& f) { return f.kind == 3; }));
  Frame info;
  for (const Frame& f : frames_->frames()) {
    if (f.kind == 3) info = f;
  }
  auto json = WireJSON::parse(info.text()).releaseValue();
  EXPECT_EQ(*json["encoder"]->stringValue(), "libx264");
  ASSERT_NE(json["fallback"], nullptr) << info.text();
  EXPECT_TRUE(json["fallback"]->stringValue()->starts_with(
      "하드웨어 대신 소프트웨어로 보내요: h264_vaapi을(를) 켜지 못했어요 ("))
      << *json["fallback"]->stringValue();
  // Streaming: the pointer area is the captured monitor now.
  EXPECT_TRUE(state_.streaming.load());
  EXPECT_EQ(state_.area(), (DesktopRect{0, 0, 1920, 1080}));
  EXPECT_TRUE(frames_->waitFor([](const Frame& f) { return f.kind == 1 && (f.flags & 1); }));

  queue_.push(command::Stop{});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (state_.streaming.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(state_.streaming.load());
}

TEST_F(StreamSessionTest, HardwareOnlyWithoutAWorkingEncoderReportsOnce) {
  run("hw");
  queue_.push(command::Start{});
  auto isError = [](const Frame& f) {
    return f.kind == 5 && f.text().find("\"t\":\"error\"") != std::string::npos;
  };
  ASSERT_TRUE(frames_->waitFor(isError));
  // The failed encoder is excluded: the next start (a second later) fails with
  // no encoder left, a new text reported once; later ones repeat it silently.
  // Attempts run one after another on the pipeline thread: once the fourth has
  // begun, the third (the first repeat) is over.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (source_->opened < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(source_->opened, 4) << "the start was not retried";
  std::size_t errors = 0;
  for (const Frame& f : frames_->frames()) {
    if (isError(f)) {
      ++errors;
      EXPECT_NE(f.text().find("하드웨어 부호화기를 켜지 못했어요: "), std::string::npos)
          << f.text();
    }
    EXPECT_NE(f.kind, 1) << "no video without an encoder";
  }
  EXPECT_EQ(errors, 2u);
}

// A screen that changes all the time is never sent faster than the announced frame
// rate, and each picture is read from the screen once. How close the rate comes to the
// announced one depends on the machine's load, so screen_bench measures it
// (HelperVsFfmpeg1080p30), not this test.
TEST_F(StreamSessionTest, AChangingScreenIsNeverSentFasterThanAnnouncedAndReadOncePerPicture) {
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    Display* display = XOpenDisplay(xvfb_.display().c_str());
    if (display == nullptr) return;
    GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
    XSetSubwindowMode(display, gc, IncludeInferiors);
    for (unsigned long i = 0; painting; ++i) {
      XSetForeground(display, gc, (i & 1) ? 0x336699 : 0x996633);
      XFillRectangle(display, DefaultRootWindow(display), gc, 0, 0, 1920, 1080);
      XSync(display, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
  });
  run("sw");
  command::Start start;
  start.request.fps = 30;
  queue_.push(start);
  // Three statistics messages: the first second warms up, the next two count.
  auto isStats = [](const Frame& f) {
    return f.kind == 5 && f.text().find("\"t\":\"stats\"") != std::string::npos;
  };
  bool three = frames_->waitForCount(isStats, 3, 20);
  painting = false;
  painter.join();
  ASSERT_TRUE(three);
  std::vector<std::uint64_t> times;
  std::size_t statsSeen = 0;
  double sent = 0, captured = 0;
  for (const Frame& f : frames_->frames()) {
    if (isStats(f)) {
      ++statsSeen;
      if (statsSeen >= 2 && statsSeen <= 3) {
        auto json = WireJSON::parse(f.text()).releaseValue();
        sent += *json["fps"]->numberValue();
        captured += *json["captureFps"]->numberValue();
      }
    }
    if (f.kind == 1 && statsSeen >= 1 && statsSeen < 3) times.push_back(f.value);
  }
  ASSERT_GE(times.size(), 10u);
  std::vector<std::uint64_t> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  std::uint64_t median = gaps[gaps.size() / 2];
  // 30 fps is 33.3 ms a picture.
  EXPECT_GE(median, 30'000u) << "faster than announced";
  EXPECT_LE(captured, sent * 1.1 + 1) << "pictures read " << captured << ", sent " << sent;
}

// An encoder that takes pictures and gives nothing (its output swallowed by the
// test switch) is caught by the watchdog after the stall time-out: the stats say
// "noOutput" meanwhile, and as it never gave output it is excluded at once.
TEST_F(StreamSessionTest, AnEncoderThatGivesNoOutputIsExcludedAfterTheStallTimeout) {
  run("sw", "X264");
  queue_.push(command::Start{});
  auto isStall = [](const Frame& f) {
    return f.kind == 5 && f.text().find("\"t\":\"error\"") != std::string::npos &&
           f.text().find("3초 동안 영상을 내지 않았어요. 다른 부호화기로 바꿔요") !=
               std::string::npos;
  };
  ASSERT_TRUE(frames_->waitFor(isStall, 20));
  bool noOutputStage = false;
  for (const Frame& f : frames_->frames()) {
    EXPECT_NE(f.kind, 1) << "video from a swallowing encoder";
    if (f.kind == 5 && f.text().find("\"stage\":\"noOutput\"") != std::string::npos) {
      noOutputStage = true;
    }
    if (isStall(f)) break;
  }
  EXPECT_TRUE(noOutputStage) << "no statistics said the output was awaited";
  std::size_t stalls = 0;
  for (const Frame& f : frames_->frames()) {
    if (isStall(f)) {
      ++stalls;
      EXPECT_NE(f.text().find("libx264이(가) 그림 "), std::string::npos) << f.text();
    }
  }
  EXPECT_EQ(stalls, 1u);
}

TEST(TestSwallowMatches, SelectsByNameHardwareOrAll) {
  struct Case {
    std::optional<std::string> value;
    std::string name;
    bool hardware;
    bool selected;
  } cases[] = {
      {std::nullopt, "libx264", false, false}, {"  ", "libx264", false, false},
      {"all", "libx264", false, true},         {"hw", "libx264", false, false},
      {"hw", "h264_vaapi", true, true},        {" VAAPI ", "h264_vaapi", true, true},
      {"nvenc", "h264_vaapi", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)") + " " + c.name);
    EXPECT_EQ(testSwallowMatches(c.value, c.name, c.hardware), c.selected);
  }
}

}  // namespace VARNEL_UNITY_ID
