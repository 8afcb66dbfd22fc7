/*
 * Checks coded messages from three sides: the Korean sentence they render to, the arguments the
 * builders store, and the JSON they are read from and written to. Most tests run a table of cases
 * through one loop, with a trace naming the case that failed. The expected sentences are written
 * out in full rather than taken from the pattern constants, so a wording change has to be made
 * here as well. Several cases build messages by hand from a code and arguments, to reach input the
 * builders do not produce.
 */
#include "node/wire/vocabulary/wire_text.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Code = WireText::Code;

// An empty map passed in must leave no trace: not in args(), not in the JSON, and not in a
// comparison with the builder that passes no map.
TEST(WireText, EmptyArgumentsAreAbsent) {
  const WireText text("note.claudeRestarted", WireText::Args{});
  EXPECT_EQ(text.args(), std::nullopt);
  EXPECT_EQ(MUST(encodeWire(text)), R"({"code":"note.claudeRestarted"})");
  EXPECT_EQ(text, WireText::claudeRestarted());
}

// A node may receive a code it does not know. The message must still decode, compare and encode
// back to the same text, with rendering as the one thing that is missing.
TEST(WireText, UnknownCodeTravelsWithoutRendering) {
  const auto decoded = decodeWire<WireText>(R"({"code":"note.future","args":{"x":"y"}})");
  ASSERT_TRUE(decoded.isOk()) << decoded.error().description();
  const WireText& text = decoded.value();
  EXPECT_EQ(text.known(), std::nullopt);
  EXPECT_EQ(text.korean(), std::nullopt);
  EXPECT_EQ(text, WireText("note.future", {{"x", "y"}}));
  EXPECT_EQ(MUST(encodeWire(text)), R"({"args":{"x":"y"},"code":"note.future"})");
}

// Lookup is case-sensitive, so a capital N is enough to make the code unknown.
TEST(WireText, CodesMatchExactly) {
  EXPECT_EQ(WireText("notice.finished").known(), Code::NoticeFinished);
  EXPECT_EQ(WireText("Notice.finished").known(), std::nullopt);
  // Code{} is just a value of the right type to select the overload. The count has to be raised
  // when a code is added, which also catches one left out of the name table.
  EXPECT_EQ(enumNames(Code{}).size(), 34u);
}

// The writer puts "code" first, yet the output has "args" first, so the keys come out sorted. The
// slash in the value must also stay unescaped.
TEST(WireText, WritesArgumentsBeforeCodeInKeyOrder) {
  EXPECT_EQ(MUST(encodeWire(WireText::remoteFinished("a/b"))),
            R"({"args":{"machine":"a/b"},"code":"note.remoteFinished"})");
}

// Covers the sentences together with their fallbacks: arguments that are missing, unreadable,
// unrecognized or in conflict with each other.
TEST(WireText, KoreanRendering) {
  struct Case {
    const char* name;
    WireText text;
    std::string korean;
  };
  // Some rows pin down precedence. "run timed out" also passes exit code 1, which must not show,
  // and "copy copying" also passes "put", which must not turn the verb into "보냄". For "copy done
  // put 3725 s", 3725 / 3600 is 1 hour and 62 % 60 is 2 minutes, with 5 seconds dropped. "copy
  // without arguments" expects the gap where the count would be, and the last row expects an
  // argument that looks like a placeholder to come out untouched.
  const Case cases[] = {
      {"restarted", WireText::claudeRestarted(), "Claude Code를 새 버전으로 다시 켰어요"},
      {"subagent", WireText::subagentAutoAllowed("Bash"), "자동 허용됨 — 서브에이전트 · Bash"},
      {"remote finished", WireText::remoteFinished("작업실"), "작업실에 맡긴 일이 끝났어요"},
      {"files received", WireText::filesReceived("작업실", 3), "작업실에서 파일 3개를 받았어요"},
      {"tasks done", WireText::tasksDone(4), "할 일 4개 모두 끝남"},
      {"run title", WireText::remoteRunTitle("PC", "ls -la"), "PC에서 실행: ls -la"},
      {"copy put title", WireText::remoteCopyTitle(true, "PC", "a.txt"),
       "PC에 파일 보내기: a.txt"},
      {"copy get title", WireText::remoteCopyTitle(false, "PC", "a.txt"),
       "PC에서 파일 가져오기: a.txt"},
      {"run running 75 s", WireText::remoteRunResult("running", 75, std::nullopt, std::nullopt),
       "실행 중 · 1분 15초"},
      {"run timed out", WireText::remoteRunResult("timedOut", 3600, 1, 2),
       "시간 제한으로 멈춤 · 1시간 0분"},
      {"run stopped", WireText::remoteRunResult("stopped", 1, std::nullopt, std::nullopt),
       "멈춤 · 1초"},
      {"run exit code, no state", WireText(Code::RemoteRunResult, {{"exitCode", "2"}, {"seconds", "5"}}),
       "종료 코드 2 · 5초"},
      {"run negative exit code", WireText::remoteRunResult("done", 5, -1, std::nullopt),
       "종료 코드 -1 · 5초"},
      {"run unreadable exit code", WireText(Code::RemoteRunResult, {{"exitCode", "x"}}),
       "끝남 · 0초"},
      {"run without arguments", WireText(Code::RemoteRunResult), "끝남 · 0초"},
      {"copy done put 3725 s",
       WireText::remoteCopyResult("done", "put", 3, 3725, 10, std::nullopt, std::nullopt),
       "보냄 · 파일 3개 · 1시간 2분"},
      {"copy copying",
       WireText::remoteCopyResult("copying", "put", 1, 0, 0, "a", "b"), "옮기는 중 · 파일 1개 · 0초"},
      {"copy get", WireText::remoteCopyResult("done", "get", 2, 61, 0, std::nullopt, std::nullopt),
       "가져옴 · 파일 2개 · 1분 1초"},
      {"copy without arguments", WireText(Code::RemoteCopyResult), "가져옴 · 파일 개 · 0초"},
      {"switch applied effort reread",
       WireText::modelSwitch(Code::SwitchApplied, "effort", "high", "높음", true),
       "노력 수준을 바꿨어요: 높음. 다음 답은 대화를 처음부터 다시 읽어 조금 느리고 토큰을 더 써요."},
      {"switch applied reread yes",
       WireText(Code::SwitchApplied, {{"kind", "effort"}, {"title", "높음"}, {"reread", "yes"}}),
       "노력 수준을 바꿨어요: 높음"},
      {"switch applied model", WireText::modelSwitch(Code::SwitchApplied, "model", "o", "Opus", false),
       "모델을 바꿨어요: Opus"},
      {"switch saved, no kind", WireText(Code::SwitchSaved, {{"title", "Opus"}}),
       "모델을 정했어요: Opus. 세션을 다시 켜면 적용돼요."},
      {"effort unsupported",
       WireText::modelSwitch(Code::SwitchEffortUnsupported, "effort", "high", "높음", false),
       "노력 수준을 정했어요: 높음. 지금 모델은 노력 수준을 쓰지 않아 노력 수준을 쓰는 모델에서 "
       "적용돼요."},
      {"switch current", WireText::modelSwitch(Code::SwitchCurrent, "effort", "low", "낮음", false),
       "이미 쓰고 있는 노력 수준이에요: 낮음"},
      {"switch canceled", WireText::modelSwitch(Code::SwitchCanceled, "model", "s", "Sonnet", false),
       "모델 바꾸기를 취소했어요: Sonnet"},
      {"bypass allowed", WireText(Code::BypassAllowed),
       "권한 확인 건너뛰기를 허용했어요. 이 세션을 다시 시작하면 켤 수 있어요."},
      {"bypass off", WireText(Code::BypassOff),
       "권한 확인 건너뛰기는 꺼져 있어요. 이 PC의 설정 › 권한 확인 건너뛰기 허용을 켜 주세요."},
      {"mode unavailable", WireText::permissionModeUnavailable("plan", "계획 모드"),
       "계획 모드는 지금 켤 수 없어요. Claude Code 설정에서 먼저 허용해야 해요."},
      {"notice finished with session", WireText::notice(Code::NoticeFinished, "세션 1"),
       "세션 1: 작업을 마쳤어요"},
      {"notice finished external", WireText::notice(Code::NoticeFinishedExternal, std::nullopt),
       "다른 곳에서 연 세션이 작업을 마쳤어요"},
      {"notice permission", WireText::notice(Code::NoticePermission, std::nullopt),
       "권한 요청이나 질문에 답해 주세요"},
      {"notice permission external", WireText::notice(Code::NoticePermissionExternal, "s"),
       "s: 다른 곳에서 연 세션이 답을 기다려요"},
      {"notice exited", WireText::notice(Code::NoticeExited, std::nullopt), "Claude가 종료됐어요"},
      {"notice reply", WireText::notice(Code::NoticeReply, "s", "다 됐어요"), "s: 다 됐어요"},
      {"notice reply without text or session", WireText(Code::NoticeReply), "작업을 마쳤어요"},
      {"memo too long", WireText::memo(Code::MemoTooLong), "메모 한 조각은 64 KB까지 담을 수 있어요."},
      {"memo full", WireText::memo(Code::MemoFull),
       "이 세션 메모장이 가득 찼어요 (500조각·2 MB). 조각을 지우고 다시 담아 주세요."},
      {"memo lines missing", WireText::memo(Code::MemoLinesMissing),
       "고른 줄을 대화에서 찾지 못해 담지 못했어요."},
      {"memo close needs update", WireText::memo(Code::MemoCloseNeedsUpdate),
       "메모가 있는 세션이에요. 앱을 업데이트한 뒤 닫아 주세요."},
      {"memo close has memos", WireText::memo(Code::MemoCloseHasMemos),
       "닫는 사이 이 세션에 메모가 담겼어요. 다시 닫으면 메모도 지울지 물어볼게요."},
      {"history not found", WireText(Code::HistoryNotFound),
       "그 대화 기록을 찾지 못했어요. Claude Code가 지웠을 수 있어요."},
      {"share allow, no name", WireText(Code::ShareAnswered, {{"answer", "allow"}}),
       " 님이 허용했어요"},
      {"share deny", WireText::shareAnswered("민지", "deny"), "민지 님이 거부했어요"},
      {"share approve plan", WireText::shareAnswered("민지", "approvePlan"),
       "민지 님이 계획을 승인했어요"},
      {"share keep planning", WireText::shareAnswered("민지", "keepPlanning"),
       "민지 님이 계속 계획하자고 했어요"},
      {"share other answer", WireText::shareAnswered("민지", "Allow"), "민지 님이 답했어요"},
      {"share gate waiting", WireText::shareGateWaiting(), "공유한 사람의 승인을 기다려요"},
      {"shared write", WireText::noticeShared("민지", "리팩터링", WireShareRole::Write),
       "민지 님이 세션을 공유했어요 — 리팩터링 (쓰기)"},
      {"shared other role", WireText(Code::NoticeShared, {{"owner", "A"}, {"title", "T"}, {"role", "admin"}}),
       "A 님이 세션을 공유했어요 — T (읽기)"},
      {"mode switch blocked", WireText::modeSwitchBlocked(),
       "터미널에 확인 창이 떠 있어 권한 모드를 바꾸지 않았어요. 창에 먼저 답한 뒤 다시 골라 주세요."},
      {"braces in arguments stay", WireText::remoteFinished("{machine}"),
       "{machine}에 맡긴 일이 끝났어요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // korean() returns an optional, so a code that became unknown fails here as a mismatch instead
    // of being dereferenced.
    EXPECT_EQ(c.text.korean(), c.korean);
  }
}

// Looks at the stored arguments rather than the sentence, since several of them, such as droppedKB
// and value, are not rendered.
TEST(WireText, BuilderArguments) {
  // The missing exit code must leave no entry, while the dropped size, 12, is stored as text.
  EXPECT_EQ(WireText::remoteRunResult("done", 5, std::nullopt, 12),
            WireText(Code::RemoteRunResult, {{"state", "done"}, {"seconds", "5"}, {"droppedKB", "12"}}));
  // With reread false the map has three entries and no "reread" at all.
  EXPECT_EQ(WireText::modelSwitch(Code::SwitchSaved, "model", "opus", "Opus", false).args(),
            (WireText::Args{{"kind", "model"}, {"value", "opus"}, {"title", "Opus"}}));
  // The kind "m" is stored as given. The pointer from [] refers to a temporary message, which
  // lives until the whole comparison is done.
  EXPECT_EQ((*WireText::modelSwitch(Code::SwitchApplied, "m", "v", "t", true)["reread"]), "true");
  EXPECT_EQ(*WireText::noticeShared("o", "t", WireShareRole::Read)["role"], "read");
  // An empty reply is kept as an argument, while the absent session is not.
  EXPECT_EQ(WireText::notice(Code::NoticeReply, std::nullopt, "").args(),
            (WireText::Args{{"text", ""}}));
  // The pointer is tested first, so a missing count shows up as a mismatch with "" rather than a
  // null dereference.
  EXPECT_EQ(WireText::tasksDone(-3)["count"] ? *WireText::tasksDone(-3)["count"] : "", "-3");
}

// Goes through both sides of the unit changes at 60 and 3600 seconds, a negative duration that
// counts as 0, and more than a day, which stays in hours: 90061 / 3600 = 25.
TEST(WireText, ElapsedKorean) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0초"},          {-5, "0초"},         {59, "59초"},        {60, "1분 0초"},
      {61, "1분 1초"},     {3599, "59분 59초"}, {3600, "1시간 0분"}, {7265, "2시간 1분"},
      {90061, "25시간 1분"},
  };
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(WireText::elapsedKorean(seconds), text);
  }
}

TEST(WireText, NumberArguments) {
  // The two 19-digit rows are the ends of the int64 range. The negative one has no positive
  // counterpart, so it fails if the digits are parsed before the sign is applied. The rows after
  // them are refused for overflow, a fraction, no digits, spaces at either end, and a doubled
  // sign.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"0007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"99999999999999999999", std::nullopt},
      {"7.0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"+-7", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // "x" is not a known code; reading a number depends on the arguments alone.
    EXPECT_EQ(WireText("x", {{"n", text}}).number("n"), expected);
  }
  // Here there is no argument map at all, as opposed to an argument with unreadable text.
  EXPECT_EQ(WireText("x").number("n"), std::nullopt);
}

// Argument conversion is lenient: whatever stands under "args", the message must decode as long as
// the code is text.
TEST(WireText, ReadingConvertsArgumentsToText) {
  struct Case {
    const char* name;
    const char* json;
    // nullopt stands for absent arguments, which is also the expected result when the members were
    // all dropped.
    std::optional<WireText::Args> args;
  };
  // The limit rows sit on both sides of 10^15: 999999999999999 keeps its digits, while 1e15 takes
  // the shortest double form, "1e+15". The rows that expect nullopt reach it in different ways:
  // dropped members, "args" of the wrong type, null, and an empty object.
  const Case cases[] = {
      {"numbers, booleans; arrays dropped",
       R"({"code":"note.tasksDone","args":{"count":3,"done":true,"list":[1]}})",
       WireText::Args{{"count", "3"}, {"done", "true"}}},
      {"whole doubles as integers", R"({"code":"c","args":{"a":-3.0,"b":1e3,"c":false}})",
       WireText::Args{{"a", "-3"}, {"b", "1000"}, {"c", "false"}}},
      {"fractions in shortest form", R"({"code":"c","args":{"a":2.5,"b":0.1}})",
       WireText::Args{{"a", "2.5"}, {"b", "0.1"}}},
      {"large whole numbers are not integers", R"({"code":"c","args":{"a":1e15}})",
       WireText::Args{{"a", "1e+15"}}},
      {"just below the limit", R"({"code":"c","args":{"a":999999999999999}})",
       WireText::Args{{"a", "999999999999999"}}},
      {"objects and nulls dropped, nothing left", R"({"code":"c","args":{"a":{},"b":null}})",
       std::nullopt},
      {"args a string", R"({"code":"c","args":"x"})", std::nullopt},
      {"args null", R"({"code":"c","args":null})", std::nullopt},
      {"args empty", R"({"code":"c","args":{}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decodeWire<WireText>(c.json);
    // ASSERT rather than EXPECT, because value() on the next line needs a successful decode. It
    // leaves the test at the first failing row.
    ASSERT_TRUE(decoded.isOk()) << decoded.error().description();
    EXPECT_EQ(decoded.value().args(), c.args);
  }
}

// Unlike the arguments, the code is strict: 5 is not converted to "5" as an argument would be.
TEST(WireText, ReadingNeedsATextCode) {
  // The rows are a missing code, a number, a null, and a document that is not an object.
  for (const char* json : {R"({"args":{}})", R"({"code":5})", R"({"code":null})", "[]"}) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(decodeWire<WireText>(json).isError());
  }
}

// Both members take part in the comparison: a differing argument value, arguments against none,
// and a differing code each make two messages unequal.
TEST(WireText, EqualityComparesCodeAndArguments) {
  EXPECT_NE(WireText("c", {{"a", "1"}}), WireText("c", {{"a", "2"}}));
  EXPECT_NE(WireText("c", {{"a", "1"}}), WireText("c"));
  EXPECT_NE(WireText("c"), WireText("d"));
}

}  // namespace
}  // namespace varnel::wire
