/*
 * LagWatch is driven by hand on a manual clock, with its warnings read back from a pipe, so
 * durations are exact and no test sleeps. The last test runs the real probe thread against a real
 * serial executor, still on the manual clock, and moves time only once that thread is waiting.
 */
#include "platform/instance/lag_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

// Standard error of the log: a pipe made before the log that writes to it.
struct LogPipe {
  // Non-blocking, so that logged() stops when the pipe is empty instead of waiting for more; the
  // read then returns -1.
  LogPipe() { (void)::pipe2(fds, O_CLOEXEC | O_NONBLOCK); }
  ~LogPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

class LagWatchTest : public ::testing::Test {
 protected:
  // The messages logged since the last call, without their time stamps.
  std::vector<std::string> logged() {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipe_.fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // The 21 skipped bytes are a 20-character time stamp and the space after it.
      lines.push_back(text.substr(start + 21, end - start - 21));  // after "<time> "
      start = end + 1;
    }
    return lines;
  }
  // A job that took `length` on the manual clock.
  void job(const std::string& label, base::Clock::Duration length) {
    const auto began = clock.steadyNow();
    clock.advance(length);
    watch.noteWork([&] { return label; }, began);
  }
  // Members are built in this order and the later ones depend on the earlier: the log needs the
  // clock and the pipe's write end, the watch needs the log and the clock.
  base::ManualClock clock;
  LogPipe pipe_;
  NodeLog log{clock, pipe_.fds[1]};
  LagWatch watch{log, clock};
};

TEST_F(LagWatchTest, ShortJobsAreNotNotedAndEqualOnesDoNotReplace) {
  bool evaluated = false;
  const auto began = clock.steadyNow();
  // One millisecond under the limit for noting a job, so the label must not even be evaluated.
  clock.advance(19ms);
  watch.noteWork([&] { evaluated = true; return std::string("short"); }, began);
  EXPECT_FALSE(evaluated);
  EXPECT_FALSE(watch.slowest().has_value());
  job("first", 20ms);
  job("equal", 20ms);
  ASSERT_TRUE(watch.slowest().has_value());
  EXPECT_EQ(watch.slowest()->first, "first");
  // 500 ms replaces the held 20 ms, then 100 ms does not replace 500 ms. All stay under one
  // second, so nothing is logged.
  job("longer", 500ms);
  job("shorter", 100ms);
  EXPECT_EQ(watch.slowest()->first, "longer");
  EXPECT_TRUE(logged().empty());
}

TEST_F(LagWatchTest, AJobOfOneSecondIsLoggedOneOf099IsNot) {
  job("1초마다 확인", 990ms);
  EXPECT_TRUE(logged().empty());
  job("1초마다 확인", 1000ms);
  EXPECT_EQ(logged(), std::vector<std::string>{"WARN 노드가 한 가지 일에 1.00초 걸렸어요: 1초마다 확인"});
}

TEST_F(LagWatchTest, LateProbesNameTheSlowestJobOrSayUnknown) {
  // No job has been noted yet, so this probe, exactly 1 s late, has to report an unknown cause.
  auto sent = clock.steadyNow();
  clock.advance(1s);
  watch.lagProbed(sent);
  job("1초마다 확인", 1200ms);
  job("화면 hello", 300ms);
  // Dating the probe back by 1500 ms makes it late without moving the clock. The 1.2 s job has
  // already warned by itself and is named again here, since the 300 ms one did not replace it.
  sent = clock.steadyNow() - 1500ms;
  watch.lagProbed(sent);
  sent = clock.steadyNow();
  clock.advance(10ms);
  watch.lagProbed(sent);  // on time: nothing logged, slowest cleared anyway
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "WARN 노드가 1.00초 늦게 답했어요. 그동안 가장 오래 걸린 일: 알 수 없음 (짧은 일이 쌓였어요)",
                          "WARN 노드가 한 가지 일에 1.20초 걸렸어요: 1초마다 확인",
                          "WARN 노드가 1.50초 늦게 답했어요. 그동안 가장 오래 걸린 일: 1초마다 확인 1.20초",
                      }));
  EXPECT_EQ(watch.probes(), 3);
  // The largest of the three lags, 1000, 1500 and 10 ms; unlike the slowest job, it is not cleared
  // by a probe.
  EXPECT_EQ(watch.worstLag(), 1500ms);
  EXPECT_FALSE(watch.slowest().has_value());
}

TEST(LagProbe, ProbesEveryHalfSecondOfTheClockAndStopsWithoutAnotherProbe) {
  base::ManualClock clock;
  NodeLog log(clock, -1);
  base::SerialExecutor node("node", clock);
  auto watch = std::make_shared<LagWatch>(log, clock);
  auto probe = LagProbe::start(node, clock, watch);
  ASSERT_NE(probe, nullptr);
  // Reads the counter on the node executor, where lagProbed changes it, so the test thread never
  // races with it.
  auto probes = [&] { return base::blocking(node, [&] { return watch->probes(); }); };
  EXPECT_EQ(probes(), 0);
  for (int expected = 1; expected <= 3; ++expected) {
    while (clock.waitingCount() == 0) std::this_thread::yield();  // the probe sleeps
    // Safe to advance only now that the thread waits: its wake time is already set, so 499 ms must
    // bring no probe and 1 ms more must bring one. Advancing sooner could move the clock before
    // the wake time is computed and delay the probe.
    clock.advance(499ms);
    EXPECT_EQ(probes(), expected - 1) << "probed early";
    clock.advance(1ms);
    while (probes() < expected) std::this_thread::yield();  // the probe thread answers
  }
  probe->stop();
  probe->waitStopped();
  // Ten intervals pass with the thread already ended, so the count has to stay at 3.
  clock.advance(5s);
  EXPECT_EQ(probes(), 3);
}

}  // namespace
}  // namespace varnel::platform
