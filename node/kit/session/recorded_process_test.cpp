/*
 * Forks a real child and checks that a signal reaches it only when the record carries its exact
 * start ticks.
 */
#include "node/kit/session/recorded_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_start.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

TEST(RecordedProcess, OnlyTheProcessThatStartedAtTheRecordedTimeIsSignalled) {
  const pid_t child = ::fork();
  // The child just sleeps, so SIGTERM is what ends it.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const std::uint64_t ticks = platform::processStartTicks(child).value();
  struct Case {
    const char* name;
    core::ClaudeSessionRecord record;
    RecordedProcess expected;
  };
  // The matching record comes last because its signal ends the child; the two before it must find
  // the process alive.
  const std::vector<Case> cases{
      {"a later process under the same pid",
       {.pid = child, .sessionID = "s", .processStartTicks = ticks + 1},
       RecordedProcess::NotTheRecordedProcess},
      {"a record without start ticks",
       {.pid = child, .sessionID = "s"},
       RecordedProcess::NotTheRecordedProcess},
      {"the recorded process",
       {.pid = child, .sessionID = "s", .processStartTicks = ticks},
       RecordedProcess::Signalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signalRecordedProcess(c.record, SIGTERM), c.expected);
  }
  int status = 0;
  // Reaping the child removes its pid entry, which an unreaped zombie would keep, so the final
  // call finds no process.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(signalRecordedProcess({.pid = child, .sessionID = "s", .processStartTicks = ticks},
                                  SIGTERM),
            RecordedProcess::Gone);
}

}  // namespace
}  // namespace varnel::kit
