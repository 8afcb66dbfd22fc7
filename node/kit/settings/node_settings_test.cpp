#include "node/kit/settings/node_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using wire::WireNodeSettingsChange;

struct Logged {
  std::vector<std::pair<platform::LogLevel, std::string>> lines;
  platform::LogLines sink() {
    return platform::LogLines{[this](platform::LogLevel level, const std::string& message) {
      lines.emplace_back(level, message);
    }};
  }
};

const base::Clock::WallTime kNow{std::chrono::seconds(1'800'000'000)};

void writeText(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

NodeSettings lockedDown() {
  NodeSettings s;
  s.allowShells = false;
  s.allowScreen = false;
  s.allowRemotePower = false;
  return s;
}

TEST(NodeSettings, LoadsByTheRulesOfEachKey) {
  NodeSettings keepNumber;  // a number where a mode text belongs
  NodeSettings hoursText;
  NodeSettings push;
  push.pushNotifications = true;
  NodeSettings full;
  full.model = "opus";
  full.keepAwake = KeepAwake::Always;
  full.externalSessionHours = 48;
  full.onboarding = OnboardingRecord{1, {"claude", "x"}};
  struct Case {
    const char* name;
    std::string_view bytes;
    std::optional<NodeSettings> settings;
  };
  const Case cases[] = {
      {"empty object", "{}", NodeSettings{}},
      {"keepAwake unknown text", R"({"keepAwake":"sometimes"})", NodeSettings{}},
      {"keepAwake number", R"({"keepAwake":3})", keepNumber},
      {"hours as text", R"({"externalSessionHours":"12"})", hoursText},
      {"push flag as text", R"({"pushNotifications":"no"})", push},
      {"onboarding without version", R"({"onboarding":{"done":[]}})", NodeSettings{}},
      {"full", R"({"model":"opus","keepAwake":"always","externalSessionHours":48,
                  "onboarding":{"version":1,"done":["claude","x"]},"unknown":[1]})",
       full},
      {"allowShells as text", R"({"allowShells":"yes"})", std::nullopt},
      {"model as number", R"({"model":5})", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NodeSettings::decode(c.bytes), c.settings);
  }
}

TEST(NodeSettings, SavedFileReadsBackWithSortedKeys) {
  test_support::TempFolder folder("varnel-settings");
  const fs::path file = folder.path() / "nested" / "settings.json";
  NodeSettings settings;
  settings.effort = "high";
  settings.externalSessionHours = 0;
  settings = settings.withOnboardingDone({"claude"});
  ASSERT_TRUE(settings.save(file).isOk());
  Logged logged;
  EXPECT_EQ(NodeSettings::load(file, kNow, logged.sink()), settings);
  EXPECT_TRUE(logged.lines.empty());
  const std::string text = base::readWholeFile(file).value();
  EXPECT_LT(text.find("\"allowBypassPermissions\""), text.find("\"allowRemotePower\""));
  EXPECT_NE(text.find("\n  \"keepAwake\": \"working\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"model\""), std::string::npos);
}

TEST(NodeSettings, MissingFileIsDefaultsWithoutAWord) {
  test_support::TempFolder folder("varnel-settings");
  Logged logged;
  EXPECT_EQ(NodeSettings::load(folder.path() / "settings.json", kNow, logged.sink()),
            NodeSettings{});
  EXPECT_TRUE(logged.lines.empty());
}

// An undecodable file: safe defaults, an ERROR line, and the file moved aside so the
// next save does not silently destroy what the owner had.
TEST(NodeSettings, BrokenFileIsMovedAsideWithSafeDefaults) {
  test_support::TempFolder folder("varnel-settings");
  const fs::path file = folder.path() / "settings.json";
  writeText(file, R"({"allowShells":"yes"})");
  Logged logged;
  EXPECT_EQ(NodeSettings::load(file, kNow, logged.sink()), lockedDown());
  ASSERT_EQ(logged.lines.size(), 1u);
  EXPECT_EQ(logged.lines[0].first, platform::LogLevel::Error);
  EXPECT_TRUE(logged.lines[0].second.starts_with(std::string(NodeSettings::kUnreadable) +
                                                 file.string()));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(folder.path() / "settings.json.broken-1800000000"));
}

TEST(NodeSettings, UnreadableFileIsMovedAsideNotTakenForMissing) {
  if (::geteuid() == 0) {
    ASSERT_FALSE(test_support::isUnprivilegedRerun());
    test_support::TempFolder scratch("varnel-settings");
    fs::permissions(scratch.path(), fs::perms::all);
    fs::create_directory(scratch.path() / "run");
    test_support::expectPassesUnprivileged(
        "NodeSettings.UnreadableFileIsMovedAsideNotTakenForMissing", scratch.path() / "run");
    return;
  }
  test_support::TempFolder folder("varnel-settings");
  const fs::path file = folder.path() / "settings.json";
  writeText(file, R"({"allowShells":true})");
  fs::permissions(file, fs::perms::none);
  Logged logged;
  EXPECT_EQ(NodeSettings::load(file, kNow, logged.sink()), lockedDown());
  ASSERT_EQ(logged.lines.size(), 1u);
  EXPECT_EQ(logged.lines[0].first, platform::LogLevel::Error);
  EXPECT_TRUE(fs::exists(folder.path() / "settings.json.broken-1800000000"));
}

TEST(NodeSettings, ApplyingChanges) {
  const auto executable = [](const std::string& path) { return path == "/opt/claude"; };
  NodeSettings withModel;
  withModel.model = "sonnet";
  withModel.effort = "high";
  struct Case {
    const char* name;
    NodeSettings from;
    WireNodeSettingsChange change;
    Requester requester;
    std::variant<NodeSettings, std::string> expected;
  };
  auto with = [](auto edit) {
    NodeSettings s;
    edit(s);
    return s;
  };
  const Case cases[] = {
      {"model normalised", {}, {.model = "  Opus \n"}, Requester::ThisPC,
       with([](NodeSettings& s) { s.model = "opus"; })},
      {"default model removes the key", withModel, {.model = "default"}, Requester::ThisPC,
       with([](NodeSettings& s) { s.effort = "high"; })},
      {"blank model removes the key", withModel, {.model = " \t"}, Requester::ThisPC,
       with([](NodeSettings& s) { s.effort = "high"; })},
      {"unknown model", {}, {.model = " Opus 5 "}, Requester::ThisPC,
       std::string("모르는 모델이에요: Opus 5")},
      {"effort auto removes the key", withModel, {.effort = "auto"}, Requester::ThisPC,
       with([](NodeSettings& s) { s.model = "sonnet"; })},
      {"unknown effort", {}, {.effort = "huge"}, Requester::ThisPC,
       std::string("모르는 노력 수준이에요: huge")},
      {"unknown mode", {}, {.permissionMode = "Plan"}, Requester::ThisPC,
       std::string("모르는 권한 모드예요: Plan")},
      {"mode stored as sent", {}, {.permissionMode = "dontAsk"}, Requester::ThisPC,
       with([](NodeSettings& s) { s.permissionMode = "dontAsk"; })},
      {"executable path", {}, {.claudePath = " /opt/claude\n"}, Requester::ThisPC,
       with([](NodeSettings& s) { s.claudePath = "/opt/claude"; })},
      {"not executable", {}, {.claudePath = "/nope "}, Requester::ThisPC,
       std::string("그 경로에서 실행할 수 있는 파일을 찾지 못했어요: /nope")},
      {"hours 24 is absent", with([](NodeSettings& s) { s.externalSessionHours = 3; }),
       {.externalSessionHours = 24}, Requester::ThisPC, NodeSettings{}},
      {"hours 0", {}, {.externalSessionHours = 0}, Requester::ThisPC,
       with([](NodeSettings& s) { s.externalSessionHours = 0; })},
      {"hours 168", {}, {.externalSessionHours = 168}, Requester::ThisPC,
       with([](NodeSettings& s) { s.externalSessionHours = 168; })},
      {"hours 169", {}, {.externalSessionHours = 169}, Requester::ThisPC,
       NodeSettings::hoursOutOfRange()},
      {"hours -1", {}, {.externalSessionHours = -1}, Requester::ThisPC,
       NodeSettings::hoursOutOfRange()},
      {"flags", {}, {.allowShells = false, .autoApplyClaudeUpdates = true}, Requester::ThisPC,
       with([](NodeSettings& s) {
         s.allowShells = false;
         s.autoApplyClaudeUpdates = true;
       })},
      {"other PC: agent defaults and push", {},
       {.model = "haiku", .pushNotifications = false}, Requester::OtherPC,
       with([](NodeSettings& s) {
         s.model = "haiku";
         s.pushNotifications = false;
       })},
      {"other PC: screen refuses the whole change", {},
       {.model = "haiku", .allowScreen = true}, Requester::OtherPC,
       std::string(WireNodeSettingsChange::kOnlyOnThisPC)},
      {"first refusal wins", {}, {.model = "bad model", .effort = "huge"}, Requester::ThisPC,
       std::string("모르는 모델이에요: bad model")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.from.applying(c.change, c.requester, executable);
    if (const auto* settings = std::get_if<NodeSettings>(&c.expected)) {
      ASSERT_TRUE(result.isOk()) << result.error().message;
      EXPECT_EQ(result.value(), *settings);
    } else {
      ASSERT_TRUE(result.isError());
      EXPECT_EQ(result.error().message, std::get<std::string>(c.expected));
    }
  }
}

TEST(NodeSettings, WireRecordAndSessionDefaults) {
  NodeSettings s;
  s.model = "Not A Model";
  s.permissionMode = "plan";
  s.effort = "xhigh";
  s.externalSessionHours = 500;  // a hand-edited file
  s.handleSecureDesktop = true;
  const auto defaults = s.sessionDefaults();
  EXPECT_FALSE(defaults.model);
  EXPECT_EQ(defaults.permissionMode, core::PermissionMode::Plan);
  EXPECT_EQ(defaults.effort, core::EffortLevel::Xhigh);

  auto plain = NodeSettings{}.wire({});
  EXPECT_EQ(plain.externalSessionHours, 24);
  EXPECT_EQ(plain.pushNotifications, true);
  EXPECT_FALSE(plain.handleSecureDesktop);
  auto record = s.wire({.resolvedClaudePath = wslResolvedClaudePath("Debian", "/usr/bin/claude"),
                        .secureDesktopAvailable = true,
                        .secureDesktopUpdate = true});
  EXPECT_EQ(record.externalSessionHours, 168);
  EXPECT_EQ(record.handleSecureDesktop, true);
  EXPECT_EQ(record.secureDesktopUpdate, true);
  EXPECT_FALSE(record.secureDesktopChanging);
  EXPECT_EQ(record.resolvedClaudePath, "WSL · Debian /usr/bin/claude");
  // Without the feature the secure-desktop fields stay absent.
  EXPECT_FALSE(s.wire({.secureDesktopUpdate = true}).handleSecureDesktop);
}

TEST(Onboarding, StepsPendingAndCompleting) {
  EXPECT_EQ(Onboarding::steps("Windows"),
            (std::vector<std::string>{"account", "claude", "remote", "awake", "advanced"}));
  EXPECT_EQ(Onboarding::steps("macOS").size(), 6u);
  EXPECT_EQ(Onboarding::pending("Windows", {"claude", "account"}, false),
            (std::vector<std::string>{"account", "remote", "awake", "advanced"}));
  EXPECT_EQ(Onboarding::record(OnboardingRecord{7, {"remote"}}, true).pending,
            (std::vector<std::string>{"claude", "awake", "advanced"}));
  EXPECT_EQ(Onboarding::record(std::nullopt, true).version, 1);
  // Unknown names sent are dropped; a stored foreign name stays at the end.
  EXPECT_EQ(Onboarding::completing({"access"}, {"remote", "claude", "nonsense"}),
            (std::vector<std::string>{"claude", "remote", "access"}));
  EXPECT_EQ(Onboarding::logLine({}), "처음 설정을 처음부터 다시 보여요");
  EXPECT_EQ(Onboarding::logLine({"claude", "remote"}), "처음 설정에서 마친 단계: claude, remote");
}

TEST(PermissionModeNotice, Texts) {
  using core::PermissionMode;
  EXPECT_EQ(PermissionModeNotice::text(PermissionMode::BypassPermissions, true, false).code(),
            "permissionMode.bypassAllowed");
  EXPECT_EQ(PermissionModeNotice::text(PermissionMode::BypassPermissions, false, false).code(),
            "permissionMode.bypassOff");
  const wire::WireText launched =
      PermissionModeNotice::text(PermissionMode::BypassPermissions, false, true);
  EXPECT_EQ(launched, wire::WireText::permissionModeUnavailable("bypassPermissions",
                                                                "권한 확인 건너뛰기"));
  EXPECT_EQ(PermissionModeNotice::text(PermissionMode::AcceptEdits, false, false),
            wire::WireText::permissionModeUnavailable("acceptEdits", "편집 자동 승인"));
}

}  // namespace
}  // namespace varnel::kit
