#include "node/core/power/power_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "node/core/power/power_command_line.h"
#include "node/core/power/power_fixture_testing.h"
#include "node/core/power/power_setup_run.h"
#include "platform/power/helper_channel.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using testing_support::PowerFixture;
using Outcome = wire::WirePower::SetupResult::Outcome;
using State = wire::WirePower::SetupResult::Step::State;

// Names the account that SetUp creates with uid 1000, which is also the default caller of run().
const WindowsAccount kAlice{WindowsAccount::Kind::Local, "alice", "desk"};

// Runs the helper in this process on the fixture, with the frames of `plan` and `password`.
class PowerHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spawner_ = MUST(platform::ProcessSpawner::create());
    tree_.adapter("enp3s0", "aa:bb:cc:dd:ee:01", "disabled");
    tree_.account("alice", "correct horse");
    tree_.account("bob", "other", 1001);
    // The WaylandEnable line has nothing to do with sign-in; the tests compare the whole file to
    // show that edits keep it.
    tree_.put("etc/gdm3/daemon.conf", "[daemon]\nWaylandEnable=false\n");
  }

  PowerSetupReport run(const PowerSetupPlan& plan, const std::string& password,
                       bool elevated = true, std::optional<uid_t> caller = 1000) {
    int pipe[2];
    EXPECT_EQ(::pipe(pipe), 0);
    std::string input = platform::HelperChannel::frameHeader(plan.header().size()) +
                        plan.header() +
                        platform::HelperChannel::frameHeader(password.size()) + password;
    // Everything is written before the helper reads, in the same thread. That works because these
    // small inputs fit the pipe's buffer; a much larger one would block here.
    EXPECT_EQ(::write(pipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(pipe[1]);
    // Some tests call run() twice, and the second report must not contain the first one's lines.
    output_.clear();
    PowerHelper::run(pipe[0], [&](const std::string& line) { output_ += line; },
                     {.root = tree_.root(), .ethtool = ethtool_.empty() ? tree_.ethtool() : ethtool_,
                      .spawner = spawner_.get(),
                      .callerUid = caller, .elevated = elevated});
    ::close(pipe[0]);
    return PowerSetupOutput::report(output_);
  }

  PowerFixture tree_;
  std::shared_ptr<platform::ProcessSpawner> spawner_;
  std::string output_;
  std::string ethtool_;  // the helper's ethtool; empty: the fixture's stand-in
};

TEST_F(PowerHelperTest, ADryRunOnlyPlans) {
  // Without root the letters are unknown, and the plan below would read "wol ? -> g" instead of
  // "wol d -> g".
  if (::geteuid() != 0) GTEST_SKIP() << "ethtool is asked only as root";
  auto report = run({.fix = {"wol-nic"}, .autoLogin = PowerSetupPlan::Enable{kAlice}, .dryRun = true},
                    "", /*elevated=*/false);
  EXPECT_EQ(report.result.outcome, Outcome::Done);
  // Planned items give no steps; a step in a dry run would mean that something was already right
  // or refused.
  EXPECT_TRUE(report.result.steps.empty());
  std::vector<PowerSetupReport::Planned> expected = {
      {"wol-nic", "enp3s0 power/wakeup disabled -> enabled"},
      {"wol-nic", "enp3s0 wol d -> g"},
      {"auto-login", "/etc/gdm3/daemon.conf: gdm3 자동 로그인 alice"}};
  EXPECT_EQ(report.planned, expected);
  EXPECT_EQ(tree_.read("sys/devices/enp3s0/power/wakeup"), "disabled\n");
  EXPECT_EQ(tree_.read("etc/gdm3/daemon.conf"), "[daemon]\nWaylandEnable=false\n");
  // One line holding just the adapter's name is the query; a change would have added "-s enp3s0
  // wol g".
  EXPECT_EQ(tree_.read("ethtool.log"), "enp3s0\n");  // asked, never told
}

// With nothing to do for an item, a dry run says so, and fails nothing it never tried.
TEST_F(PowerHelperTest, ADryRunWithoutAWiredAdapterPlansNothingForIt) {
  // Removes the class folder with its device link; the device's own folder under sys/devices stays
  // but is no longer listed as an adapter.
  std::filesystem::remove_all(tree_.root() / "sys/class/net/enp3s0");
  auto report = run({.fix = {"wol-nic"}, .dryRun = true}, "", /*elevated=*/false);
  EXPECT_EQ(report.result.outcome, Outcome::Done) << output_;
  EXPECT_TRUE(report.result.steps.empty());
  std::vector<PowerSetupReport::Planned> expected = {{"wol-nic", "없음 · 유선 랜카드가 없어요"}};
  EXPECT_EQ(report.planned, expected);
  EXPECT_NE(PowerChecks::describe(report).find("확인만 (아무것도 바꾸지 않았어요): done\n  바꿀 것 wol-nic: 없음"),
            std::string::npos)
      << PowerChecks::describe(report);
  // The setup itself still fails the item it cannot do.
  report = run({.fix = {"wol-nic"}}, "");
  // The same empty adapter list gives a plan line in a dry run and a failed step in a real one.
  ASSERT_EQ(report.result.steps.size(), 1u) << output_;
  EXPECT_EQ(report.result.steps[0].state, State::Failed);
  EXPECT_EQ(report.result.steps[0].note, "유선 랜카드가 없어요");
}

// A helper without ethtool says what is missing, not an exit code; power/wakeup it still sets.
TEST_F(PowerHelperTest, WithoutEthtoolTheStepNamesWhatToInstall) {
  // Nothing exists at this path, so the helper's file test fails and ethtool is never launched.
  ethtool_ = (tree_.root() / "no-ethtool").string();
  auto report = run({.fix = {"wol-nic"}}, "");
  ASSERT_EQ(report.result.steps.size(), 1u) << output_;
  EXPECT_EQ(report.result.steps[0].state, State::Failed);
  EXPECT_EQ(report.result.steps[0].note, "enp3s0: ethtool이 없어요 (sudo apt-get install ethtool)");
  // power/wakeup is written before ethtool is looked at, so the failed step goes with a change
  // that stays.
  EXPECT_EQ(tree_.read("sys/devices/enp3s0/power/wakeup"), "enabled\n");
}

TEST_F(PowerHelperTest, TheSetupEditsTheTreeAndCallsEthtool) {
  auto report = run({.fix = {"wol-nic", "fast-startup"}, .autoLogin = PowerSetupPlan::Enable{kAlice}},
                    "correct horse");
  // Steps follow the order of the fix list, with sign-in last: wol-nic, fast-startup, auto-login.
  ASSERT_EQ(report.result.steps.size(), 3u) << output_;
  EXPECT_EQ(report.result.steps[0].state, State::Changed);
  EXPECT_EQ(report.result.steps[0].note, "enp3s0 (power/wakeup, wol g)");
  EXPECT_EQ(report.result.steps[1].id, "fast-startup");  // no such thing on Linux
  EXPECT_EQ(report.result.steps[1].note, "이 노드가 모르는 항목이에요");
  EXPECT_EQ(report.result.steps[2].state, State::Changed);
  EXPECT_EQ(report.result.steps[2].note, "alice");
  // One item failed and two changed, which makes the whole neither Done nor Failed.
  EXPECT_EQ(report.result.outcome, Outcome::Partial);
  EXPECT_EQ(tree_.read("sys/devices/enp3s0/power/wakeup"), "enabled\n");
  EXPECT_NE(tree_.read("ethtool.log").find("-s enp3s0 wol g"), std::string::npos);
  EXPECT_EQ(tree_.read("etc/gdm3/daemon.conf"),
            "[daemon]\nWaylandEnable=false\nAutomaticLoginEnable=true\nAutomaticLogin=alice\n");

  // Again: nothing left to change; then sign-in off.
  report = run({.fix = {"wol-nic"}, .autoLogin = PowerSetupPlan::Disable{}}, "");
  ASSERT_EQ(report.result.steps.size(), 2u) << output_;
  EXPECT_EQ(report.result.steps[0].state, State::Unchanged);
  EXPECT_EQ(report.result.steps[1].note, "껐어요");
  EXPECT_EQ(report.result.outcome, Outcome::Done);
  // The AutomaticLogin line is gone and the switch reads false, so no account name is left behind
  // in the file.
  EXPECT_EQ(tree_.read("etc/gdm3/daemon.conf"),
            "[daemon]\nWaylandEnable=false\nAutomaticLoginEnable=false\n");
}

TEST_F(PowerHelperTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    WindowsAccount account;
    std::string password;
    std::optional<uid_t> caller;
    const char* note;
  } cases[] = {
      {"wrong password", kAlice, "wrong", 1000,
       "비밀번호가 맞지 않아요. 이 계정의 로그인 비밀번호를 넣어 주세요"},
      {"no password", kAlice, "", 1000, "비밀번호를 넣어 주세요"},
      {"another user's account", kAlice, "correct horse", 1001,
       "설정을 부탁한 계정에만 자동 로그인을 켤 수 있어요"},
      {"no such account", {WindowsAccount::Kind::Local, "carol", "desk"}, "x", 1000,
       "자동 로그인할 계정을 찾지 못했어요"},
      {"a name that is not plain", {WindowsAccount::Kind::Local, "alice\nAutomaticLogin=root", ""},
       "x", 1000, "자동 로그인할 계정을 찾지 못했어요"},
  };
  // The rows stop at different checks. Caller 1001 is bob, so alice's right password does not help
  // him; carol has no passwd entry; the name with a line break fails the character test before any
  // file is searched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = run({.autoLogin = PowerSetupPlan::Enable{c.account}}, c.password, true, c.caller);
    ASSERT_EQ(report.result.steps.size(), 1u) << output_;
    EXPECT_EQ(report.result.steps[0].state, State::Failed);
    EXPECT_EQ(report.result.steps[0].note, c.note);
    // Compared whole, so even a harmless rewrite of the configuration would fail a refusal.
    EXPECT_EQ(tree_.read("etc/gdm3/daemon.conf"), "[daemon]\nWaylandEnable=false\n");
  }
}

TEST_F(PowerHelperTest, NotElevatedOrCutShortIsAnError) {
  // Elevation is checked before the first item, so the outcome is Failed with a message and
  // power/wakeup is untouched.
  auto report = run({.fix = {"wol-nic"}}, "", /*elevated=*/false);
  EXPECT_EQ(report.result.outcome, Outcome::Failed);
  EXPECT_EQ(report.result.message, "관리자 권한을 받지 못해 아무것도 바꾸지 않았어요");
  EXPECT_EQ(tree_.read("sys/devices/enp3s0/power/wakeup"), "disabled\n");

  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  // Announces 100 bytes and delivers one; closing the write end then gives end of input, and
  // readFrame returns nothing.
  std::string half = platform::HelperChannel::frameHeader(100) + "{";
  ASSERT_EQ(::write(pipe[1], half.data(), half.size()), static_cast<ssize_t>(half.size()));
  ::close(pipe[1]);
  std::string output;
  // The default environment has "/" as its root; it is not used, because run() returns as soon as
  // a frame is cut short.
  EXPECT_EQ(PowerHelper::run(pipe[0], [&](const std::string& line) { output += line; }, {}), 1);
  ::close(pipe[0]);
  EXPECT_EQ(PowerSetupOutput::report(output).result.outcome, Outcome::Failed);
}

// The setup through a real child: the probe helper on the fixture, and stand-ins for pkexec.
class PowerSetupRunTest : public PowerHelperTest {
 protected:
  std::string standIn(const std::string& name, const std::string& body) {
    tree_.put(name, "#!/bin/sh\n" + body + "\n");
    // The scripts are launched as programs, so they need the execute bit that writing the file
    // does not give.
    std::filesystem::permissions(tree_.root() / name, std::filesystem::perms::owner_all);
    return (tree_.root() / name).string();
  }
  // A "pkexec" that runs its arguments with the fixture root and stand-in ethtool added.
  LinuxPowerSetup setup() {
    // exec puts the probe in the shell's place, so it has the same standard input and its exit
    // code comes back directly. The program script fixes the probe's two arguments itself and does
    // not pass on those it is given.
    return {.spawner = spawner_,
            .program = standIn("program", "exec " VARNEL_POWER_HELPER_PROBE " '" +
                                              tree_.root().string() + "' '" + tree_.ethtool() + "'"),
            .pkexec = standIn("pkexec", "exec \"$@\""),
            .ethtool = tree_.ethtool()};
  }
};

TEST_F(PowerSetupRunTest, ThePasswordTravelsOnTheChannelToTheHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper acts only as root";
  auto secret = std::make_shared<platform::SecretBytes>("correct horse");
  PowerSetupPlan plan{.autoLogin = PowerSetupPlan::Enable{{WindowsAccount::Kind::Local, "root", "desk"}}};
  // The fixture's shadow file already starts with a locked root entry ("*"). checkPassword takes
  // the last entry of a name, so the one added here, with a real hash, is the one compared.
  tree_.account("root", "correct horse", 0);
  auto report = setup().run(plan, secret, /*elevate=*/true);
  EXPECT_EQ(report.result.outcome, Outcome::Done) << (report.result.message ? *report.result.message : "");
  // run() empties the caller's secret itself, also on the failing paths tested below.
  EXPECT_EQ(secret->count(), 0u);
  EXPECT_NE(tree_.read("etc/gdm3/daemon.conf").find("AutomaticLogin=root"), std::string::npos);
}

// 126 and 127 are pkexec's own codes for a dismissed prompt and a missing authorisation. Exit code
// 0 without a "done" line is not success either: the helper must have ended before its job was
// over.
TEST_F(PowerSetupRunTest, PkexecsOwnExitCodes) {
  struct Case {
    const char* name;
    int code;
    Outcome outcome;
    const char* message;
  } cases[] = {
      {"declined", 126, Outcome::Canceled, "관리자 권한을 받지 못해 아무것도 바꾸지 않았어요"},
      {"not authorised", 127, Outcome::Failed, "관리자 권한을 받지 못해 아무것도 바꾸지 않았어요"},
      {"helper ended early", 0, Outcome::Failed, "자동 설정 도우미가 중간에 끝났어요"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = setup();
    // cat takes in the whole input first, so the sender does not write into a pipe whose reader is
    // gone.
    runner.pkexec = standIn("pkexec-" + std::to_string(c.code), "cat >/dev/null\nexit " + std::to_string(c.code));
    // Made anew for each row, since the run before has wiped the last one.
    auto secret = std::make_shared<platform::SecretBytes>("pw");
    auto report = runner.run({.fix = {"wol-nic"}}, secret, true);
    EXPECT_EQ(report.result.outcome, c.outcome);
    EXPECT_EQ(report.result.message, c.message);
    EXPECT_EQ(secret->count(), 0u);
  }
}

// A PC without pkexec or ethtool is told what to install before anyone is asked a password.
TEST_F(PowerSetupRunTest, MissingProgramsAreNamedWithTheirPackages) {
  const std::string missing = (tree_.root() / "missing").string();
  struct Case {
    const char* name;
    bool pkexecMissing, ethtoolMissing;
    PowerSetupPlan plan;
    bool elevate;
    // The messages list the programs in the order pkexec, ethtool, and the install command names
    // the same packages.
    const char* message;  // nullptr: the helper runs
  } cases[] = {
      {"no pkexec", true, false, {.fix = {"wol-nic"}}, true,
       "자동 설정에 필요한 프로그램이 이 PC에 없어요: pkexec. 설치한 뒤 다시 해 주세요 (터미널에서 sudo "
       "apt-get install pkexec)"},
      {"no ethtool", false, true, {.fix = {"wol-nic"}}, true,
       "자동 설정에 필요한 프로그램이 이 PC에 없어요: ethtool. 설치한 뒤 다시 해 주세요 (터미널에서 sudo "
       "apt-get install ethtool)"},
      {"neither", true, true, {.fix = {"wol-nic"}}, true,
       "자동 설정에 필요한 프로그램이 이 PC에 없어요: pkexec, ethtool. 설치한 뒤 다시 해 주세요 (터미널에서 "
       "sudo apt-get install pkexec ethtool)"},
      {"sign-in only needs no ethtool", true, true, {.autoLogin = PowerSetupPlan::Disable{}}, true,
       "자동 설정에 필요한 프로그램이 이 PC에 없어요: pkexec. 설치한 뒤 다시 해 주세요 (터미널에서 sudo "
       "apt-get install pkexec)"},
      {"a dry run needs neither", true, true, {.fix = {"wol-nic"}, .dryRun = true}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = setup();
    if (c.pkexecMissing) runner.pkexec = missing;
    if (c.ethtoolMissing) runner.ethtool = missing;
    auto secret = std::make_shared<platform::SecretBytes>("pw");
    auto report = runner.run(c.plan, secret, c.elevate);
    // Holds for the rows where no helper is started as well: an unused password is wiped too.
    EXPECT_EQ(secret->count(), 0u);
    if (c.message) {
      EXPECT_EQ(report.result.outcome, Outcome::Failed);
      EXPECT_EQ(report.result.message, c.message);
    } else {
      EXPECT_EQ(report.result.outcome, Outcome::Done) << (report.result.message ? *report.result.message : "");
    }
  }
  // Checked once after all rows: neither the refused setups nor the dry run changed an adapter.
  EXPECT_EQ(tree_.read("ethtool.log").find("-s"), std::string::npos);
}

// A setup runs on while the person answers pkexec's prompt, which may be long after whoever
// started it (a node) has let go of its spawner: the helper is not killed with it, and its
// answer still comes back.
TEST_F(PowerSetupRunTest, ASetupOutlivesTheSpawnerItsStarterLetGo) {
  const std::filesystem::path asked = tree_.root() / "asked";
  const std::filesystem::path answered = tree_.root() / "answered";
  auto runner = setup();
  // The script marks that it is running, then waits for the "answered" file as if for a person,
  // and at last exits like a declined prompt.
  runner.pkexec = standIn("pkexec-asks", "cat >/dev/null\n: > '" + asked.string() +
                                             "'\nwhile [ ! -e '" + answered.string() +
                                             "' ]; do sleep 0.01; done\nexit 126");
  // Starts as a failure, so a worker that never got an answer cannot pass for Canceled.
  PowerSetupReport report = PowerSetupReport::failed("not answered");
  // The runner is moved into the thread and brings its own share of the spawner along; report is
  // borrowed and must not be read before the join.
  std::thread worker([&report, runner = std::move(runner)] {
    report = runner.run({.fix = {"wol-nic"}}, std::make_shared<platform::SecretBytes>("pw"), true);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the child is surely running, so that the release below happens in the middle of a
  // setup. The deadline keeps a script that never starts from hanging the test.
  while (!std::filesystem::exists(asked) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Expects rather than asserts: leaving here would destroy a thread that has not been joined,
  // which ends the program.
  EXPECT_TRUE(std::filesystem::exists(asked));
  spawner_.reset();
  // Written even if the wait above failed, so a late script still finds its answer and the join
  // returns.
  tree_.put("answered", "");
  worker.join();
  EXPECT_EQ(report.result.outcome, Outcome::Canceled)
      << (report.result.message ? *report.result.message : "");
}

TEST_F(PowerSetupRunTest, TheCommandLineChecksAndPreviews) {
  using Failure = PowerCommandLine::Failure;
  PowerCommandLine::Sources sources{.root = tree_.root(), .setup = setup()};
  struct Case {
    std::vector<std::string> arguments;
    const char* failure;
  } cases[] = {
      {{"power"}, PowerCommandLine::kUsage},
      {{"power", "status"}, PowerCommandLine::kUsage},
      {{"power", "setup"},
       "설정을 바꾸는 것은 그 PC 화면의 [자동으로 설정]으로만 해요. 바꿀 것만 보려면 --dry-run을 붙여 주세요."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.size());
    auto result = PowerCommandLine::run(c.arguments, sources);
    ASSERT_TRUE(std::holds_alternative<Failure>(result));
    EXPECT_EQ(std::get<Failure>(result).message, c.failure);
  }
  // The refused commands must not have changed an adapter through ethtool.
  EXPECT_FALSE(tree_.read("ethtool.log").find("-s") != std::string::npos);

  auto check = PowerCommandLine::run({"power", "check"}, sources);
  ASSERT_TRUE(std::holds_alternative<std::string>(check));
  // rfind with position 0 tests the beginning of the text: 0 means that it starts with the heading
  // and at least one check line.
  EXPECT_EQ(std::get<std::string>(check).rfind("준비 점검:\n  ", 0), 0u) << std::get<std::string>(check);

  auto preview = PowerCommandLine::run({"power", "setup", "--dry-run", "--auto-login-off"}, sources);
  ASSERT_TRUE(std::holds_alternative<std::string>(preview));
  auto text = std::get<std::string>(preview);
  // The blank line is where the readiness ends and the helper's report begins, so finding it
  // proves that both parts were printed.
  EXPECT_NE(text.find("\n\n확인만 (아무것도 바꾸지 않았어요): done"), std::string::npos) << text;
  EXPECT_EQ(tree_.read("sys/devices/enp3s0/power/wakeup"), "disabled\n");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
