#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process_table.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

pid_t spawn(const char* script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Let the shell exec and set its traps.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return pid;
}

// The stopper waits on a pidfd, which turns readable once the child is a zombie; reap
// it in the background so the test leaves none behind.
void reapLater(pid_t pid) { std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach(); }

TEST(StopNode, StopsANodeThatAnswersAndKillsOneThatDoesNot) {
  auto isShell = [](const std::string& name) { return name == "sh" || name == "dash" || name == "bash"; };
  // exec: a shell left behind as sleep's parent would leave sleep running (and holding the
  // test's output open) once the shell is stopped.
  pid_t polite = spawn("exec sleep 30");
  reapLater(polite);
  auto anyOfOurs = [&](const std::string& name) { return isShell(name) || name == "sleep"; };
  EXPECT_EQ(stopNode(polite, anyOfOurs), (Stopped{StopOutcome::Stopped, polite}));

  pid_t stubborn = spawn("trap '' TERM; while :; do sleep 1; done");
  reapLater(stubborn);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(stopNode(stubborn, anyOfOurs, 0.3), (Stopped{StopOutcome::Killed, stubborn}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(StopNode, LeavesOtherProgramsAndMissingProcessesAlone) {
  pid_t editor = spawn("exec sleep 30");
  auto never = [](const std::string&) { return false; };
  EXPECT_EQ(stopNode(editor, never), Stopped{});
  EXPECT_EQ(::kill(editor, 0), 0);  // still running
  ::kill(editor, SIGKILL);
  ::waitpid(editor, nullptr, 0);
  EXPECT_EQ(stopNode(editor, [](const std::string&) { return true; }), Stopped{});
  EXPECT_EQ(stopNode(0, [](const std::string&) { return true; }), Stopped{});
}

TEST(ProcessTable, ImageNameIsTheLastPartOfTheImagePath) {
  pid_t child = spawn("exec sleep 30");
  const std::optional<std::string> path = processImagePath(child);
  ASSERT_TRUE(path && path->starts_with("/") && path->ends_with("/sleep")) << path.value_or("");
  EXPECT_EQ(processImageName(child), "sleep");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(processImageName(child), std::nullopt);
  EXPECT_EQ(processImagePath(child), std::nullopt);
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
      ::sleep(5);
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
