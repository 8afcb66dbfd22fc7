/*
 * Exercises the readiness verdicts at three levels: judge() on facts built by hand, describe() on
 * results built by hand, and read() on a fixture tree of sysfs and /etc files. The tests index the
 * checks by position, so they hold the order wol-nic, auto-login, wired as well as the contents.
 * Notes are compared as whole strings, so a reworded message has to be changed here too.
 */
#include "node/core/power/power_checks.h"

#include <gtest/gtest.h>

#include "node/core/power/power_fixture_testing.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using wire::WireLAN;
using wire::WirePower;
using Adapter = PowerChecks::Adapter;

// The lower-case name matters: AutoLoginAndWired has the login screen sign in "Alice" and still
// expects it to count as this account.
const WindowsAccount kAlice{WindowsAccount::Kind::Local, "alice", "desk"};

TEST(PowerChecks, WakeOnLANVerdicts) {
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    // Unset is the third verdict, unknown: power/wakeup allows waking but the Wake-on letters are
    // empty.
    std::optional<bool> ok;
    std::optional<std::string> note;
    bool fixable;
  } cases[] = {
      {"no adapter", {}, false, "유선 랜카드가 없어요", false},
      {"unknown without admin", {{.name = "enp3s0", .wakeup = "enabled", .up = true}}, std::nullopt,
       "enp3s0", true},
      {"device may not wake", {{.name = "enp3s0", .wakeup = "disabled", .wakeOn = "g", .up = true}},
       false, "enp3s0 · 이 장치로 컴퓨터의 대기 모드 해제가 꺼져 있어요", true},
      {"magic packet on", {{.name = "enp3s0", .wakeup = "enabled", .wakeOn = "pumbg", .up = true}},
       true, "enp3s0", false},
      {"magic packet off", {{.name = "enp3s0", .wakeup = "enabled", .wakeOn = "d", .up = true}},
       false, "enp3s0 · 매직 패킷으로 깨우기가 꺼져 있어요", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto readiness = PowerChecks::judge({.adapters = c.adapters}, {});
    ASSERT_FALSE(readiness.checks.empty());
    EXPECT_EQ(readiness.checks[0].id, "wol-nic");
    EXPECT_EQ(readiness.checks[0].ok, c.ok);
    EXPECT_EQ(readiness.checks[0].note, c.note);
    // True when the list is exactly this one item, so an extra auto-login entry would fail the
    // fixable rows.
    EXPECT_EQ(readiness.fixable == std::vector<std::string>{"wol-nic"}, c.fixable);
  }
}

// eno1 comes first, is up and would pass, yet eno2 is judged although it is down: its MAC is the
// one of the wired LAN interface. The MACs differ in letter case, so the match must ignore case.
TEST(PowerChecks, JudgesTheAdapterThatCarriesTheWiredLAN) {
  std::vector<Adapter> adapters = {
      {.name = "eno1", .mac = "aa:bb:cc:dd:ee:01", .wakeOn = "g", .up = true},
      {.name = "eno2", .mac = "AA:BB:CC:DD:EE:02", .wakeOn = "d", .up = false}};
  std::vector<WireLAN> lan = {{.mac = "aa:bb:cc:dd:ee:02", .ip = "192.168.1.5", .prefix = 24, .wired = true}};
  auto readiness = PowerChecks::judge({.adapters = adapters}, lan);
  EXPECT_EQ(readiness.checks[0].note, "eno2 · 매직 패킷으로 깨우기가 꺼져 있어요");
}

TEST(PowerChecks, AutoLoginAndWired) {
  auto on = PowerChecks::judge(
      {.account = kAlice, .displayManager = "gdm3", .autoLoginUser = "Alice"},
      {{.ip = "192.168.1.5", .prefix = 24, .wired = false}});
  ASSERT_EQ(on.checks.size(), 3u);
  EXPECT_EQ(on.checks[1], (WirePower::Check{.id = "auto-login", .ok = true, .note = "alice"}));
  EXPECT_EQ(on.checks[2], (WirePower::Check{.id = "wired", .ok = false, .note = "무선으로만 이어져 있어요"}));
  ASSERT_TRUE(on.autoLogin);
  EXPECT_TRUE(on.autoLogin->on);
  EXPECT_FALSE(on.autoLogin->blocked);

  auto noScreen = PowerChecks::judge({.account = kAlice}, {});
  EXPECT_EQ(noScreen.checks[1], (WirePower::Check{.id = "auto-login", .ok = false}));
  ASSERT_TRUE(noScreen.autoLogin && noScreen.autoLogin->blocked);
  EXPECT_EQ(noScreen.checks[2].note, "LAN에 이어져 있지 않아요");

  // A sign-in user without a known account still passes the check, but there is no account to fill
  // an AutoLoginStatus with, so that part stays empty.
  auto noAccount = PowerChecks::judge({.autoLoginUser = "bob"}, {});
  EXPECT_EQ(noAccount.checks[1], (WirePower::Check{.id = "auto-login", .ok = true}));
  EXPECT_FALSE(noAccount.autoLogin);
}

TEST(PowerChecks, DescribesTheReadinessForTheCommandLine) {
  PowerReadiness readiness{
      .checks = {{.id = "wol-nic", .note = "enp3s0"}, {.id = "auto-login", .ok = false},
                 {.id = "wired", .ok = true}},
      .fixable = {},
      .autoLogin = AutoLoginStatus{.on = false, .account = kAlice, .blocked = "막혀요"}};
  EXPECT_EQ(PowerChecks::describe(readiness),
            "준비 점검:\n  ? wol-nic · enp3s0\n  \u2715 auto-login\n  \u2713 wired\n"
            "자동으로 고칠 것: 없음\n자동 로그인: 꺼짐 · local alice (desk)\n  켤 수 없음: 막혀요");
  PowerSetupReport report{
      .result = {.outcome = WirePower::SetupResult::Outcome::Done,
                 .steps = {{.id = "wol-nic", .state = WirePower::SetupResult::Step::State::Unchanged,
                            .note = "enp3s0"}}},
      .planned = {{"auto-login", "etc/gdm3/daemon.conf"}}};
  EXPECT_EQ(PowerChecks::describe(report),
            "확인만 (아무것도 바꾸지 않았어요): done\n  wol-nic: 이미 돼 있음 · enp3s0\n"
            "  바꿀 것 auto-login: etc/gdm3/daemon.conf");
}

TEST(PowerChecks, ReadsAFixtureTree) {
  testing_support::PowerFixture tree;
  tree.adapter("enp3s0", "aa:bb:cc:dd:ee:01", "disabled");
  tree.put("sys/class/net/wlp2s0/type", "1\n");
  tree.put("sys/class/net/wlp2s0/wireless/x", "");
  tree.put("sys/class/net/docker0/type", "1\n");  // no device: virtual
  tree.put("etc/lightdm/lightdm.conf", "[Seat:*]\nautologin-user=alice\n");
  // Of the three interfaces one remains: wlp2s0 has a wireless folder and docker0 has no device
  // link. No spawner is given, so ethtool is not run and wakeOn stays empty even as root.
  auto facts = PowerChecks::read({.root = tree.root(), .user = std::string("alice")});
  ASSERT_EQ(facts.adapters.size(), 1u);
  EXPECT_EQ(facts.adapters[0],
            (Adapter{.name = "enp3s0", .mac = "aa:bb:cc:dd:ee:01", .wakeup = "disabled", .up = true}));
  ASSERT_TRUE(facts.account);
  EXPECT_EQ(facts.account->user, "alice");
  EXPECT_EQ(facts.displayManager, "lightdm");
  EXPECT_EQ(facts.autoLoginUser, "alice");
  // The "Supports Wake-on:" line comes first and holds the same label; taking it would give
  // "pumbg" instead of the current setting.
  EXPECT_EQ(PowerChecks::wakeOnFrom("\tSupports Wake-on: pumbg\n\tWake-on: g\n"), "g");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
