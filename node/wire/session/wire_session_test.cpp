/*
 * Pins the JSON form of a session summary and its display state: which keys are written, which may
 * be missing, and which values are refused. Most tests start from minimalSession and change what
 * they need, or build JSON text by hand and decode it. Optional fields get particular care,
 * because zero, an empty list and an absent value must stay distinct. Reading is strict for the
 * display state but lenient for the share role.
 */
#include "node/wire/session/wire_session.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

// Upper case matters here: the expected JSON below contains this text as it stands, so the encoder
// has to write session identifiers in upper case, unlike the lower-case group item keys.
constexpr const char* kId = "1F0C2B3A-4D5E-6F70-8192-A3B4C5D6E7F8";

// Sets just the identifier and title. The idle display, zero running agents and false starting
// flag expected below come from the defaults of the type.
WireSession minimalSession() {
  return WireSession{.id = *base::Uuid::parse(kId), .title = "버그 고치기"};
}

// For sessions that must encode; the result is unwrapped without a check of its own.
std::string encoded(const WireSession& session) { return encodeWire(session).value(); }

TEST(WireSession, MinimalSummaryHasOnlyTheRequiredKeys) {
  EXPECT_EQ(encoded(minimalSession()),
            std::string(R"({"display":{"state":"idle"},"id":")") + kId +
                R"(","runningAgents":0,"starting":false,"title":"버그 고치기"})");
}

TEST(WireDisplay, WritesCountAndCodeOnlyWhenPresent) {
  struct Case {
    const char* name;
    WireDisplay display;
    const char* json;
  };
  // Exit code 0 must appear in the JSON because the field is set. An encoder that tested the
  // number instead of its presence would drop it and fail the second case.
  const Case cases[] = {
      {"idle", {.state = WireDisplay::State::Idle}, R"({"state":"idle"})"},
      {"exit code 0 is written",
       {.state = WireDisplay::State::Exited, .code = 0},
       R"({"code":0,"state":"exited"})"},
      {"awaiting two answers",
       {.state = WireDisplay::State::AwaitingPermission, .count = 2},
       R"({"count":2,"state":"awaitingPermission"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeWire(c.display).value(), c.json);
    EXPECT_EQ(decodeWire<WireDisplay>(c.json).value(), c.display);
  }
}

// A field added to the type should be set here as well, otherwise its loss in coding would go
// unnoticed.
TEST(WireSession, EveryFieldRoundTrips) {
  WireSession session = minimalSession();
  session.display = {.state = WireDisplay::State::AwaitingPermission, .count = 3};
  session.lastMessage = "src/main.cpp를 고쳤어요";
  session.runningAgents = 2;
  session.starting = true;
  session.launchError = "claude를 찾지 못했어요";
  session.model = "opus";
  session.effort = "high";
  session.pendingModel = "sonnet";
  session.pendingEffort = "low";
  // The session title is left unset on purpose of coverage within a nested record, and the time
  // ends in 250 milliseconds, so rounding to whole seconds would break the final comparison.
  session.openedBy = WireOpenedBy{.node = *base::Uuid::parse(kId),
                                  .machineName = "노트북",
                                  .session = *base::Uuid::parse(kId),
                                  .sessionTitle = std::nullopt,
                                  .at = base::Date::fromMilliseconds(1700000000250)};
  session.background = 3;
  session.backgroundAgents = 1;
  // Zero differs from the absent value, so the round trip fails if zero is treated as unset.
  session.memos = 0;
  session.shares = std::vector<WireShare>{{.account = "a1",
                                           .name = "Kim",
                                           .email = "kim@example.com",
                                           .role = WireShareRole::Write,
                                           .state = WireShareState::Active,
                                           .viewing = true}};
  session.role = WireShareRole::Write;
  session.watchers = std::vector<std::string>{"Kim", "Lee"};

  const std::string text = encoded(session);
  auto decoded = decodeWire<WireSession>(text);
  // Stops before value() is used and prints the decoder's reason when reading fails.
  ASSERT_TRUE(decoded.isOk()) << decoded.error().description();
  EXPECT_EQ(decoded.value(), session);
}

TEST(WireSession, ReadingRules) {
  const std::string id = kId;
  const std::string display = R"("display":{"state":"working"})";
  // This fragment ends with a comma and the display fragment does not, which is why the cases
  // append text that starts with ",".
  const std::string base = R"("id":")" + id + R"(","title":"t","runningAgents":1,)";
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  // 2147483648 is one more than the largest signed 32-bit number, 2147483647, so it is refused.
  // The negative code lies above the lower bound of -2147483648 and is accepted. An unknown key is
  // skipped whatever its value, but a known key with the wrong type fails the whole session.
  const Case cases[] = {
      {"all required", "{" + base + display + R"(,"starting":false})", true},
      {"lower-case id reads",
       R"({"id":"1f0c2b3a-4d5e-6f70-8192-a3b4c5d6e7f8","title":"t",)"
       R"("runningAgents":1,)" +
           display + R"(,"starting":false})",
       true},
      {"unknown keys are ignored", "{" + base + display + R"(,"starting":false,"x":[null]})", true},
      {"starting as a string", "{" + base + display + R"(,"starting":"false"})", false},
      {"missing starting", "{" + base + display + "}", false},
      {"id not a UUID",
       R"({"id":"abc","title":"t","runningAgents":1,)" + display + R"(,"starting":false})", false},
      {"unknown display state", "{" + base + R"("display":{"state":"paused"},"starting":false})",
       false},
      {"exit code beyond 32 bits",
       "{" + base + R"("display":{"state":"exited","code":2147483648},"starting":false})", false},
      {"negative exit code",
       "{" + base + R"("display":{"state":"exited","code":-1073741510},"starting":false})", true},
      {"null optional", "{" + base + display + R"(,"starting":false,"lastMessage":null})", true},
      {"fraction in runningAgents",
       R"({"id":")" + id + R"(","title":"t","runningAgents":1.5,)" + display +
           R"(,"starting":false})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeWire<WireSession>(c.json);
    EXPECT_EQ(decoded.isOk(), c.ok);
  }
}

TEST(WireSession, NullLastMessageReadsAsAbsent) {
  const std::string json = std::string(R"({"display":{"state":"idle"},"id":")") + kId +
                           R"(","lastMessage":null,"runningAgents":0,"starting":false,)"
                           R"("title":"버그 고치기"})";
  // Comparing with the minimal session proves that null leaves the field unset, rather than
  // setting it to an empty string.
  EXPECT_EQ(decodeWire<WireSession>(json).value(), minimalSession());
}

TEST(WireSession, AnyRoleOtherThanWriteReadsAsRead) {
  // "Write" with a capital falls back to Read, so the match is case-sensitive. The fallback grants
  // the lesser role for an unknown name instead of failing the session.
  for (const char* role : {"read", "admin", "Write", ""}) {
    SCOPED_TRACE(role);
    const std::string json = std::string(R"({"display":{"state":"idle"},"id":")") + kId +
                             R"(","role":")" + role +
                             R"(","runningAgents":0,"starting":false,"title":"t"})";
    auto decoded = decodeWire<WireSession>(json);
    ASSERT_TRUE(decoded.isOk()) << decoded.error().description();
    EXPECT_EQ(decoded.value().role, WireShareRole::Read);
  }
}

TEST(WireSession, WatchersCompareInOrder) {
  WireSession a = minimalSession();
  WireSession b = minimalSession();
  a.watchers = std::vector<std::string>{"Kim", "Lee"};
  b.watchers = std::vector<std::string>{"Lee", "Kim"};
  EXPECT_NE(a, b);
  // An empty list that is present is a set optional, so it differs from the unset one in the
  // minimal session.
  b.watchers = std::vector<std::string>{};
  EXPECT_NE(minimalSession(), b) << "present but empty differs from absent";
}

TEST(WireDisplay, StateFromRawText) {
  EXPECT_EQ(base::enumFromRaw<WireDisplay::State>("awaitingPermission"),
            WireDisplay::State::AwaitingPermission);
  // Raw names match by exact case, and a miss gives an empty optional rather than a default state.
  EXPECT_EQ(base::enumFromRaw<WireDisplay::State>("Exited"), std::nullopt);
}

}  // namespace
}  // namespace varnel::wire
