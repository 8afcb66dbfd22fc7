/*
 * Pins down the JSON form of an activity, what reading tolerates, and how a task's text is
 * shortened to its summary line. Writing is checked as exact text and again by reading it back, so
 * a field missing from either direction shows up. The reading and summary tests run tables in
 * which an absent expected value stands for failure or for no summary.
 */
#include "node/wire/session/wire_activity.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Phase = WireActivity::Phase;

TEST(WireActivity, WritesOnlyPresentFields) {
  // The phase is written even at its default value, because reading requires it; the absent
  // optionals leave no key behind.
  EXPECT_EQ(encodeWire(WireActivity{}).value(), R"({"phase":"thinking"})");

  // The second task has an empty kind and no summary. The two must come out differently: the empty
  // kind is written as an empty string, the absent summary is not written at all.
  const WireActivity background{
      .phase = Phase::Background,
      .backgroundTasks = 2,
      .backgroundWork = std::vector<WireBackgroundTask>{{.kind = "shell", .summary = "npm run dev"},
                                                        {.kind = ""}},
  };
  // The keys are expected in alphabetical order, not in the order in which the fields are
  // declared.
  EXPECT_EQ(encodeWire(background).value(),
            R"({"backgroundTasks":2,"backgroundWork":[{"kind":"shell","summary":"npm run dev"},)"
            R"({"kind":""}],"phase":"background"})");
  EXPECT_EQ(decodeWire<WireActivity>(encodeWire(background).value()).value(), background);

  // The Korean task text makes this round trip cover characters outside ASCII as well.
  const WireActivity tool{.phase = Phase::Tool,
                          .verb = "Brewing",
                          .tokens = 1200,
                          .tool = "npm test",
                          .task = "테스트 돌리는 중"};
  EXPECT_EQ(decodeWire<WireActivity>(encodeWire(tool).value()).value(), tool);
}

TEST(WireActivity, ReadsEveryPhaseText) {
  // A new phase needs a row here; the loop cannot notice one that is missing.
  const std::pair<const char*, Phase> cases[] = {{"thinking", Phase::Thinking},
                                                 {"responding", Phase::Responding},
                                                 {"tool", Phase::Tool},
                                                 {"agents", Phase::Agents},
                                                 {"background", Phase::Background}};
  for (const auto& [raw, phase] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(base::rawValue(phase), raw);
    EXPECT_EQ(base::enumFromRaw<Phase>(raw), phase);
    const std::string text = std::string(R"({"phase":")") + raw + R"("})";
    // Reading is checked beside the direct conversions because an unknown text would silently
    // become Thinking, so a mismatch in the names would not show as a failed read.
    EXPECT_EQ(decodeWire<WireActivity>(text).value().phase, phase);
  }
  // The strict conversion names no case for an unknown text; only reading falls back.
  EXPECT_EQ(base::enumFromRaw<Phase>("Thinking"), std::nullopt);
}

TEST(WireActivity, Reading) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<WireActivity> expected;  // nothing: fails
  };
  // The fallback covers unknown texts only: a number, null or a missing phase fails the whole
  // record. Null is treated differently by field, as absent for optional ones such as tokens and
  // as an error for the required phase. A fault inside one background task fails the activity
  // around it.
  const Case cases[] = {
      {"unknown phase text reads as thinking", R"({"phase":"napping","verb":"Musing"})",
       WireActivity{.phase = Phase::Thinking, .verb = "Musing"}},
      {"phase in another letter case is unknown", R"({"phase":"Tool"})",
       WireActivity{.phase = Phase::Thinking}},
      {"phase that is a number fails", R"({"phase":3})", std::nullopt},
      {"phase null fails", R"({"phase":null,"verb":"x"})", std::nullopt},
      {"missing phase fails", R"({"verb":"Musing","tokens":5})", std::nullopt},
      {"tokens null is absent", R"({"phase":"responding","tokens":null})",
       WireActivity{.phase = Phase::Responding}},
      {"tokens as text fails", R"({"phase":"responding","tokens":"5"})", std::nullopt},
      {"fractional agents fails", R"({"phase":"agents","agents":1.5})", std::nullopt},
      {"unknown keys are ignored", R"({"phase":"agents","agents":2,"mood":{"x":1}})",
       WireActivity{.phase = Phase::Agents, .agents = 2}},
      {"background task without kind fails",
       R"({"phase":"background","backgroundWork":[{"summary":"x"}]})", std::nullopt},
      {"background task summary null is absent",
       R"({"phase":"background","backgroundWork":[{"kind":"shell","summary":null}]})",
       WireActivity{.phase = Phase::Background,
                    .backgroundWork = std::vector<WireBackgroundTask>{{.kind = "shell"}}}},
      {"not an object fails", R"(["thinking"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decodeWire<WireActivity>(c.json);
    // ASSERT ends the test on a mismatch, so value() below is never reached for a record that
    // failed to read.
    ASSERT_EQ(decoded.isOk(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(decoded.value(), *c.expected);
    }
  }
}

TEST(WireActivity, BackgroundWorkOrderMatters) {
  const WireBackgroundTask a{.kind = "shell", .summary = "a"};
  const WireBackgroundTask b{.kind = "workflow", .summary = "b"};
  // Both lists hold the same two tasks, so only their order can make the activities unequal.
  const WireActivity ab{.phase = Phase::Background, .backgroundWork = std::vector{a, b}};
  const WireActivity ba{.phase = Phase::Background, .backgroundWork = std::vector{b, a}};
  EXPECT_NE(ab, ba);
  // An empty list is not the same as no list.
  EXPECT_NE(WireActivity{.backgroundWork = std::vector<WireBackgroundTask>{}}, WireActivity{});
}

TEST(WireBackgroundTask, SummaryLine) {
  const std::string eighty(80, 'x');
  const std::string eightyOne(81, 'x');
  // Each syllable takes three bytes in UTF-8, so this text has 240 bytes but 80 characters; a
  // limit counted in bytes would cut it.
  const std::string hangul80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "가";
    return s;
  }();
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // In the carriage return case the text splits into an empty line, " first" and "second". The
  // empty one is skipped and the next is trimmed to "first". The 80 and 81 character rows sit on
  // either side of the limit.
  const Case cases[] = {
      {"plain", "npm run dev", "npm run dev"},
      {"first non-blank line, trimmed", "\n   \n\t  cargo watch -x run  \nsecond line",
       "cargo watch -x run"},
      {"carriage returns split lines", "\r\n first\rsecond", "first"},
      {"nothing left", " \n\t\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"exactly 80 characters stays whole", eighty, eighty},
      {"81 characters keep 79 and an ellipsis", eightyOne, std::string(79, 'x') + "…"},
      {"80 Hangul syllables stay whole", hangul80, hangul80},
      {"clusters count as one character",
       // 80 thumbs with a skin tone: 8 bytes each, one character each.
       [] {
         std::string s;
         for (int i = 0; i < 81; ++i) s += "👍🏽";
         return s;
       }(),
       [] {
         std::string s;
         // Each thumb is two code points, the hand and its skin tone. Whole pairs must remain, so
         // a cut that counts code points would give a different text.
         for (int i = 0; i < 79; ++i) s += "👍🏽";
         return s + "…";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WireBackgroundTask::summaryLine(c.text), c.expected);
  }
}

}  // namespace
}  // namespace varnel::wire
