/*
 * Checks the JSON form of the session detail and its parts, and the trimming of background
 * activity for older clients. The tests go through encodeWire and decodeWire, so they cover the
 * field tables together with the hand-written skippedBytes step. emptyDetail and detailJson are a
 * matching pair, the same empty detail as a value and as text; most cases for the whole record
 * start from one of them. Table-driven tests name the running case with SCOPED_TRACE.
 */
#include "node/wire/session/wire_session_detail.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

// The upper-case spelling matters: the id is compared as encoded text, so it must match what the
// encoder writes.
constexpr const char* kId = "1F0C2B3A-4D5E-6F70-8192-A3B4C5D6E7F8";

// The parse result is dereferenced unchecked, which relies on kId being a valid UUID.
WireSessionDetail emptyDetail() { return WireSessionDetail{.id = *base::Uuid::parse(kId)}; }

// The JSON text of an empty detail with `extra` members spliced in after "id".
std::string detailJson(const std::string& extra, const std::string& skippedBytes = "0") {
  // The keys stand in alphabetical order because the encoder's output is compared with this text
  // character by character. Members passed in `extra` need no such order, as those texts are only
  // decoded.
  std::string json = std::string(R"({"agents":[],"changes":[],"id":")") + kId + "\",";
  if (!extra.empty()) json += extra + ",";
  // The value is inserted as raw JSON, which lets a caller pass a quoted text, null or a fraction
  // as well as an integer.
  json += R"("malformedLines":0,"permissions":[],"skippedBytes":)" + skippedBytes + "}";
  return json;
}

// Compares in both directions, so a needed key that is dropped or an unset optional that is
// written shows up at once.
TEST(WireSessionDetail, NothingToShowHasOnlyTheRequiredKeys) {
  EXPECT_EQ(encodeWire(emptyDetail()).value(), detailJson(""));
  EXPECT_EQ(decodeWire<WireSessionDetail>(detailJson("")).value(), emptyDetail());
}

// Gives each optional field of the detail a value, because a field left out of the table would
// otherwise equal its default after decoding and go unnoticed. A new field should be set here too.
TEST(WireSessionDetail, EveryFieldRoundTrips) {
  WireSessionDetail detail = emptyDetail();
  detail.permissions = {WirePermission{.id = *base::Uuid::parse(kId),
                                       .toolName = "Bash",
                                       .displayName = "Bash",
                                       .title = "npm test",
                                       .command = "npm test"}};
  detail.status = WireStatus{.model = "Opus 4.1",
                             .modelID = "claude-opus-4-1",
                             .effort = "high",
                             .contextPercent = 42,
                             .contextTokens = 84000,
                             .contextWindowSize = 200000};
  detail.permissionMode = "acceptEdits";
  // The first agent leaves depth at 0 and has no end; the second is its child at depth 1 and has
  // ended. Between them they cover optional keys both present and absent. The odd 123 milliseconds
  // would reveal a date cut to whole seconds.
  detail.agents = {
      WireAgent{.id = "a1",
                .type = "general-purpose",
                .description = "테스트 돌리기",
                .toolUseID = "toolu_01",
                .status = "running",
                .runsInBackground = true,
                .startedAt = base::Date::fromMilliseconds(1700000000123),
                .toolCount = 4,
                .currentTool = "Bash npm test"},
      WireAgent{.id = "a2",
                .depth = 1,
                .type = "Explore",
                .status = "finished",
                .startedAt = base::Date::fromMilliseconds(1700000000500),
                .endedAt = base::Date::fromMilliseconds(1700000009000)},
  };
  detail.changes = {"C:/work/app/src/main.cpp", "C:/work/app/README.md"};
  detail.hint = WireHint{.kind = WireHint::Kind::FolderTrust, .stuck = true};
  detail.notice = "할 일 3개 모두 끝남";
  detail.skippedBytes = 1048576;
  detail.malformedLines = 2;
  detail.turnStartedAt = base::Date::fromMilliseconds(1700000001000);
  // The background phase survives here because encoding does not filter by client; only
  // detailForFeatures removes it.
  detail.activity = WireActivity{.phase = WireActivity::Phase::Background,
                                 .backgroundTasks = 1,
                                 .backgroundWork = std::vector<WireBackgroundTask>{
                                     {.kind = "shell", .summary = "npm run dev"}}};
  WireRemoteChild child;
  child.id = *base::Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
  child.machine = "m1";
  child.machineName = "노트북";
  child.folder = "/home/me/app";
  child.task = "테스트 돌리기";
  child.state = WireRemoteChild::State::Working;
  child.startedAt = base::Date::fromMilliseconds(1700000000000);
  detail.remoteChildren = std::vector<WireRemoteChild>{child};
  // Zero is set on purpose: a present 0 must come back as 0 and not as an absent count.
  detail.viewers = 0;
  detail.exitReason = std::string(WireSessionDetail::exitFolderTrust);
  detail.tasks = std::vector<WireTask>{
      {.id = "1",
       .subject = "빌드 고치기",
       .activeForm = "빌드 고치는 중",
       .status = WireTask::Status::InProgress},
      {.id = "2", .subject = "테스트", .status = WireTask::Status::Completed},
  };
  detail.suggestion = "테스트도 돌려줘";
  detail.noticeText = WireText::tasksDone(2);

  auto decoded = decodeWire<WireSessionDetail>(encodeWire(detail).value());
  // Stops the test on a failed decode, with the reason in the output, before value() is used
  // below.
  ASSERT_TRUE(decoded.isOk()) << decoded.error().description();
  EXPECT_EQ(decoded.value(), detail);
}

// An unset `stuck` must leave no key behind, neither null nor false.
TEST(WireHint, StuckIsWrittenOnlyWhenPresent) {
  EXPECT_EQ(encodeWire(WireHint{.kind = WireHint::Kind::FolderTrust}).value(),
            R"({"kind":"folderTrust"})");
  EXPECT_EQ(encodeWire(WireHint{.kind = WireHint::Kind::FolderTrust, .stuck = true}).value(),
            R"({"kind":"folderTrust","stuck":true})");
  EXPECT_EQ(decodeWire<WireHint>(R"({"kind":"waitingInTerminal"})").value().kind,
            WireHint::Kind::WaitingInTerminal);
}

TEST(WireTask, StatusReadsLeniently) {
  struct Case {
    const char* status;
    WireTask::Status read;
    const char* written;
  };
  // The first column is JSON text with its own quotes, since it is spliced straight into the
  // record. The last three rows name no case: a different spelling, a different letter case and an
  // empty text all read as Pending.
  const Case cases[] = {
      {R"("completed")", WireTask::Status::Completed, "completed"},
      {R"("inProgress")", WireTask::Status::InProgress, "inProgress"},
      {R"("pending")", WireTask::Status::Pending, "pending"},
      {R"("in_progress")", WireTask::Status::Pending, "pending"},
      {R"("Completed")", WireTask::Status::Pending, "pending"},
      {R"("")", WireTask::Status::Pending, "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto task =
        decodeWire<WireTask>(std::string(R"({"id":"1","subject":"s","status":)") + c.status + "}");
    ASSERT_TRUE(task.isOk()) << task.error().description();
    EXPECT_EQ(task.value().status, c.read);
    // Encoding again shows that the original text is not kept: "in_progress" comes back out as
    // "pending". The keys are expected in alphabetical order, not in the order of the field table.
    EXPECT_EQ(encodeWire(task.value()).value(),
              std::string(R"({"id":"1","status":")") + c.written + R"(","subject":"s"})");
  }
}

// The fallback to Pending covers unknown texts only. A number, a missing key and a null each fail
// the record.
TEST(WireTask, StatusMustBeAText) {
  EXPECT_FALSE(decodeWire<WireTask>(R"({"id":"1","subject":"s","status":1})").isOk());
  EXPECT_FALSE(decodeWire<WireTask>(R"({"id":"1","subject":"s"})").isOk());
  EXPECT_FALSE(decodeWire<WireTask>(R"({"id":"1","subject":"s","status":null})").isOk());
}

// One bad field, however deep, fails the whole detail, and the error's path names the place, with
// list positions in brackets as in agents[0].startedAt.
TEST(WireSessionDetail, ReadingFailsTheWholeRecord) {
  struct Case {
    const char* name;
    std::string json;
    std::string path;  // where the failure is reported; empty when it reads
  };
  // A complete agent, used as the counterpart to the row without startedAt: it shows that the
  // missing key alone causes that failure.
  const std::string agent =
      R"({"id":"a","depth":0,"type":"t","status":"running","runsInBackground":false,)"
      R"("startedAt":1500,"toolCount":0})";
  // Rows about a bad or missing needed key spell out the whole record, because detailJson always
  // supplies valid ones. An unknown hint kind fails here, whereas an unknown task status would be
  // read as Pending.
  const Case cases[] = {
      {"unknown hint kind", detailJson(R"("hint":{"kind":"folderTrustStuck"})"), "hint.kind"},
      {"date as a string", detailJson(R"("turnStartedAt":"2024-01-01T00:00:00Z")"),
       "turnStartedAt"},
      {"id not a UUID",
       R"({"agents":[],"changes":[],"id":"x","malformedLines":0,"permissions":[],)"
       R"("skippedBytes":0})",
       "id"},
      {"missing changes",
       std::string(R"({"agents":[],"id":")") + kId +
           R"(","malformedLines":0,"permissions":[],"skippedBytes":0})",
       "changes"},
      {"agent without startedAt",
       std::string(R"({"agents":[{"id":"a","depth":0,"type":"t","status":"running",)"
                   R"("runsInBackground":false,"toolCount":0}],"changes":[],"id":")") +
           kId + R"(","malformedLines":0,"permissions":[],"skippedBytes":0})",
       "agents[0].startedAt"},
      {"complete agent reads",
       std::string(R"({"agents":[)") + agent + R"(],"changes":[],"id":")" + kId +
           R"(","malformedLines":0,"permissions":[],"skippedBytes":0})",
       ""},
      {"status percent with a fraction", detailJson(R"("status":{"contextPercent":42.5})"),
       "status.contextPercent"},
      {"null optionals read as absent",
       detailJson(R"("hint":null,"status":null,"tasks":null,"viewers":null)"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeWire<WireSessionDetail>(c.json);
    // An empty path doubles as the mark for a row that must decode, so one comparison covers both
    // outcomes.
    ASSERT_EQ(decoded.isOk(), c.path.empty());
    if (decoded.isError()) {
      EXPECT_EQ(decoded.error().path, c.path);
    }
  }
}

TEST(WireSessionDetail, SkippedBytesIsAnUnsigned64BitInteger) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
  };
  // The rows walk the branches of the reader. 2^63 - 1 is the largest exact integer;
  // 1.8446744073709550e19 lands on the nearest double, 2^64 - 2048, the last one below the limit;
  // and 2^64 itself is the first value refused. 4096.0 passes since its fraction is zero.
  const Case cases[] = {
      {"0", true, 0},
      {"9223372036854775807", true, 9223372036854775807ull},
      // Above 2^63 only the double survives; 2^63 itself is exact in a double.
      {"9223372036854775808", true, 9223372036854775808ull},
      {"1.8446744073709550e19", true, 18446744073709549568ull},
      {"18446744073709551616", false, 0},
      {"1e30", false, 0},
      {"-1", false, 0},
      {"12.5", false, 0},
      {"4096.0", true, 4096},
      {"\"4096\"", false, 0},
      {"null", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decodeWire<WireSessionDetail>(detailJson("", c.text));
    ASSERT_EQ(decoded.isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(decoded.value().skippedBytes, c.value);
    } else {
      // Both the missing-value branch, reached by null, and the errors from the number reader must
      // carry the key.
      EXPECT_EQ(decoded.error().path, "skippedBytes");
    }
  }
}

// The two values sit on either side of the switch from integer to double output. The first is
// compared as text, to show that no digit is lost. The second is compared after reading it back,
// so the test does not depend on how the double is spelled; 2^63 is a power of two and survives
// exactly.
TEST(WireSessionDetail, LargeSkippedBytesWriteAsTheirValue) {
  WireSessionDetail detail = emptyDetail();
  detail.skippedBytes = 9223372036854775807ull;
  EXPECT_EQ(encodeWire(detail).value(), detailJson("", "9223372036854775807"));
  detail.skippedBytes = 9223372036854775808ull;
  auto back = decodeWire<WireSessionDetail>(encodeWire(detail).value());
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back.value().skippedBytes, 9223372036854775808ull);
}

TEST(WireSessionDetail, BackgroundActivityNeedsTheFeature) {
  using Phase = WireActivity::Phase;
  const std::vector<std::string> knows = {"thoughtSegments", "turnActivityBackground"};
  // Near misses: "turnActivity" is only a prefix of the feature, and the last entry differs in its
  // first letter's case. Neither may count as the feature.
  const std::vector<std::string> older = {"thoughtSegments", "turnActivity",
                                          "TurnActivityBackground"};
  struct Case {
    const char* name;
    std::optional<Phase> phase;
    const std::vector<std::string>& features;
    bool keepsActivity;
  };
  // Only the background phase combined with a missing feature drops the activity. The tool and
  // thinking rows show that other phases pass to older clients, and the last row covers a detail
  // with no activity to inspect.
  const Case cases[] = {
      {"background to a client that knows it", Phase::Background, knows, true},
      {"background to an older client", Phase::Background, older, false},
      {"background to a client without features", Phase::Background, {}, false},
      {"tool to an older client", Phase::Tool, older, true},
      {"thinking to an older client", Phase::Thinking, older, true},
      {"no activity", std::nullopt, older, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireSessionDetail detail = emptyDetail();
    // A value outside the activity, so that the comparison below also catches trimming that loses
    // other fields.
    detail.changes = {"a.txt"};
    if (c.phase) {
      detail.activity = WireActivity{.phase = *c.phase, .backgroundTasks = 2};
    }
    // The expected detail is the input with at most its activity removed, which makes the check
    // cover every field.
    WireSessionDetail expected = detail;
    if (!c.keepsActivity) expected.activity.reset();
    EXPECT_EQ(detailForFeatures(detail, c.features), expected);
  }
}

// The name lookup itself is strict and gives nothing for "in_progress"; the lenient reading of a
// task's status belongs to its field table.
TEST(WireHint, KindFromRawText) {
  EXPECT_EQ(base::enumFromRaw<WireHint::Kind>("blankScreen"), WireHint::Kind::BlankScreen);
  EXPECT_EQ(base::enumFromRaw<WireHint::Kind>("blank"), std::nullopt);
  EXPECT_EQ(base::enumFromRaw<WireTask::Status>("in_progress"), std::nullopt);
}

}  // namespace
}  // namespace varnel::wire
