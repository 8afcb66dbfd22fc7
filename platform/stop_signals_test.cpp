#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "base/testing/eventually.h"
#include "base/testing/process_state.h"
#include "platform/process_table.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

// `sh -c script` for one test, its standard output a pipe to the test. It is killed and
// reaped when the test leaves, on every path (a failed assertion included), so no shell or
// sleep outlives the test. The pid stays ours until then: never reused under our feet.
class ShellChild {
 public:
  explicit ShellChild(const char* script) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(out[1], 1);
      ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = out[0];
  }
  ~ShellChild() {
    if (output_ >= 0) ::close(output_);
    end();
  }
  ShellChild(const ShellChild&) = delete;
  ShellChild& operator=(const ShellChild&) = delete;

  pid_t pid() const { return pid_; }
  // Kills and reaps the shell (idempotent); its pid may be reused afterwards.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The next line the script writes (its readiness report), or "" when it never comes.
  std::string readLine() { return test_support::readLineFrom(output_); }
  // Waits until the shell has exec'd `program` (its image is no longer the shell's).
  bool waitForImage(const std::string& program) const {
    return test_support::eventually([&] { return processImageName(pid_) == program; });
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

TEST(StopNode, StopsANodeThatAnswersAndKillsOneThatDoesNot) {
  auto isShell = [](const std::string& name) { return name == "sh" || name == "dash" || name == "bash"; };
  // exec: a shell left behind as sleep's parent would leave sleep running (and holding the
  // test's output open) once the shell is stopped.
  ShellChild polite("exec sleep 30");
  ASSERT_TRUE(polite.waitForImage("sleep"));
  auto anyOfOurs = [&](const std::string& name) { return isShell(name) || name == "sleep"; };
  EXPECT_EQ(stopNode(polite.pid(), anyOfOurs), (Stopped{StopOutcome::Stopped, polite.pid()}));

  // The shell reports once its trap is set: a SIGTERM before that would simply end it.
  ShellChild stubborn("trap '' TERM; echo ready; while :; do sleep 1; done");
  ASSERT_EQ(stubborn.readLine(), "ready");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(stopNode(stubborn.pid(), anyOfOurs, 0.3), (Stopped{StopOutcome::Killed, stubborn.pid()}));
  // Well below the default grace of 10 s: the grace given was used.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

TEST(StopNode, LeavesOtherProgramsAndMissingProcessesAlone) {
  ShellChild editor("exec sleep 30");
  ASSERT_TRUE(editor.waitForImage("sleep"));
  auto never = [](const std::string&) { return false; };
  EXPECT_EQ(stopNode(editor.pid(), never), Stopped{});
  EXPECT_TRUE(test_support::processRuns(editor.pid()));  // still running, not a zombie
  const pid_t gone = editor.pid();
  editor.end();
  EXPECT_EQ(stopNode(gone, [](const std::string&) { return true; }), Stopped{});
  EXPECT_EQ(stopNode(0, [](const std::string&) { return true; }), Stopped{});
}

TEST(ProcessTable, ImageNameIsTheLastPartOfTheImagePath) {
  ShellChild child("exec sleep 30");
  // Right after the fork the image is still the shell's: wait for the exec.
  ASSERT_TRUE(child.waitForImage("sleep"));
  const std::optional<std::string> path = processImagePath(child.pid());
  ASSERT_TRUE(path && path->starts_with("/") && path->ends_with("/sleep")) << path.value_or("");
  EXPECT_EQ(processImageName(child.pid()), "sleep");
  const pid_t gone = child.pid();
  child.end();
  EXPECT_EQ(processImageName(gone), std::nullopt);
  EXPECT_EQ(processImagePath(gone), std::nullopt);
  EXPECT_EQ(processImageName(0), std::nullopt);
}

TEST(StopSignals, ASignalReachesTheWaitingThreadNotAHandler) {
  // In a child of its own: the mask must be set before any other thread exists.
  for (int signal : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    pid_t child = ::fork();
    if (child == 0) {
      ::signal(signal, SIG_IGN);  // as a shell hands it to a background job
      StopSignals::block();
      StopSignals::listen([] { ::_exit(0); });
      ::kill(::getpid(), signal);  // would end the process with the signal by default
      // Time for the listener thread to run even on a loaded machine; it normally takes
      // microseconds, and only a broken listener lets this run out.
      ::sleep(60);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(ProcessTable, ParsesListenersOfBothFamilies) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1E64 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n"
      "   1: 0100007F:1E64 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 4343 1 0\n"
      "   2: 00000000:1E65 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4444 1 0\n";
  auto found = parseTcpTable(v4, 7780, false);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].localAddress, "127.0.0.1");
  EXPECT_EQ(found[0].uid, 1000u);
  EXPECT_EQ(found[0].inode, 4242ul);
  const std::string v6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000000000000:1E64 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     7        0 99 1 0\n";
  auto six = parseTcpTable(v6, 7780, true);
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0].localAddress, "::");
  EXPECT_EQ(six[0].uid, 7u);
}

}  // namespace
}  // namespace varnel::platform
