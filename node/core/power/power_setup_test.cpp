#include "node/core/power/power_setup.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Outcome = wire::WirePower::SetupResult::Outcome;
using State = wire::WirePower::SetupResult::Step::State;

TEST(PowerSetupPlan, SummaryAndJobText) {
  PowerSetupPlan enable{.fix = {"wol-nic"},
                        .autoLogin = PowerSetupPlan::Enable{{WindowsAccount::Kind::Local, "alice", "desk"}},
                        .dryRun = true};
  EXPECT_EQ(enable.summary(), "확인만: wol-nic, 자동 로그인 켜기(alice)");
  EXPECT_EQ(enable.header(),
            R"({"account":{"domain":"desk","kind":"local","user":"alice"},"autoLogin":"enable","dryRun":true,"fix":["wol-nic"]})");
  PowerSetupPlan none{};
  EXPECT_EQ(none.summary(), "");
  EXPECT_EQ(none.header(), R"({"autoLogin":"","dryRun":false,"fix":[]})");
  PowerSetupPlan disable{.autoLogin = PowerSetupPlan::Disable{}};
  EXPECT_EQ(disable.summary(), "자동 로그인 끄기");

  for (const auto& plan : {enable, none, disable}) {
    SCOPED_TRACE(plan.header());
    EXPECT_EQ(PowerSetupPlan::fromHeader(plan.header()), plan);
  }
  EXPECT_FALSE(PowerSetupPlan::fromHeader(R"({"autoLogin":"enable","dryRun":false,"fix":[]})"));
  EXPECT_FALSE(PowerSetupPlan::fromHeader("not json"));
}

TEST(PowerSetupOutput, ReadsTheHelpersLines) {
  struct Case {
    const char* name;
    const char* output;
    Outcome outcome;
    std::optional<std::string> message;
  } cases[] = {
      {"done", "step\twol-nic\tchanged\trestarted\tenp3s0\ndone\n", Outcome::Done, std::nullopt},
      {"a failed step", "step\tauto-login\tfailed\tbad-password\t\r\ndone\r\n", Outcome::Partial,
       std::nullopt},
      {"no done", "step\tauto-login\tfailed\tbad-password\t\n", Outcome::Failed,
       "자동 설정 도우미가 중간에 끝났어요"},
      {"error then done", "error\tnot-elevated\t\ndone\n", Outcome::Failed,
       "관리자 권한을 받지 못해 아무것도 바꾸지 않았어요"},
      {"exception", "error\texception\tboom\n", Outcome::Failed, "자동 설정 도우미가 멈췄어요: boom"},
      {"nothing to do", "done\n", Outcome::Done, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = PowerSetupOutput::report(c.output);
    EXPECT_EQ(report.result.outcome, c.outcome);
    EXPECT_EQ(report.result.message, c.message);
  }
  auto restarted = PowerSetupOutput::report("step\twol-nic\tchanged\trestarted\tenp3s0\ndone\n");
  ASSERT_EQ(restarted.result.steps.size(), 1u);
  EXPECT_EQ(restarted.result.steps[0].note, "enp3s0 · 랜카드를 잠깐 다시 켰어요");
  EXPECT_EQ(restarted.result.steps[0].state, State::Changed);

  auto planned = PowerSetupOutput::report("plan\twol-nic\tethtool\t\nplan\tauto-login\tenable\tx\ndone\n");
  std::vector<PowerSetupReport::Planned> expected = {{"wol-nic", "ethtool"}, {"auto-login", "x"}};
  EXPECT_EQ(planned.planned, expected);
}

TEST(PowerSetupOutput, NotesAndLines) {
  EXPECT_EQ(PowerSetupOutput::note("auto-login", "logon-error", "1326"),
            "계정을 확인하지 못했어요 (오류 1326)");
  EXPECT_EQ(PowerSetupOutput::note("auto-login", "logon-error", ""), "계정을 확인하지 못했어요 (오류 ?)");
  EXPECT_EQ(PowerSetupOutput::note("x", "already", ""), std::nullopt);
  EXPECT_EQ(PowerSetupOutput::note("x", "whatever", std::string(400, 'a')), std::string(300, 'a'));
  EXPECT_EQ(PowerSetupOutput::errorText("other", ""), "자동 설정을 하지 못했어요");
  EXPECT_EQ(PowerSetupOutput::line({"step", "a\t\tb\r\nc", ""}), "step\ta b c\t\n");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
