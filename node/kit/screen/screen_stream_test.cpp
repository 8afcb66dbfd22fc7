/*
 * Plays both ends of one ScreenStream, the helper and the viewers' sockets, and compares the
 * command lines and frames that come out with exact expected lists. The fixture's launch function
 * records every helper it starts in `helpers`; a test then acts as that helper by calling its
 * stored callbacks, and as a viewer by passing text to `received`. Time is a manual clock shared
 * with a manual executor, and offloaded starts and stops run inline, so a restart or idle stop
 * that falls due has finished when `executor.advance` returns. Log lines are collected too, since
 * some outcomes are told apart only there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/manual_executor.h"
#include "node/kit/screen/screen_stream.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

// Stands for a running helper without a process. `lines` and `deliveries` grow together in `send`,
// so the same index in both describes one command. Nothing is ever dropped here: the tests check
// which delivery the stream asked for, not how a full queue treats it.
class FakeTransport final : public ScreenTransport {
 public:
  explicit FakeTransport(Callbacks callbacks) : callbacks(std::move(callbacks)) {}
  int pid() const override { return 4242; }
  void send(std::string line, Delivery delivery) override {
    lines.push_back(line);
    deliveries.push_back(delivery);
  }
  // Only notes the grace. It does not call onExit, so a test that wants an exit calls that
  // callback itself.
  void stop(double grace) override { stops.push_back(grace); }
  Callbacks callbacks;
  std::vector<std::string> lines;
  std::vector<Delivery> deliveries;
  std::vector<double> stops;
};

// A viewer's socket whose queue empties only when the test says so (a reader that stalls
// and reads again).
class FakeSocket final : public ScreenViewerSocket {
 public:
  // Texts and frames also go into the shared list `sent`, which is what shows their order relative
  // to each other. Bytes count as waiting only while `stalled` is set; otherwise the reader is
  // taken to have read them at once.
  void sendText(std::string_view text) override {
    texts.emplace_back(text);
    sent.push_back("text:" + std::string(text));
    if (stalled) queued += text.size();
  }
  void sendFrame(const ScreenFrame& frame) override {
    frames.push_back(frame);
    // A key frame is noted as "key", anything else by its kind: a video delta becomes "frame1", a
    // cursor position "frame4".
    sent.push_back(frame.isKey() ? "key" : "frame" + std::to_string(frame.kind()));
    if (stalled) queued += frame.bytes().size();
  }
  std::size_t queuedBytes() const override { return queued; }
  // The mark passed in is ignored: the callback runs when the test calls `drain`, whatever the
  // number of bytes waiting.
  void setDrain(std::size_t, std::function<void()> callback) override { onDrain = std::move(callback); }
  // The hook runs before the flags change and inside the caller's call, so a lock the caller held
  // around `finish` would still be held while the hook runs.
  void finish(double) override {
    if (onFinish) onFinish();
    finished = closedFlag = true;
  }
  void close() override { closedFlag = true; }
  void close(std::uint16_t, std::string_view) override { closedFlag = true; }
  bool isClosed() const override { return closedFlag; }
  // The reader takes everything.
  void drain() {
    // Emptied before the callback, because the callback may send more at once and must find room
    // in the queue.
    queued = 0;
    if (onDrain) onDrain();
  }
  std::vector<std::string> texts;
  std::vector<ScreenFrame> frames;
  std::vector<std::string> sent;
  std::size_t queued = 0;
  bool stalled = false;
  bool finished = false;
  bool closedFlag = false;
  std::function<void()> onDrain;
  std::function<void()> onFinish;
};

// The launch, locate and log functions capture the fixture and use its fields. `stream` is
// therefore declared last, so that it is destroyed before the fields those functions reach.
class ScreenStreamTest : public ::testing::Test {
 protected:
  ScreenStreamTest() : executor(clock) {
    // The default timing applies: 30 s idle timeout, 1 s before a restart and 0.3 s between key
    // frame requests. The durations in the tests are chosen around these three values.
    stream = ScreenStream::create(ScreenStream::Services{
        .locate = [this]() -> std::optional<std::string> {
          if (!helperFound) return std::nullopt;
          return std::string("/bin/varnel-screen");
        },
        .launch = [this](const std::string&, ScreenTransport::Callbacks callbacks)
            -> base::Result<std::shared_ptr<ScreenTransport>> {
          if (launchFails) return base::Error::fromErrno("execve", ENOENT);
          // Runs before the helper is recorded and before the launch returns, which lets a test
          // make things happen while the stream is still waiting for its start.
          if (duringLaunch) duringLaunch(callbacks);
          helpers.push_back(std::make_shared<FakeTransport>(std::move(callbacks)));
          return std::shared_ptr<ScreenTransport>(helpers.back());
        },
        .timers = executor,
        .offload = [](std::function<void()> work) { work(); },
        .log = {.sink = [this](platform::LogLevel, const std::string& line) { logs.push_back(line); }},
        .timing = {}});
  }
  // Ends the stream while the clock, the executor and the log are still alive. A test may have
  // shut it down already, so a second `shutdown` has to be harmless.
  ~ScreenStreamTest() override { stream->shutdown(); }

  struct Viewer {
    std::shared_ptr<FakeSocket> socket;
    std::shared_ptr<ScreenViewer> viewer;
  };
  Viewer open() {
    auto socket = std::make_shared<FakeSocket>();
    return {socket, stream->open(socket, "test")};
  }
  // The newest helper, which may already have exited or been stopped. At least one must have been
  // started, since `back` on an empty vector is undefined.
  FakeTransport& helper() { return *helpers.back(); }
  void emit(const ScreenFrame& frame) { helper().callbacks.onFrame(frame); }
  bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }

  base::ManualClock clock;
  base::ManualExecutor executor;
  bool helperFound = true;
  bool launchFails = false;
  std::function<void(const ScreenTransport::Callbacks&)> duringLaunch;
  std::vector<std::shared_ptr<FakeTransport>> helpers;
  std::vector<std::string> logs;
  std::shared_ptr<ScreenStream> stream;
};

ScreenFrame key() { return ScreenFrame::make(1, 1, 0, "KEY"); }
ScreenFrame delta() { return ScreenFrame::make(1, 0, 0, "delta"); }

TEST_F(ScreenStreamTest, ASecondViewerGetsTheLastFramesFirstAndAThrottledKeyFrame) {
  auto a = open();
  ASSERT_EQ(helpers.size(), 1u);
  // The unknown key "junk" is left out, and the helper's line has its keys in alphabetical order,
  // which is why "fps" comes before "t" in the expected text.
  stream->received(a.viewer, R"({"t":"start","fps":30,"junk":1})");
  EXPECT_EQ(helper().lines, (std::vector<std::string>{R"({"fps":30,"t":"start"})"}));
  emit(ScreenFrame::make(3, 0, 0, R"({"width":1})"));
  emit(ScreenFrame::make(2, 0, 0, "shape"));
  emit(ScreenFrame::make(4, 1, 0, "12345678"));
  emit(ScreenFrame::make(5, 0, 0, R"({"state":"ok","t":"status"})"));
  emit(key());
  // The same start while streaming only asks for a key frame; a changed one restarts.
  stream->received(a.viewer, R"({"t":"start","fps":30})");
  // Sent at once although the start went out at the same instant, so a start does not begin the
  // 0.3 s interval; this request does.
  EXPECT_EQ(helper().lines.back(), R"({"t":"keyframe"})");
  clock.advance(100ms);
  auto b = open();
  EXPECT_EQ(helpers.size(), 1u);  // one helper for every viewer
  // The newcomer gets the remembered info, shape, position and status, but no video: a picture has
  // to begin with a new key frame.
  EXPECT_EQ(b.socket->sent, (std::vector<std::string>{"frame3", "frame2", "frame4",
                                                       R"(text:{"state":"ok","t":"status"})"}));
  // The request for b's picture waits out the 0.3 s since the last one; more requests
  // meanwhile add nothing.
  EXPECT_EQ(std::count(helper().lines.begin(), helper().lines.end(), R"({"t":"keyframe"})"), 1);
  stream->received(b.viewer, R"({"t":"keyframe"})");
  // The last request was at 0 ms and b came at 100 ms, so 199 ms more makes 299 ms, just short of
  // the interval. The next millisecond reaches 300 ms and releases the one deferred request.
  executor.advance(199ms);
  EXPECT_EQ(std::count(helper().lines.begin(), helper().lines.end(), R"({"t":"keyframe"})"), 1);
  executor.advance(1ms);
  EXPECT_EQ(std::count(helper().lines.begin(), helper().lines.end(), R"({"t":"keyframe"})"), 2);
  emit(key());
  EXPECT_EQ(b.socket->sent.back(), "key");
  stream->received(a.viewer, R"({"t":"start","fps":60})");
  EXPECT_EQ(helper().lines.back(), R"({"fps":60,"t":"start"})");
}

TEST_F(ScreenStreamTest, InputGoesToTheHelperAndLetGoIsNeverDroppable) {
  auto a = open();
  stream->received(a.viewer, R"({"t":"kbd","code":"KeyA","down":true})");
  stream->received(a.viewer, R"({"t":"kbd","code":"KeyA","down":false})");
  stream->received(a.viewer, R"({"t":"button","button":0,"down":false})");
  stream->received(a.viewer, R"({"t":"releaseAll"})");
  stream->received(a.viewer, R"({"t":"bogus"})");
  stream->received(a.viewer, R"(not json)");
  // 65537 characters is one more than kMaxInputText, so this line is dropped. The clipboard text
  // after it has 1048576 characters and passes, because a clipboard message is held only to the
  // larger kMaxViewerText.
  stream->received(a.viewer, R"({"t":"text","text":")" + std::string(65537, 'x') + "\"}");
  stream->received(a.viewer, R"({"t":"clipboard","text":")" + std::string(1 << 20, 'c') + "\"}");
  using D = ScreenTransport::Delivery;
  // Eight messages give five lines: the unknown kind, the text that is not JSON and the oversized
  // text leave no trace. Of the five, only the key press and the clipboard may be dropped; each
  // message that lets something go is marked Always.
  ASSERT_EQ(helper().lines.size(), 5u);
  EXPECT_EQ(helper().lines[0], R"({"code":"KeyA","down":true,"t":"kbd"})");
  EXPECT_EQ(helper().deliveries,
            (std::vector<D>{D::Droppable, D::Always, D::Always, D::Always, D::Droppable}));
  EXPECT_EQ(helper().lines[4], R"({"t":"clipboard","text":")" + std::string(1 << 20, 'c') + "\"}");
  // A ping is answered by the node itself.
  clock.advance(1s);
  stream->received(a.viewer, R"({"t":"ping","c":7})");
  stream->received(a.viewer, R"({"t":"ping"})");
  // Reading the clock after the pings gives the same value the replies carry, since the manual
  // clock stands still in between. A ping without "c" is answered with null rather than ignored.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock.wallNow().time_since_epoch());
  EXPECT_EQ(a.socket->texts.at(0), R"({"c":7,"h":)" + std::to_string(micros.count()) + R"(,"t":"pong"})");
  EXPECT_EQ(a.socket->texts.at(1), R"({"c":null,"h":)" + std::to_string(micros.count()) + R"(,"t":"pong"})");
  EXPECT_EQ(helper().lines.size(), 5u);
}

// What the node believes of the stream follows these lines: a full queue never drops them.
TEST_F(ScreenStreamTest, StartStopAndKeyFrameRequestsAreNeverDroppable) {
  auto a = open();
  stream->received(a.viewer, R"({"t":"start","fps":30})");
  emit(key());
  // Moves past the 0.3 s interval, so that the key frame request goes out immediately and takes
  // its place between the two starts.
  clock.advance(1s);
  stream->received(a.viewer, R"({"t":"keyframe"})");
  stream->received(a.viewer, R"({"t":"start","fps":60})");
  // The last viewer's leaving sends two lines, and their order matters: held keys are let go
  // first, then the stream is stopped.
  stream->closed(a.viewer, "test");
  using D = ScreenTransport::Delivery;
  EXPECT_EQ(helper().lines, (std::vector<std::string>{R"({"fps":30,"t":"start"})", R"({"t":"keyframe"})",
                                                      R"({"fps":60,"t":"start"})", R"({"t":"releaseAll"})",
                                                      R"({"t":"stop"})"}));
  EXPECT_EQ(helper().deliveries, (std::vector<D>{D::Control, D::Control, D::Control, D::Always, D::Control}));
}

// A socket that closed before the viewer was registered: what it sent meanwhile (replayed
// after open) never reaches the helper after its keys were let go.
TEST_F(ScreenStreamTest, WhatAViewerThatAlreadyLeftSentIsDropped) {
  // This viewer keeps the helper streaming throughout. Without it the departure below would count
  // as the last one, and a "stop" would follow the "releaseAll" expected as the last line.
  auto staying = open();
  stream->received(staying.viewer, R"({"t":"start"})");
  auto socket = std::make_shared<FakeSocket>();
  socket->closedFlag = true;
  auto gone = stream->open(socket, "test");
  const std::vector<std::string> before = helper().lines;
  EXPECT_EQ(before.back(), R"({"t":"releaseAll"})");
  for (const std::string text : {R"({"t":"kbd","code":"KeyA","down":true})", R"({"t":"start","fps":60})",
                                 R"({"t":"keyframe"})"}) {
    SCOPED_TRACE(text);
    // Each message comes a full second after the previous one, so a missing key frame request
    // cannot be put down to the 0.3 s throttle.
    clock.advance(1s);
    stream->received(gone, text);
    EXPECT_EQ(helper().lines, before);
  }
}

TEST_F(ScreenStreamTest, TheLastViewerLeavingStopsTheHelperOnlyAfterTheIdleTimeout) {
  auto a = open();
  stream->received(a.viewer, R"({"t":"start"})");
  stream->closed(a.viewer, "test");
  EXPECT_EQ(std::vector<std::string>(helper().lines.end() - 2, helper().lines.end()),
            (std::vector<std::string>{R"({"t":"releaseAll"})", R"({"t":"stop"})"}));
  executor.advance(20s);
  auto b = open();  // within 30 s: the same helper
  EXPECT_EQ(helpers.size(), 1u);
  stream->closed(b.viewer, "test");
  // By now 49 s have passed since a left, so the first idle timer's 30 s are long over. The helper
  // still runs because b's visit made that timer void; only the count begun when b left may stop
  // it.
  executor.advance(29s);
  EXPECT_TRUE(stream->helperRunning());
  executor.advance(1s);
  EXPECT_FALSE(stream->helperRunning());
  EXPECT_EQ(helper().stops, (std::vector<double>{2.0}));
  EXPECT_TRUE(logged("영상 원격 화면을 보는 곳이 없어 화면 도우미를 끝냈어요"));
  // A helper prepared for a viewer that never came goes the same way.
  ASSERT_TRUE(stream->prepare());
  EXPECT_EQ(helpers.size(), 2u);
  executor.advance(30s);
  EXPECT_FALSE(stream->helperRunning());
}

TEST_F(ScreenStreamTest, ACrashingHelperIsRestartedTwiceWithinAMinuteThenGivenUp) {
  auto a = open();
  stream->received(a.viewer, R"({"t":"start","kbps":500})");
  for (int crash = 1; crash <= 2; ++crash) {
    SCOPED_TRACE(crash);
    // With the waits below, the exits fall at 0, 11 and 22 s. All three lie within 60 s, so the
    // third one gives up instead of scheduling another restart.
    helper().callbacks.onExit(139);
    EXPECT_TRUE(logged("화면 도우미가 끝났어요 (종료 코드 139)"));
    EXPECT_EQ(a.socket->texts.back(), R"({"message":"화면 도우미가 멈췄어요. 다시 띄우는 중이에요","t":"error"})");
    executor.advance(1s);
    ASSERT_EQ(helpers.size(), static_cast<std::size_t>(crash + 1));
    // The new helper is given the merged start configuration without the viewer sending it again,
    // and that is its only line.
    EXPECT_EQ(helper().lines, (std::vector<std::string>{R"({"kbps":500,"t":"start"})"}));
    executor.advance(10s);
  }
  helper().callbacks.onExit(1);
  EXPECT_EQ(a.socket->texts.back(), R"({"message":"화면 도우미가 자꾸 멈춰요. 잠시 뒤 다시 열어 주세요","t":"error"})");
  EXPECT_TRUE(a.socket->finished);
  EXPECT_EQ(stream->viewerCount(), 0u);
  // Well beyond the 1 s restart delay: the count stays at three helpers, the first and its two
  // replacements. The `open` below does start a fourth, so giving up ends that round and not the
  // stream.
  executor.advance(5s);
  EXPECT_EQ(helpers.size(), 3u);
  // Frames and exits of a helper that is no longer current change nothing.
  auto b = open();
  ASSERT_EQ(helpers.size(), 4u);
  // Callbacks of a replaced helper can still arrive late. The info frame must not reach b or be
  // remembered, and the exit must not be taken for the current helper's.
  helpers[1]->callbacks.onFrame(ScreenFrame::make(3, 0, 0, "{}"));
  helpers[1]->callbacks.onExit(1);
  EXPECT_TRUE(stream->helperRunning());
  EXPECT_TRUE(b.socket->sent.empty());
}

TEST_F(ScreenStreamTest, AViewerThatCannotBeServedIsToldAndFinished) {
  helperFound = false;
  auto a = open();
  EXPECT_EQ(a.socket->texts, (std::vector<std::string>{R"({"message":"화면 도우미를 띄우지 못했어요","t":"error"})"}));
  EXPECT_TRUE(a.socket->finished);
  EXPECT_TRUE(logged("화면 도우미(varnel-screen)를 찾지 못했어요"));
  helperFound = true;
  launchFails = true;
  EXPECT_FALSE(stream->prepare());
  // The second condition accepts any reason after the prefix, because the system's error text can
  // differ between machines.
  EXPECT_TRUE(logged("화면 도우미를 띄우지 못했어요: execve: No such file or directory") ||
              std::any_of(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.starts_with("화면 도우미를 띄우지 못했어요: "); }));
  // A restart that fails finishes the viewers.
  launchFails = false;
  auto b = open();
  helper().callbacks.onExit(1);
  // Set after the exit and before the restart falls due, so the restart itself fails. b was first
  // told of a restart, and its last text is now the failure.
  launchFails = true;
  executor.advance(1s);
  EXPECT_TRUE(b.socket->finished);
  EXPECT_EQ(b.socket->texts.back(), R"({"message":"화면 도우미를 띄우지 못했어요","t":"error"})");
  // After shutdown nothing opens.
  stream->shutdown();
  // Launching would work again, so the refusal below can only come from the shutdown.
  launchFails = false;
  EXPECT_FALSE(stream->prepare());
}

// A slow viewer: its socket stops taking bytes. Its deltas are dropped (the other viewer
// gets every frame), its memory stays bounded, and once it reads again it resumes at a
// key frame asked for on its behalf.
TEST_F(ScreenStreamTest, ASlowViewerDropsDeltasAndResumesAtAKeyFrame) {
  auto slow = open();
  auto fast = open();
  stream->received(fast.viewer, R"({"t":"start"})");
  emit(key());
  slow.socket->stalled = true;
  // One byte over the mark, so nothing more is pumped to this socket and whatever follows has to
  // stay in the viewer's outbox.
  slow.socket->queued = ScreenViewer::kSocketMark + 1;  // its socket is full
  for (int i = 0; i < 300; ++i) {
    emit(delta());
    // A newer cursor position replaces the queued one, so 300 of them take up a single outbox
    // entry and cannot fill the queue.
    emit(ScreenFrame::make(4, 1, 0, "12345678"));
    clock.advance(33ms);
  }
  // The fast viewer got everything; the slow one holds at most three frames of video.
  EXPECT_EQ(std::count(fast.socket->sent.begin(), fast.socket->sent.end(), "frame1"), 300);
  EXPECT_LE(slow.socket->frames.size(), 2u);
  EXPECT_EQ(stream->viewerCount(), 2u);
  const auto keyRequests = [&] {
    return std::count(helper().lines.begin(), helper().lines.end(), R"({"t":"keyframe"})");
  };
  // Counted just before the drain, so that the comparison covers only what the resuming viewer
  // causes.
  const auto before = keyRequests();
  // It reads again: the three stale frames go out, the last one asks for a key frame.
  slow.socket->stalled = false;
  slow.socket->drain();
  // A request that had to wait for the 0.3 s interval is sent within this time, and exactly one is
  // expected.
  executor.advance(300ms);
  EXPECT_EQ(keyRequests(), before + 1);
  emit(delta());  // still waiting: dropped
  emit(key());
  EXPECT_EQ(slow.socket->sent.back(), "key");
  emit(delta());
  EXPECT_EQ(slow.socket->sent.back(), "frame1");
}

TEST_F(ScreenStreamTest, AViewerWhoseQueueFillsIsClosedAlone) {
  auto slow = open();
  auto fast = open();
  slow.socket->stalled = true;
  slow.socket->queued = ScreenViewer::kSocketMark + 1;
  // Status messages are queued as texts, which never replace each other. The outbox holds 64
  // entries, so the 65th finds it full and the viewer is closed, while the other one receives all
  // 65.
  for (int i = 0; i < 65; ++i) emit(ScreenFrame::make(5, 0, 0, R"({"t":"stats"})"));
  EXPECT_TRUE(slow.socket->closedFlag);
  EXPECT_FALSE(fast.socket->closedFlag);
  EXPECT_TRUE(logged("영상 원격 화면 하나가 너무 밀려 닫았어요"));
  EXPECT_EQ(fast.socket->texts.size(), 65u);
}

// Starting a helper (clone and exec, a file lookup) and ending a viewer's socket happen with
// no lock of the stream or the viewer held: another thread's call on them goes through
// meanwhile, and a helper that exits before its start returns is a failed start.
TEST_F(ScreenStreamTest, NoLockIsHeldWhileAHelperStartsOrASocketIsFinished) {
  std::future<void> exiting;
  bool exitWentThrough = false;
  duringLaunch = [&](const ScreenTransport::Callbacks& callbacks) {
    // `onExit` is copied into the task because `callbacks` is only a reference that lasts for the
    // launch. If the stream held its lock here, the wait would time out after 5 s and leave the
    // flag false, so the test would fail instead of hanging.
    exiting = std::async(std::launch::async, [onExit = callbacks.onExit] { onExit(1); });
    exitWentThrough = exiting.wait_for(5s) == std::future_status::ready;
  };
  EXPECT_FALSE(stream->prepare());
  // Joins the other thread before the checks, also when the wait inside the launch timed out.
  exiting.wait();
  EXPECT_TRUE(exitWentThrough);
  EXPECT_FALSE(stream->helperRunning());
  EXPECT_TRUE(logged("화면 도우미가 끝났어요 (종료 코드 1)"));

  std::future<std::size_t> counting;
  bool countWentThrough = false;
  duringLaunch = [&](const ScreenTransport::Callbacks&) {
    // `viewerCount` takes the stream's lock, so it returns during the launch only if `open` let go
    // of that lock.
    counting = std::async(std::launch::async, [this] { return stream->viewerCount(); });
    countWentThrough = counting.wait_for(5s) == std::future_status::ready;
  };
  auto a = open();
  counting.wait();
  EXPECT_TRUE(countWentThrough);
  EXPECT_TRUE(stream->helperRunning());
  EXPECT_EQ(stream->viewerCount(), 1u);

  std::future<bool> asking;
  bool askWentThrough = false;
  a.socket->onFinish = [&] {
    // Asked from another thread on purpose: a call on the finishing thread would not show whether
    // the viewer's lock is free for others.
    asking = std::async(std::launch::async, [viewer = a.viewer] { return viewer->isOpen(); });
    askWentThrough = asking.wait_for(5s) == std::future_status::ready;
  };
  a.viewer->finish();
  asking.wait();
  EXPECT_TRUE(askWentThrough);
  EXPECT_TRUE(a.socket->finished);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
