/*
 * Runs NetChild against real processes, played by shell scripts that each test writes into a
 * temporary folder. A test launches a child, lets the reactor feed its events and then drains them
 * on the executor up to the end of the stream. Timers follow a manual clock, so a grace or timeout
 * passes only when a test advances it, while effects of real processes are polled for with
 * eventually(). Log lines arrive through a sink that shares a mutex with the test thread.
 */
#include "node/kit/net/net_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

// Helpers played by small shell scripts; the reactor and the executor share a manual clock.
class NetChildTest : public ::testing::Test {
 protected:
  void SetUp() override { executor.useBlockingPool(pool); }
  // A blocking() caller wakes while the executor still ends the root, which may drop the last
  // share of a child (its destructor posts to the reactor): the executor's turn ends first.
  void TearDown() override { base::blocking(executor, [] {}); }
  std::string script(const std::string& name, const std::string& body) {
    const auto path = folder.path() / name;
    // The stream is a temporary, so the file is closed at the end of this statement. Linux refuses
    // to exec a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  NetChild::Services services() {
    return {.spawner = *spawner,
            .reactor = *reactor,
            .log = {.sink = [this](platform::LogLevel, const std::string& line) {
              // The child logs from the reactor thread while the test reads the lines from its
              // own.
              std::lock_guard guard(mutex);
              logs.push_back(line);
            }}};
  }
  // Gives null when the start failed, so callers assert on the result before using it. The
  // environment holds only PATH, which the scripts need to find tools such as head and sleep.
  std::shared_ptr<NetChild> launch(const std::string& path, std::string input = "") {
    auto launched = NetChild::launch(services(), {.helper = path,
                                                  .environment = {"PATH=/usr/bin:/bin"},
                                                  .label = "join",
                                                  .input = std::move(input)});
    EXPECT_TRUE(launched.isOk());
    return launched.isOk() ? launched.value() : nullptr;
  }
  // Takes the child by value, so the coroutine keeps a share while it waits in next(). It reads on
  // to the end of the stream and not just to the first exit, so a second exit event would show up
  // as an extra entry.
  static base::Task<std::vector<NetChild::Event>> events(std::shared_ptr<NetChild> child) {
    std::vector<NetChild::Event> all;
    while (auto event = co_await child->next()) all.push_back(std::move(*event));
    co_return all;
  }
  // Every event up to and including the exit.
  std::vector<NetChild::Event> drain(const std::shared_ptr<NetChild>& child) {
    return base::blocking(executor, events(child));
  }
  std::vector<std::string> logLines() {
    std::lock_guard guard(mutex);
    return logs;
  }
  // Waits until the reactor has run what was posted before.
  void roundTrip() {
    std::atomic<bool> turned{false};
    reactor->post([&] { turned = true; });
    ASSERT_TRUE(test_support::eventually([&] { return turned.load(); }));
  }
  // Moves the shared clock on and lets the reactor run what fell due.
  void advance(base::Clock::Duration by) {
    clock.advance(by);
    reactor->wake();
  }

  test_support::TempFolder folder;
  // Declared ahead of the pool, executor and reactor, which are built on it and are therefore
  // destroyed before it.
  base::ManualClock clock;
  base::BlockingPool pool{clock};
  base::SerialExecutor executor{"net-child-test", clock};
  std::unique_ptr<platform::ProcessSpawner> spawner =
      platform::ProcessSpawner::create().releaseValue();
  std::unique_ptr<http::IoReactor> reactor = http::IoReactor::create(&clock).releaseValue();
  std::mutex mutex;
  std::vector<std::string> logs;
};

TEST_F(NetChildTest, LinesComeInOrderThenExactlyOneExit) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> lines;
    int code;
  };
  // In the first case "a" and the blank line end with a line feed, while "b" is handed out only
  // when the pipe ends. With the exit that makes four events.
  const std::vector<Case> cases = {
      {"blank-and-unfinished", "printf 'a\\n\\nb'; exit 3", {"a", "", "b"}, 3},
      {"carriage-return-kept", "printf 'x\\r\\n'", {"x\r"}, 0},
      {"nothing", "exit 7", {}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = launch(script(c.name, c.body));
    ASSERT_TRUE(child);
    const auto got = drain(child);
    ASSERT_EQ(got.size(), c.lines.size() + 1);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(got[i].kind, NetChild::Event::Kind::Line);
      EXPECT_EQ(got[i].line, c.lines[i]);
    }
    EXPECT_EQ(got.back().kind, NetChild::Event::Kind::Exit);
    EXPECT_EQ(got.back().code, c.code);
  }
}

TEST_F(NetChildTest, AnOverlongLineIsCutAtTheCapAndTheRestDropped) {
  // Of the 70000 bytes the first 65536 are kept and 4464 dropped up to the line feed. The line
  // spans several 16 KiB reads, so the cut must hold across them, and "short" must start clean.
  auto child = launch(script("long", "head -c 70000 /dev/zero | tr '\\0' y; printf '\\nshort\\n'"));
  ASSERT_TRUE(child);
  const auto got = drain(child);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].line, std::string(NetChild::kLineCap, 'y'));
  EXPECT_EQ(got[1].line, "short");
}

TEST_F(NetChildTest, TheInputArrivesOnStandardInputNotInArgvOrEnvironment) {
  const std::string secret(64, 'a');
  // The script prints its input, then its own environment and arguments from /proc, with the zero
  // bytes made spaces so that each is one line. The input needs its line feed for the shell's read
  // to succeed.
  auto child = launch(script("echo-input",
                             "read line; echo \"got $line\"; "
                             "tr '\\0' ' ' < /proc/$$/environ; echo; "
                             "tr '\\0' ' ' < /proc/$$/cmdline; echo"),
                      secret + "\n");
  ASSERT_TRUE(child);
  const auto got = drain(child);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].line, "got " + secret);
  EXPECT_EQ(got[1].line.find(secret), std::string::npos);
  EXPECT_EQ(got[2].line.find(secret), std::string::npos);
}

TEST_F(NetChildTest, AFullQueueStopsReadingThePipeUntilTheConsumerTakesLines) {
  // The helper notes in a file how many 1 KiB lines it wrote. Nobody reads: it gets at most
  // the queue's lines plus what the pipe holds (64 KiB) ahead, never to the end.
  const auto mark = (folder.path() / "written").string();
  // Each line is 1023 bytes and a line feed. The count is written to a second file and renamed
  // over the first, so the test never reads a half-written number.
  auto child = launch(script("chatty", "i=0; line=$(head -c 1023 /dev/zero | tr '\\0' z); "
                                       "while [ $i -lt 400 ]; do echo \"$line\"; i=$((i+1)); "
                                       "echo $i > " + mark + ".new; mv " + mark + ".new " +
                                           mark + "; done"));
  ASSERT_TRUE(child);
  // Gives 0 while the file does not exist yet.
  const auto written = [&] {
    std::ifstream in(mark);
    int n = 0;
    in >> n;
    return n;
  };
  ASSERT_TRUE(test_support::eventually([&] { return written() >= int(NetChild::kQueuedLines); }));
  // It stalls on a full pipe: the count stays put while the helper is blocked.
  ASSERT_TRUE(test_support::eventually([&] {
    const int before = written();
    std::this_thread::sleep_for(50ms);
    return written() == before;
  }));
  // The bound is 64 queued lines, 64 lines in the pipe and 16 from one 16 KiB read not yet cut:
  // 144 of the 400.
  EXPECT_LE(written(), int(NetChild::kQueuedLines) + 64 + 16);
  const auto got = drain(child);
  // All 400 lines and the exit arrive: taking lines resumes the reading, and the pause lost
  // nothing.
  EXPECT_EQ(got.size(), 401u);
  EXPECT_EQ(got.back().kind, NetChild::Event::Kind::Exit);
}

TEST_F(NetChildTest, StandardErrorIsLoggedWithTheLabelWithoutBlankOrMeshLibraryLines) {
  auto child = launch(script("stderr", "echo '   ' >&2; echo 'NEBULA: handshake' >&2; "
                                       "echo '  started  ' >&2"));
  ASSERT_TRUE(child);
  // finish() reads the rest of standard error before it pushes the exit event, so after the drain
  // the log is complete.
  drain(child);
  EXPECT_EQ(logLines(), std::vector<std::string>{"varnel-net join: started"});
}

TEST_F(NetChildTest, StopClosesInputAndAHelperThatLeavesOnItsOwnIsNeverKilled) {
  auto child = launch(script("parent-stdin", "cat > /dev/null; echo bye"));
  ASSERT_TRUE(child);
  // cat ends when its input closes. The clock is never advanced here, so the kill timer cannot
  // fall due and the exit must be the helper's own.
  base::blocking(executor, child->stop(5s));
  EXPECT_TRUE(child->stopping());
  // Events stay queued in the channel, so they can still be read after stop() has returned.
  const auto got = drain(child);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].line, "bye");
  EXPECT_EQ(got[1].code, 0);
}

// Holds a share of the child, because stop() uses the object until it returns.
base::Task<void> stopAndMark(std::shared_ptr<NetChild> child, std::atomic<bool>* done) {
  co_await child->stop(5s);
  *done = true;
}

// Running, that is: not gone and not a zombie waiting for its reap.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The state letter follows the program name in parentheses, as in "42 (sleep) S". The name may
  // itself contain a parenthesis, so the last one is searched for.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A child its last holder let go without a stop can be stopped by nobody: it is killed, not
// left running (a restart's old join dropped by a node that stopped meanwhile was).
TEST_F(NetChildTest, AChildLetGoWhileRunningIsKilled) {
  // Ignored signals stay ignored across exec, and the sleep does not read the input pipe. Neither
  // a closed input nor TERM or HUP ends it, which leaves SIGKILL.
  auto child = launch(script("let-go", "trap '' TERM HUP; exec sleep 600 < /dev/null"));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  ASSERT_TRUE(running(pid));
  child.reset();
  EXPECT_TRUE(test_support::eventually([&] { return !running(pid); }));
}

TEST_F(NetChildTest, StopKillsAHelperThatStaysOnlyAfterTheGrace) {
  auto child = launch(script("stubborn", "trap '' TERM HUP; exec sleep 600 < /dev/null"));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  std::atomic<bool> stopped{false};
  // Spawned rather than awaited, since the test thread has to move the clock while stop() waits.
  auto handle = base::spawn(executor, stopAndMark, child, &stopped);
  // Within the grace nothing is killed.
  ASSERT_TRUE(test_support::eventually([&] { return child->stopping(); }));
  roundTrip();
  advance(4900ms);
  roundTrip();
  // Signal 0 sends nothing and only tests that the process exists. At 4.9 s the 5 s grace is not
  // over.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_FALSE(stopped);
  ASSERT_TRUE(test_support::eventually([&] {
    // Small steps repeat until stop() returns, so timers set along the way get their turn as well.
    advance(200ms);
    return stopped.load();
  }));
  const auto got = drain(child);
  ASSERT_EQ(got.size(), 1u);
  // The sleep printed nothing, so the exit is the only event, with code 128 + 9 = 137.
  EXPECT_EQ(got[0].code, 128 + SIGKILL);
}

TEST_F(NetChildTest, RunOnceGivesTheCodeAndOutputOrFailsAtItsBounds) {
  struct Case {
    const char* name;
    const char* body;  // none: a program that does not exist
    std::optional<NetChild::RunFailure> failure;
    std::string output;
    int code;
  };
  // A nonzero exit code is still a successful run, and its output keeps the line feed because
  // collected output is not cut into lines. The second case passes the 1024-byte cap and then
  // sleeps, and with the clock standing still only the cap can end it.
  const std::vector<Case> cases = {
      {"done", "printf '{\"public\":\"k\"}\\n'; exit 2", std::nullopt, "{\"public\":\"k\"}\n", 2},
      {"too-much", "head -c 5000 /dev/zero; exec sleep 600", NetChild::RunFailure::OutputTooLarge,
       "", 0},
      {"missing", nullptr, NetChild::RunFailure::NotStarted, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        c.body ? script(c.name, c.body) : (folder.path() / "no-such-helper").string();
    auto ran = base::blocking(
        executor, NetChild::runOnce(services(), pool,
                                    {.helper = path, .environment = {"PATH=/usr/bin:/bin"},
                                     .label = "relay"},
                                    60s, 1024));
    if (c.failure) {
      ASSERT_TRUE(ran.isError());
      EXPECT_EQ(ran.error(), *c.failure);
    } else {
      ASSERT_TRUE(ran.isOk());
      EXPECT_EQ(ran.value().code, c.code);
      EXPECT_EQ(ran.value().output, c.output);
    }
  }
  EXPECT_TRUE(logLines().empty());
}

base::Task<void> runInto(NetChild::Services services, base::BlockingPool* pool, std::string path,
                         std::optional<base::Result<NetChild::Run, NetChild::RunFailure>>* out,
                         std::mutex* lock) {
  NetChild::Spec spec;
  spec.helper = path;
  spec.environment.push_back("PATH=/usr/bin:/bin");
  spec.label = "relay";
  auto ran = co_await NetChild::runOnce(services, *pool, std::move(spec), 30s, 1024);
  // Locked only after the run is over, so the lock is never held across a suspension while the
  // test thread polls the result.
  std::lock_guard guard(*lock);
  *out = std::move(ran);
}

TEST_F(NetChildTest, RunOnceKillsAHelperStillRunningAtItsTimeout) {
  std::optional<base::Result<NetChild::Run, NetChild::RunFailure>> result;
  std::mutex resultLock;
  auto handle = base::spawn(executor, runInto, services(), &pool,
                            script("hangs", "exec sleep 600"), &result, &resultLock);
  ASSERT_TRUE(test_support::eventually([&] {
    // The 30 s timeout counts from the moment the reactor sets its timer. Advancing on every poll
    // reaches it whenever that happens, where a single jump could come too early.
    advance(1s);
    std::lock_guard guard(resultLock);
    return result.has_value();
  }));
  ASSERT_TRUE(result->isError());
  EXPECT_EQ(result->error(), NetChild::RunFailure::TimedOut);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
