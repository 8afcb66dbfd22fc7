#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "node/kit/screen/screen_helper_process.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

// Helpers played by small shell scripts.
class ScreenHelperProcessTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    const auto path = folder.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::shared_ptr<ScreenHelperProcess> launch(const std::string& path) {
    auto launched = ScreenHelperProcess::launch(
        *spawner, path, {{"PATH", "/usr/bin:/bin"}},
        {.onFrame =
             [this](ScreenFrame frame) {
               std::lock_guard guard(mutex);
               frames.push_back(std::move(frame));
             },
         .onExit =
             [this](int code) {
               std::lock_guard guard(mutex);
               exits.push_back(code);
             }},
        {.sink = [this](platform::LogLevel, const std::string& line) {
          std::lock_guard guard(mutex);
          logs.push_back(line);
        }});
    EXPECT_TRUE(launched.isOk());
    return launched.isOk() ? launched.value() : nullptr;
  }
  std::vector<int> exitCodes() {
    std::lock_guard guard(mutex);
    return exits;
  }
  std::vector<std::string> logLines() {
    std::lock_guard guard(mutex);
    return logs;
  }

  test_support::TempFolder folder;
  std::unique_ptr<platform::ProcessSpawner> spawner = platform::ProcessSpawner::create().releaseValue();
  std::mutex mutex;
  std::vector<ScreenFrame> frames;
  std::vector<int> exits;
  std::vector<std::string> logs;
};

TEST_F(ScreenHelperProcessTest, LinesGoInFramesComeOutAndStopEndsItByItsInput) {
  // Echoes each command line back as the payload of a kind-5 frame of that length.
  auto helper = launch(script("echo", R"(printf ' spaced \r\n\n' >&2
while IFS= read -r line; do
  n=$(printf %s "$line" | wc -c)
  printf "\005\000\000\000\000\000\000\000\000\000\\$(printf %03o "$n")\000\000\000%s" "$line"
done)"));
  ASSERT_TRUE(helper);
  EXPECT_GT(helper->pid(), 0);
  helper->send(R"({"t":"ping"})");
  helper->send(R"({"t":"keyframe"})");
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard guard(mutex);
    return frames.size() == 2;
  }));
  EXPECT_EQ(frames[0].payload(), R"({"t":"ping"})");
  EXPECT_EQ(frames[1].kind(), 5);
  helper->stop(10);
  ASSERT_TRUE(test_support::eventually([&] { return exitCodes().size() == 1; }));
  EXPECT_EQ(exitCodes()[0], 0);  // it left by itself once its input ended
  ASSERT_TRUE(test_support::eventually([&] { return !logLines().empty(); }));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"varnel-screen: spaced"}));
  helper->send("dropped");  // after stop: nothing queued
  EXPECT_EQ(helper->queuedLines(), 0u);
}

TEST_F(ScreenHelperProcessTest, AFrameOverTheBoundEndsTheHelper) {
  auto helper = launch(script("big", R"(printf '\001\000\000\000\000\000\000\000\000\000\001\000\000\001'
exec sleep 60)"));
  ASSERT_TRUE(helper);
  ASSERT_TRUE(test_support::eventually([&] { return exitCodes().size() == 1; }));
  EXPECT_EQ(exitCodes()[0], 128 + SIGKILL);
  EXPECT_EQ(logLines().at(0), "화면 도우미가 알 수 없는 것을 보냈어요 (tooLarge(16777217)). 끝낼게요");
}

TEST_F(ScreenHelperProcessTest, AHelperThatClosesItsOutputButLivesIsKilled) {
  auto helper = launch(script("mute", "exec sleep 60 >&-"));
  ASSERT_TRUE(helper);
  ASSERT_TRUE(test_support::eventually([&] { return exitCodes().size() == 1; }));
  EXPECT_EQ(exitCodes()[0], 128 + SIGKILL);
}

TEST_F(ScreenHelperProcessTest, AFullQueueDropsLinesButNeverALetGo) {
  // Never reads: the first big write blocks the writer, the rest waits in the queue.
  auto helper = launch(script("deaf", "exec sleep 60"));
  ASSERT_TRUE(helper);
  helper->send(std::string(1 << 20, 'x'));
  ASSERT_TRUE(test_support::eventually([&] { return helper->queuedLines() == 0; }));
  for (std::size_t i = 0; i < ScreenHelperProcess::kMaxLines + 10; ++i) helper->send(R"({"t":"move"})");
  EXPECT_EQ(helper->queuedLines(), ScreenHelperProcess::kMaxLines);
  helper->send(R"({"code":"KeyA","down":false,"t":"kbd"})", ScreenTransport::Delivery::Always);
  EXPECT_EQ(helper->queuedLines(), ScreenHelperProcess::kMaxLines);
  // Stop with no grace kills it at once.
  helper->stop(0);
  ASSERT_TRUE(test_support::eventually([&] { return exitCodes().size() == 1; }));
  EXPECT_EQ(exitCodes()[0], 128 + SIGKILL);
}

TEST_F(ScreenHelperProcessTest, TheQueueIsBoundedInBytesTooAndNeverDropsAControlLine) {
  auto helper = launch(script("deaf", "exec sleep 60"));
  ASSERT_TRUE(helper);
  helper->send(std::string(1 << 20, 'x'));
  ASSERT_TRUE(test_support::eventually([&] { return helper->queuedLines() == 0; }));
  // Clipboard lines of a MiB each: the queue holds what fits in its bytes.
  const std::string clipboard(1 << 20, 'c');
  for (int i = 0; i < 20; ++i) helper->send(clipboard);
  EXPECT_EQ(helper->queuedLines(), ScreenHelperProcess::kMaxBytes / clipboard.size());
  // Full: a control line still goes in, the oldest droppable line giving way.
  const std::size_t full = helper->queuedLines();
  helper->send(R"({"t":"stop"})", ScreenTransport::Delivery::Control);
  EXPECT_EQ(helper->queuedLines(), full);
  helper->send(clipboard);
  EXPECT_EQ(helper->queuedLines(), full);
  helper->stop(0);
  ASSERT_TRUE(test_support::eventually([&] { return exitCodes().size() == 1; }));
}

// A viewer that keeps changing its start parameters while the helper reads nothing: each
// change is a control line, never dropped, yet the queue stays within its bound. A "start"
// carries every parameter set so far and a "stop" ends whatever ran, so over the bound the
// latest one stands for the control lines waiting before it; the helper then gets the lines
// in the order sent and ends in the state the last one asks.
TEST_F(ScreenHelperProcessTest, ControlLinesFromAViewerStayWithinTheBound) {
  // Reads nothing until told, then takes every line into a file.
  const auto received = folder.path() / "received";
  auto helper = launch(script("late", "while [ ! -e \"$(dirname \"$0\")/release\" ]; do sleep 0.02; done\n"
                                      "exec cat > \"$(dirname \"$0\")/received\""));
  ASSERT_TRUE(helper);
  helper->send(std::string(1 << 20, 'x'));
  ASSERT_TRUE(test_support::eventually([&] { return helper->queuedLines() == 0; }));
  using D = ScreenTransport::Delivery;
  std::vector<std::string> sent;
  std::size_t most = 0;
  for (std::size_t i = 0; i < 3 * ScreenHelperProcess::kMaxLines; ++i) {
    std::string line;
    if (i % 3 == 2) {
      line = R"({"t":"keyframe"})";
    } else if (i % 100 == 99) {
      line = R"({"t":"stop"})";
    } else {
      line = R"({"fps":)" + std::to_string(5 + i % 100) + R"(,"t":"start"})";
    }
    helper->send(line, D::Control);
    sent.push_back(line);
    most = std::max(most, helper->queuedLines());
  }
  const std::string last = R"({"fps":7,"t":"start"})";
  helper->send(last, D::Control);
  sent.push_back(last);
  EXPECT_LE(most, ScreenHelperProcess::kMaxLines);
  std::ofstream(folder.path() / "release") << "";
  ASSERT_TRUE(test_support::eventually([&] { return helper->queuedLines() == 0; }));
  helper->stop(10);
  ASSERT_TRUE(test_support::eventually([&] { return exitCodes().size() == 1; }));
  std::ifstream in(received);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), std::string(1 << 20, 'x'));
  EXPECT_EQ(got.back(), last);
  // In the order sent: every line got is one sent after the one before it.
  auto at = sent.begin();
  for (std::size_t i = 1; i < got.size(); ++i) {
    at = std::find(at, sent.end(), got[i]);
    ASSERT_NE(at, sent.end()) << "line " << i << " out of order: " << got[i];
    ++at;
  }
}

TEST_F(ScreenHelperProcessTest, LocateTakesTheFirstExecutableCandidate) {
  const std::string beside = script(ScreenHelper::kProgramName, "exit 0");
  const std::string other = script("other", "exit 0");
  const std::filesystem::path node = folder.path() / "varnel-node";
  EXPECT_EQ(ScreenHelper::locate(std::nullopt, {}, node), beside);
  EXPECT_EQ(ScreenHelper::locate("/nonexistent", {{"VARNEL_SCREEN_PATH", other}}, node), other);
  EXPECT_EQ(ScreenHelper::locate(other, {{"VARNEL_SCREEN_PATH", beside}}, std::nullopt), other);
  EXPECT_EQ(ScreenHelper::locate("", {{"VARNEL_SCREEN_PATH", ""}}, std::nullopt), std::nullopt);
  ::chmod(other.c_str(), 0644);
  EXPECT_EQ(ScreenHelper::locate(other, {}, std::nullopt), std::nullopt);
  // A program that cannot be started leaves nothing running.
  auto launched = ScreenHelperProcess::launch(*spawner, (folder.path() / "missing").string(), {}, {}, {});
  EXPECT_TRUE(launched.isError());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
