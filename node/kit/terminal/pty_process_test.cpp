/*
 * Runs a real shell on a pseudo terminal to check the whole loop: output reaches the screen, the
 * screen's answer to a cursor query returns as the program's input, and the ring holds what the
 * callback saw.
 */
#include "node/kit/terminal/pty_process.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/pty/pty_environment.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

TEST(PtyProcess, ScreenSeesTheOutputAndAnswersQueries) {
  platform::PtyLauncher launcher;
  std::mutex mutex;
  std::condition_variable changed;
  std::string output;
  bool ended = false;
  // The callbacks capture the locals above by reference. Declared after them, `process` is
  // destroyed first, which ends its threads while those locals still exist.
  auto process = PtyProcess::start(
      launcher,
      {.program = "/bin/sh",
       // Ask for the cursor position the way full-screen programs do and
       // print what the terminal answered.
       .arguments = {"-c",
                     "stty raw -echo; printf 'hello\\033[6n'; "
                     "r=$(dd bs=1 count=6 2>/dev/null | od -An -c | tr -d ' \\n'); "
                     "stty sane; printf '\\r\\nanswer:%s\\r\\n' \"$r\""},
       .environment = platform::PtyEnvironment::merged({}, {"PATH=/usr/bin:/bin"}, "C.UTF-8"),
       .columns = 40,
       .rows = 6},
      {.onOutput =
           [&](std::string_view bytes) {
             std::lock_guard lock(mutex);
             output += bytes;
             changed.notify_all();
           },
       .onExit =
           [&](platform::PtyExit) {
             std::lock_guard lock(mutex);
             ended = true;
             changed.notify_all();
           }},
      4096);
  ASSERT_TRUE(process.isOk()) << process.error().text();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return ended; }));
  }
  // No `settle` is needed, since the exit callback runs only after the screen has consumed the
  // output.
  const auto lines = process.value()->screen().lines();
  EXPECT_EQ(lines[0], "hello");
  // After "hello" the cursor is at row 1, column 6. The answer is six bytes, matching the
  // `count=6` of `dd`, and `od -c` prints its escape byte as 033.
  EXPECT_EQ(lines[1], "answer:033[1;6R");
  // Equal only because the whole output fits in the 4096-byte ring.
  EXPECT_EQ(process.value()->recentOutput(), output);
}

}  // namespace
}  // namespace varnel::kit
