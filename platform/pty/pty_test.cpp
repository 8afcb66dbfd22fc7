#include "platform/pty/pty.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/pty/pty_environment.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

// Collects a pty's output and its end.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::string output;
  std::optional<PtyExit> exit;
  bool exitSeenAfterOutput = false;

  Pty::Callbacks callbacks() {
    return {.onOutput =
                [this](std::string_view bytes) {
                  std::lock_guard lock(mutex);
                  output += bytes;
                  changed.notify_all();
                },
            .onExit =
                [this](PtyExit status) {
                  std::lock_guard lock(mutex);
                  exit = status;
                  changed.notify_all();
                }};
  }
  bool waitFor(std::string_view text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return output.find(text) != std::string::npos; });
  }
  std::optional<PtyExit> waitExit() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return exit.has_value(); });
    return exit;
  }
};

PtySpec shell(std::string script) {
  return PtySpec{.program = "/bin/sh",
                 .arguments = {"-c", std::move(script)},
                 .environment = PtyEnvironment::merged({}, {"PATH=/usr/bin:/bin"},
                                                       PtyEnvironment::utf8Locale()),
                 .directory = "/"};
}

TEST(Pty, RunsAChildOnItsOwnTerminalInItsOwnSession) {
  PtyLauncher launcher;
  Recorder recorder;
  auto pty = Pty::start(launcher,
                        shell("test -t 0 && echo tty; cut -d' ' -f5,6 /proc/$$/stat; "
                              "stty size; echo \"$TERM $COLORTERM $LANG\""),
                        recorder.callbacks());
  ASSERT_TRUE(pty.isOk()) << pty.error().text();
  const pid_t pid = pty.value()->pid();
  const auto exit = recorder.waitExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  std::lock_guard lock(recorder.mutex);
  EXPECT_NE(recorder.output.find("tty"), std::string::npos);
  const std::string ids = std::to_string(pid) + " " + std::to_string(pid);
  EXPECT_NE(recorder.output.find(ids), std::string::npos) << recorder.output;
  EXPECT_NE(recorder.output.find("40 120"), std::string::npos);
  EXPECT_NE(recorder.output.find("xterm-256color truecolor " + PtyEnvironment::utf8Locale()),
            std::string::npos);
}

TEST(Pty, TheLastOutputArrivesBeforeTheEnd) {
  PtyLauncher launcher;
  Recorder recorder;
  auto pty = Pty::start(
      launcher, shell("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done; exit 3"),
      recorder.callbacks());
  ASSERT_TRUE(pty.isOk());
  const auto exit = recorder.waitExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 3);
  std::lock_guard lock(recorder.mutex);
  EXPECT_NE(recorder.output.find("line1999"), std::string::npos);
}

TEST(Pty, InputReachesTheChildAndHangulSurvives) {
  PtyLauncher launcher;
  Recorder recorder;
  auto pty = Pty::start(launcher, shell("stty -echo; read line; echo \"got:$line\""),
                        recorder.callbacks());
  ASSERT_TRUE(pty.isOk());
  EXPECT_TRUE(pty.value()->send("한글 ok\r"));
  EXPECT_TRUE(recorder.waitFor("got:한글 ok"));
  EXPECT_TRUE(pty.value()->send(""));
}

TEST(Pty, ResizeIsClampedAndSeenByTheChild) {
  PtyLauncher launcher;
  Recorder recorder;
  auto pty = Pty::start(launcher, shell("read x; stty size"), recorder.callbacks());
  ASSERT_TRUE(pty.isOk());
  EXPECT_EQ(pty.value()->resize(10, 1000), (Pty::Size{20, 200}));
  pty.value()->send("\r");
  EXPECT_TRUE(recorder.waitFor("200 20"));
}

TEST(Pty, TerminateEndsAChildThatIgnoresHangUp) {
  PtyLauncher launcher;
  Recorder recorder;
  auto pty = Pty::start(launcher, shell("trap '' HUP; echo ready; while :; do sleep 1; done"),
                        recorder.callbacks());
  ASSERT_TRUE(pty.isOk());
  ASSERT_TRUE(recorder.waitFor("ready"));
  pty.value()->terminate(200ms);
  const auto exit = recorder.waitExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL);
  EXPECT_FALSE(pty.value()->running());
  EXPECT_FALSE(pty.value()->send("late"));
}

TEST(Pty, AMissingProgramIsAnError) {
  PtyLauncher launcher;
  Recorder recorder;
  PtySpec spec = shell("");
  spec.program = "/nonexistent/program";
  auto pty = Pty::start(launcher, spec, recorder.callbacks());
  ASSERT_TRUE(pty.isError());
  EXPECT_EQ(pty.error().code(), ENOENT);
}

TEST(PtyEnvironment, CallerWinsExceptForTheTerminal) {
  const auto env = PtyEnvironment::merged({"HOME=/h", "USER=u", "SECRET=x"},
                                          {"TERM=dumb", "LANG=ko_KR.UTF-8", "A=1"}, "C.UTF-8");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "COLORTERM=truecolor", "HOME=/h",
                                           "LANG=ko_KR.UTF-8", "TERM=xterm-256color", "USER=u"}));
}

}  // namespace
}  // namespace varnel::platform
