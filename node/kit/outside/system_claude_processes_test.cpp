#include "node/kit/outside/system_claude_processes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "base/uuid.h"
#include "node/core/outside/takeover_rules.h"
#include "platform/process/testing/running_child.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace VARNEL_UNITY_ID {

using varnel::core::ClaudeStopStep;
using varnel::core::TakeoverNotRunning;
using varnel::core::TakeoverRefused;
using varnel::core::TakeoverTarget;
using varnel::kit::SystemClaudeProcesses;
using varnel::platform::ForeignProcesses;
using varnel::platform::process_testing::RunningChild;
using varnel::test_support::eventually;
using varnel::test_support::TempFolder;
namespace fs = std::filesystem;
namespace TakeoverRules = varnel::core::TakeoverRules;

// The session id of this test program's fake agents: its own, since the scans read every
// process of the machine and other test programs run fake agents beside it.
const std::string kID = varnel::base::Uuid::random().lowerText();

// A stand-in for the agent CLI: a program named "claude" (python under that name) that
// says "ready" and runs until a signal ends it, in a folder of the test.
class FakeAgent {
 public:
  // `asUser`: a setpriv that runs the agent as another user (empty: as this test).
  FakeAgent(const fs::path& bin, const fs::path& cwd, std::vector<std::string> options,
            std::vector<std::string> asUser = {})
      : process_(command(bin, options, asUser), cwd.string()) {}
  pid_t pid() const { return process_.pid(); }
  bool ready() { return process_.line() == "ready"; }
  bool reaped() { return process_.reap(); }

 private:
  static std::vector<std::string> command(const fs::path& bin, const std::vector<std::string>& options,
                                          std::vector<std::string> asUser) {
    const fs::path program = bin / "claude";
    if (!fs::exists(program)) fs::create_symlink(findPython(), program);
    std::vector<std::string> argv = std::move(asUser);
    argv.insert(argv.end(), {program.string(), "-c",
                                     "import signal,sys,time\n"
                                     "signal.signal(signal.SIGINT, lambda *a: sys.exit(0))\n"
                                     "print('ready', flush=True)\n"
                                     "while True: time.sleep(1)\n"});
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
  static std::string findPython() {
    for (const char* path : {"/usr/bin/python3", "/bin/python3"})
      if (::access(path, X_OK) == 0) return path;
    return "python3";
  }
  RunningChild process_;
};

class SystemProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sessions());
    fs::create_directories(work());
    fs::create_directories(bin());
  }
  fs::path sessions() const { return home_.path() / "sessions"; }
  fs::path work() const { return fs::canonical(home_.path()) / "work"; }
  fs::path bin() const { return home_.path() / "bin"; }
  // The agent's record of a process, as the CLI writes it.
  void record(pid_t pid, const std::string& id, std::string extra = "") {
    const auto ticks = ForeignProcesses().row(pid).value().startTicks;
    const auto domain = ForeignProcesses().pidDomain();
    std::ofstream(sessions() / (std::to_string(pid) + ".json"))
        << R"({"pid":)" << pid << R"(,"sessionId":")" << id << R"(","cwd":")" << work().string()
        << R"(","kind":"interactive","entrypoint":"cli","status":"busy","procStart":")"
        << ticks << "\"" << (domain ? R"(,"pidDomain":")" + *domain + "\"" : std::string())
        << extra << "}";
  }
  TempFolder home_{"varnel-system-claude"};
};

TEST_F(SystemProcesses, RecordsOfLiveAgentsOnly) {
  FakeAgent agent(bin(), work(), {});
  ASSERT_TRUE(agent.ready());
  record(agent.pid(), kID);
  // A record left by a killed agent whose pid now belongs to another process: the start
  // ticks differ.
  std::ofstream(sessions() / "1.json") << R"({"pid":1,"sessionId":"x","procStart":"1"})";
  // A record of another pid domain (a container's pid) is never read as ours.
  std::ofstream(sessions() / "2.json")
      << R"({"pid":)" << agent.pid()
      << R"(,"sessionId":"y","pidDomain":"linux:0000:pid:[1]"})";
  // The secret key beside a record: a FIFO, so opening it would hang the read.
  ASSERT_EQ(::mkfifo((sessions() / (std::to_string(agent.pid()) + "." + std::string(64, 'b') +
                                    ".key")).c_str(),
                     0600),
            0);
  const SystemClaudeProcesses control;
  const auto records = control.records(sessions().string());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].sessionID, kID);
  EXPECT_FALSE(control.send(ClaudeStopStep::terminate,
                            {.pid = agent.pid(), .sessionID = "y",
                             .pidDomain = "linux:0000:pid:[1]"},
                            control.facts(agent.pid()).value()));
  EXPECT_TRUE(control.isAlive(agent.pid()));
}

TEST_F(SystemProcesses, TakeoverFindsInterruptsAndSeesTheAgentGone) {
  FakeAgent agent(bin(), work(), {"--resume", kID});
  ASSERT_TRUE(agent.ready());
  record(agent.pid(), kID);
  const SystemClaudeProcesses control;
  const auto lookup = TakeoverRules::lookup(kID, control, sessions().string(), std::nullopt);
  const auto* target = std::get_if<TakeoverTarget>(&lookup);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->facts.cwd, work().string());
  EXPECT_FALSE(TakeoverRules::isGone(*target, control));
  EXPECT_TRUE(control.send(ClaudeStopStep::interrupt, target->record, target->facts));
  EXPECT_TRUE(eventually([&] { return TakeoverRules::isGone(*target, control); }));
  EXPECT_TRUE(eventually([&] { return agent.reaped(); }));
  // Its record is left behind (as after a SIGKILL): a stale record reads as not running.
  EXPECT_EQ(TakeoverRules::lookup(kID, control, sessions().string(), std::nullopt),
            varnel::core::TakeoverLookup(TakeoverNotRunning{}));
}

TEST_F(SystemProcesses, AnAgentWithoutARecordIsNotTakenBlindly) {
  FakeAgent agent(bin(), work(), {"--resume", kID});
  ASSERT_TRUE(agent.ready());
  const SystemClaudeProcesses control;
  EXPECT_TRUE(control.unrecordedSessions(std::nullopt, {}).count(kID));
  EXPECT_FALSE(control.unrecordedSessions(std::nullopt, {agent.pid()}).count(kID));
  EXPECT_EQ(TakeoverRules::lookup(kID, control, sessions().string(), std::nullopt),
            varnel::core::TakeoverLookup(
                TakeoverRefused{std::string(TakeoverRules::kUncertainMatch)}));
}

TEST_F(SystemProcesses, AnotherUsersAgentIsNeitherListedNorSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting another user's process needs root (CI runs as root)";
  const std::string setpriv = varnel::test_support::findSetpriv();
  ASSERT_FALSE(setpriv.empty());
  // The unprivileged user must reach the program's link and the folder it runs in.
  for (const fs::path& dir : {home_.path(), bin(), work()}) fs::permissions(dir, fs::perms(0755));
  const std::string theirs = varnel::base::Uuid::random().lowerText();
  FakeAgent other(bin(), work(), {"--resume", theirs},
                  {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  ASSERT_TRUE(other.ready());
  ASSERT_EQ(ForeignProcesses().owner(other.pid()), 65534u);
  record(other.pid(), theirs);
  const SystemClaudeProcesses control;
  EXPECT_TRUE(control.records(sessions().string()).empty());
  EXPECT_FALSE(control.facts(other.pid()));
  EXPECT_FALSE(control.unrecordedSessions(std::nullopt, {}).count(theirs));
  EXPECT_EQ(TakeoverRules::lookup(theirs, control, sessions().string(), std::nullopt),
            varnel::core::TakeoverLookup(TakeoverNotRunning{}));
  // Even a record and facts made up around its pid and ticks reach it with no signal.
  const auto ticks = ForeignProcesses().row(other.pid()).value().startTicks;
  const varnel::core::ClaudeSessionRecord made{.pid = other.pid(), .sessionID = theirs, .processStartTicks = ticks};
  for (ClaudeStopStep step : {ClaudeStopStep::interrupt, ClaudeStopStep::terminate, ClaudeStopStep::kill}) {
    EXPECT_FALSE(control.send(step, made, {.startTicks = ticks}));
  }
  EXPECT_TRUE(control.isAlive(other.pid()));
  EXPECT_FALSE(other.reaped());
}

TEST_F(SystemProcesses, TwoLiveAgentsOnOneSessionAreRefused) {
  FakeAgent first(bin(), work(), {});
  FakeAgent second(bin(), work(), {});
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(second.ready());
  record(first.pid(), kID);
  record(second.pid(), kID);
  const SystemClaudeProcesses control;
  EXPECT_EQ(TakeoverRules::lookup(kID, control, sessions().string(), std::nullopt),
            varnel::core::TakeoverLookup(TakeoverRefused{std::string(TakeoverRules::kTwoOrMore)}));
}

}  // namespace VARNEL_UNITY_ID
