#include "node/wire/state/wire_external_session.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Takeover = WireExternalSession::Takeover;

constexpr const char* kId = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kWorkspace = "11111111-2222-4333-8444-555555555555";

WireExternalSession stopped() {
  return {.id = *base::Uuid::parse(kId),
          .folder = "C:/work/app",
          .title = "빌드 고치기",
          .lastActivity = "2026-03-01T09:30:00Z",
          .running = false};
}

std::string withMember(const std::string& member) {
  return std::string(R"({"id":")") + kId +
         R"(","folder":"f","title":"t","lastActivity":"2026-03-01T09:30:00Z","running":true)" +
         member + "}";
}

TEST(WireExternalSession, KeyIsPrefixAndUpperCaseId) {
  EXPECT_EQ(stopped().key(), std::string("ext:") + kId);
}

TEST(WireExternalSession, StoppedSessionWritesOnlyRequiredKeys) {
  const WireExternalSession session = stopped();
  EXPECT_EQ(
      MUST(encodeWire(session)),
      std::string(R"({"folder":"C:/work/app","id":")") + kId +
          R"(","lastActivity":"2026-03-01T09:30:00Z","running":false,"title":"빌드 고치기"})");
  EXPECT_EQ(decodeWire<WireExternalSession>(MUST(encodeWire(session))).value(), session);
}

TEST(WireExternalSession, RunningSessionRoundTrips) {
  WireExternalSession session = stopped();
  session.running = true;
  session.customTitle = true;
  session.busy = false;
  session.workspaceID = base::Uuid::parse(kWorkspace);
  session.takeover = Takeover::Stopping;
  session.waiting = std::string(WireExternalSession::Waiting::permission);
  const std::string text = MUST(encodeWire(session));
  EXPECT_NE(text.find(R"("takeover":"stopping")"), std::string::npos);
  EXPECT_NE(text.find(R"("waiting":"permission prompt")"), std::string::npos);
  EXPECT_EQ(decodeWire<WireExternalSession>(text).value(), session);
}

TEST(WireExternalSession, TakeoverReadsLeniently) {
  struct Case {
    const char* name;
    std::string member;
    bool ok;
    std::optional<Takeover> takeover;
  };
  const Case cases[] = {
      {"absent", "", true, std::nullopt},
      {"null", R"(,"takeover":null)", true, std::nullopt},
      {"waiting", R"(,"takeover":"waiting")", true, Takeover::Waiting},
      {"stopping", R"(,"takeover":"stopping")", true, Takeover::Stopping},
      {"unknown text", R"(,"takeover":"pausing")", true, std::nullopt},
      {"other case", R"(,"takeover":"Waiting")", true, std::nullopt},
      {"not text", R"(,"takeover":1)", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeWire<WireExternalSession>(withMember(c.member));
    ASSERT_EQ(decoded.isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(decoded.value().takeover, c.takeover);
    }
  }
}

TEST(WireExternalSession, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"unknown waiting text passes", withMember(R"(,"waiting":"something new")"), true},
      {"unknown key ignored", withMember(R"(,"pid":12)"), true},
      {"workspace not a UUID", withMember(R"(,"workspaceID":"abc")"), false},
      {"busy as text", withMember(R"(,"busy":"yes")"), false},
      {"no lastActivity",
       std::string(R"({"id":")") + kId + R"(","folder":"f","title":"t","running":true})", false},
      {"id not a UUID", R"({"id":"x","folder":"f","title":"t","lastActivity":"","running":true})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeWire<WireExternalSession>(c.text).isOk(), c.ok);
  }
}

TEST(WireExternalSession, ReadsIdInEitherCase) {
  std::string text = MUST(encodeWire(stopped()));
  const std::size_t at = text.find(kId);
  for (std::size_t i = at; i < at + 36; ++i) text[i] = static_cast<char>(std::tolower(text[i]));
  EXPECT_EQ(decodeWire<WireExternalSession>(text).value(), stopped());
}

}  // namespace
}  // namespace varnel::wire
