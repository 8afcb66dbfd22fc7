#include "node/wire/state/wire_node_settings.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

TEST(WireNodeSettings, EmptyObjectReadsDefaults) {
  const WireNodeSettings settings = decodeWire<WireNodeSettings>("{}").value();
  EXPECT_EQ(settings, (WireNodeSettings{}));
  EXPECT_TRUE(settings.allowShells);
  EXPECT_TRUE(settings.allowScreen);
  EXPECT_FALSE(settings.allowBypassPermissions);
  EXPECT_EQ(MUST(encodeWire(settings)),
            R"({"allowBypassPermissions":false,"allowScreen":true,"allowShells":true})");
}

TEST(WireNodeSettings, NullBooleansReadAsTheirDefaults) {
  const WireNodeSettings settings =
      decodeWire<WireNodeSettings>(R"({"allowShells":null,"allowBypassPermissions":null,)"
                                   R"("allowScreen":false,"model":null})")
          .value();
  EXPECT_TRUE(settings.allowShells);
  EXPECT_FALSE(settings.allowBypassPermissions);
  EXPECT_FALSE(settings.allowScreen);
  EXPECT_EQ(settings.model, std::nullopt);
}

TEST(WireNodeSettings, RoundTripsEveryField) {
  const WireNodeSettings settings{.model = "opus",
                                  .permissionMode = "acceptEdits",
                                  .effort = "high",
                                  .claudePath = "C:/tools/claude.exe",
                                  .allowShells = false,
                                  .allowScreen = true,
                                  .allowBypassPermissions = true,
                                  .resolvedClaudePath = "WSL · Ubuntu /home/me/.local/bin/claude",
                                  .externalSessionHours = 24,
                                  .pushNotifications = true,
                                  .pushDelayWhenActive = false,
                                  .autoApplyClaudeUpdates = true,
                                  .subagentsFollowSessionMode = false,
                                  .allowRemoteSessions = true,
                                  .handleSecureDesktop = false,
                                  .secureDesktopUpdate = true,
                                  .secureDesktopChanging = true};
  EXPECT_EQ(decodeWire<WireNodeSettings>(MUST(encodeWire(settings))).value(), settings);
}

TEST(WireNodeSettings, WrongTypesFail) {
  for (const char* text : {R"({"allowShells":"yes"})", R"({"model":1})",
                           R"({"externalSessionHours":"24"})", R"({"pushNotifications":0})"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(decodeWire<WireNodeSettings>(text).isError());
  }
}

TEST(WireNodeSettings, SecureDesktopChangingMakesADifference) {
  WireNodeSettings changing{};
  changing.secureDesktopChanging = true;
  EXPECT_NE(WireNodeSettings{}, changing);
}

TEST(WireNodeSettingsChange, Reading) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    bool empty;
  };
  const Case cases[] = {
      {"no known key", R"({"resolvedClaudePath":"x","secureDesktopUpdate":true})", true, true},
      {"model null is a reset", R"({"model":null})", true, false},
      {"allowShells null is nothing", R"({"allowShells":null})", true, true},
      {"hours out of range still read", R"({"externalSessionHours":500})", true, false},
      {"model as a number", R"({"model":5})", false, false},
      {"claudePath as a list", R"({"claudePath":[]})", false, false},
      {"allowScreen as text", R"({"allowScreen":"true"})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeWire<WireNodeSettingsChange>(c.text);
    ASSERT_EQ(decoded.isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(decoded.value().isEmpty(), c.empty);
    }
  }
}

TEST(WireNodeSettingsChange, FromAnotherPCOnlyModelEffortModeAndPush) {
  struct Case {
    const char* text;
    bool allowed;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"model":"opus","permissionMode":"plan","effort":null})", true},
      {R"({"pushNotifications":false,"pushDelayWhenActive":true})", true},
      {R"({"model":"opus","allowShells":true})", false},
      {R"({"allowScreen":false})", false},
      {R"({"allowBypassPermissions":true})", false},
      {R"({"claudePath":null})", false},
      {R"({"externalSessionHours":24})", false},
      {R"({"autoApplyClaudeUpdates":true})", false},
      {R"({"subagentsFollowSessionMode":true})", false},
      {R"({"allowRemoteSessions":true})", false},
      {R"({"handleSecureDesktop":false})", false},
      // A null boolean is no change at all, so it does not count against the rule.
      {R"({"model":"opus","allowShells":null})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeWire<WireNodeSettingsChange>(c.text).value().allowedFromOtherPC(), c.allowed);
  }
  EXPECT_EQ(WireNodeSettingsChange::kOnlyOnThisPC,
            "셸·원격 화면·권한 확인 건너뛰기 허용, claude 경로, 다른 곳에서 연 세션 보기, Claude "
            "Code 업데이트 자동 적용, 서브에이전트 권한 모드, 다른 PC가 세션을 열기, 관리자 권한 "
            "창 원격 처리는 그 PC에서만 바꿀 수 있어요");
}

TEST(WireNodeSettingsChange, ResetSurvivesWritingAndReading) {
  const WireNodeSettingsChange reset =
      decodeWire<WireNodeSettingsChange>(R"({"model":null})").value();
  EXPECT_EQ(reset.model, "");
  const std::string text = MUST(encodeWire(reset));
  EXPECT_EQ(text, R"({"model":""})");
  EXPECT_EQ(decodeWire<WireNodeSettingsChange>(text).value(), reset);
  EXPECT_EQ(MUST(encodeWire(WireNodeSettingsChange{})), "{}");
}

TEST(WireNodeSettingsChange, RoundTripsEveryField) {
  const WireNodeSettingsChange change{.model = "sonnet",
                                      .permissionMode = "",
                                      .effort = "low",
                                      .claudePath = "",
                                      .allowShells = true,
                                      .allowScreen = false,
                                      .allowBypassPermissions = false,
                                      .externalSessionHours = 0,
                                      .pushNotifications = false,
                                      .pushDelayWhenActive = true,
                                      .autoApplyClaudeUpdates = false,
                                      .subagentsFollowSessionMode = true,
                                      .allowRemoteSessions = false,
                                      .handleSecureDesktop = true};
  EXPECT_EQ(decodeWire<WireNodeSettingsChange>(MUST(encodeWire(change))).value(), change);
}

}  // namespace
}  // namespace varnel::wire
