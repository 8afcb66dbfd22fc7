/*
 * Checks the JSON form of tool calls and hunks, and the budgets that clip diffs and long texts.
 * The JSON tests send records or raw text through encodeWire and decodeWire and rely on the
 * defaulted == of the records to compare every field at once. The clipping tests use input that
 * sits on or just past a limit. The Budgets table builds its hunks with hunkOf(), whose lines
 * default to one character, so 450 lines use 450 of 20000 characters and the line budget alone
 * decides.
 */
#include "node/wire/session/wire_tool.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Kind = WireDiffLine::Kind;

// Sets no optional field and keeps the rule that a running call has no result. Tests that copy it
// and change one thing can put a difference down to that change.
WireTool runningRead() {
  return WireTool{.id = "i1",
                  .toolUseID = "toolu_1",
                  .name = "Read",
                  .displayName = "Read",
                  .title = "src/main.cpp",
                  .running = true};
}

// All lines are Added and share one text, so kept lines can be told only by their number; `lines`
// of 0 gives a hunk with an empty list.
WireHunk hunkOf(std::optional<std::int64_t> newStart, std::size_t lines, std::string text = "x") {
  WireHunk hunk{.newStart = newStart};
  for (std::size_t i = 0; i < lines; ++i) hunk.lines.push_back({.kind = Kind::Added, .text = text});
  return hunk;
}

TEST(WireTool, MinimalRecordWritesOnlyRequiredKeys) {
  // The whole text is compared, which fixes the alphabetical key order, the false flags that are
  // still written, and the absent optionals that leave no key, not even a null.
  EXPECT_EQ(encodeWire(runningRead()).value(),
            R"({"displayName":"Read","id":"i1","isError":false,"name":"Read","running":true,)"
            R"("title":"src/main.cpp","titleIsDescription":false,"toolUseID":"toolu_1"})");
}

TEST(WireTool, FullRecordRoundTrips) {
  WireTool tool{.id = "i2",
                .toolUseID = "toolu_2",
                .name = "Edit",
                .displayName = "Edit",
                .title = "src/a/b.cpp",
                .titleIsDescription = false,
                .result = "ok",
                .isError = true,
                .running = false,
                .diff = std::vector<WireHunk>{{.newStart = 3,
                                               .lines = {{.kind = Kind::Context, .text = "a"},
                                                         {.kind = Kind::Removed, .text = "b"},
                                                         {.kind = Kind::Added, .text = "c"}}},
                                              {.lines = {}}},
                .agent = WireAgentCall{.description = "찾기", .type = "Explore"},
                .diffOmitted = 12,
                .resultText = WireText("remoteRun.result")};
  const std::string text = encodeWire(tool).value();
  EXPECT_NE(text.find(R"("lines":[])"), std::string::npos) << text;  // empty hunk still has lines
  EXPECT_NE(text.find(R"("src/a/b.cpp")"), std::string::npos) << text;  // slashes unescaped
  EXPECT_EQ(decodeWire<WireTool>(text).value(), tool);
}

TEST(WireTool, AgentCallWithoutFieldsIsAnEmptyObject) {
  WireTool task = runningRead();
  task.name = "Agent";
  task.agent = WireAgentCall{};
  const std::string text = encodeWire(task).value();
  EXPECT_NE(text.find(R"("agent":{})"), std::string::npos) << text;
  // Compares an optional with a record: an absent agent would be unequal to an empty one, so this
  // proves that {} is read back as present.
  EXPECT_EQ(decodeWire<WireTool>(text).value().agent, WireAgentCall{});
}

TEST(WireTool, Reading) {
  // The inside of an object, without braces and without `running` and `titleIsDescription`, so
  // that each case can add those two keys right, wrong or not at all.
  const std::string base =
      R"("displayName":"Read","id":"i1","isError":false,"name":"Read","title":"t","toolUseID":"u")";
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {"complete", "{" + base + R"(,"running":true,"titleIsDescription":false})", true},
      {"without titleIsDescription", "{" + base + R"(,"running":true})", false},
      {"running as a string", "{" + base + R"(,"running":"true","titleIsDescription":false})",
       false},
      {"null optional reads as absent",
       "{" + base + R"(,"running":true,"titleIsDescription":false,"result":null,"diff":null})",
       true},
      {"unknown keys ignored",
       "{" + base + R"(,"running":true,"titleIsDescription":false,"future":[1,2]})", true},
      {"diffOmitted with a fraction",
       "{" + base + R"(,"running":true,"titleIsDescription":false,"diffOmitted":1.5})", false},
      {"bad hunk fails the tool",
       "{" + base + R"(,"running":true,"titleIsDescription":false,"diff":[{"newStart":1}]})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeWire<WireTool>(c.json).isOk(), c.ok);
  }
}

TEST(WireHunk, Reading) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<WireHunk> expected;
  };
  const Case cases[] = {
      {"without newStart", R"({"lines":[{"kind":"context","text":"a"}]})",
       WireHunk{.lines = {{.kind = Kind::Context, .text = "a"}}}},
      {"every kind",
       R"({"newStart":7,"lines":[{"kind":"added","text":""},)"
       R"({"kind":"removed","text":"r"}]})",
       WireHunk{
           .newStart = 7,
           .lines = {{.kind = Kind::Added, .text = ""}, {.kind = Kind::Removed, .text = "r"}}}},
      {"without lines", R"({"newStart":1})", std::nullopt},
      {"kind with a capital letter", R"({"lines":[{"kind":"Added","text":"a"}]})", std::nullopt},
      {"kind not in the table", R"({"lines":[{"kind":"moved","text":"a"}]})", std::nullopt},
      {"line without text", R"({"lines":[{"kind":"added"}]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decodeWire<WireHunk>(c.json);
    // ASSERT, since value() below needs a successful read; a mismatch ends the test and leaves the
    // later cases unrun.
    ASSERT_EQ(decoded.isOk(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(decoded.value(), *c.expected);
    }
  }
}

TEST(WireTool, EqualityFollowsEveryField) {
  const WireHunk withStart = hunkOf(1, 2);
  const WireHunk withoutStart = hunkOf(std::nullopt, 2);
  EXPECT_NE(withStart, withoutStart);

  const WireTool running = runningRead();
  WireTool finished = running;
  finished.running = false;
  finished.result = "12 lines";
  EXPECT_NE(running, finished);
  WireTool grown = finished;
  grown.result = "12 lines\nmore";
  EXPECT_NE(finished, grown);
}

TEST(ClippedDiff, Budgets) {
  struct Case {
    const char* name;
    std::vector<WireHunk> hunks;
    std::vector<std::size_t> keptLines;  // lines of each kept hunk
    std::optional<std::int64_t> omitted;
  };
  // With 300, 150 and 20 lines, the first hunk leaves 400 - 300 = 100, the second keeps 100 and
  // loses 50, and the third loses all 20. With 400, 5 and 1, nothing is left after the first hunk,
  // so the second has no line to keep and is dropped, which makes 5 + 1 omitted. An empty hunk has
  // no line to refuse and stays.
  const Case cases[] = {
      {"fits whole", {hunkOf(1, 3), hunkOf(9, 2)}, {3, 2}, std::nullopt},
      {"exactly 400 lines fit", {hunkOf(1, 400)}, {400}, std::nullopt},
      {"450 lines in one hunk", {hunkOf(1, 450)}, {400}, 50},
      {"second hunk crosses the line budget",
       {hunkOf(1, 300), hunkOf(400, 150), hunkOf(700, 20)},
       {300, 100},
       50 + 20},
      {"budget used up at a hunk boundary drops the next hunk",
       {hunkOf(1, 400), hunkOf(500, 5), hunkOf(600, 1)},
       {400},
       6},
      {"empty hunks within the budget stay", {hunkOf(1, 0), hunkOf(2, 1)}, {0, 1}, std::nullopt},
      {"no hunks", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClippedDiff clipped = clippedDiff(c.hunks);
    ASSERT_EQ(clipped.hunks.size(), c.keptLines.size());
    for (std::size_t i = 0; i < c.keptLines.size(); ++i) {
      EXPECT_EQ(clipped.hunks[i].lines.size(), c.keptLines[i]);
      EXPECT_EQ(clipped.hunks[i].newStart, c.hunks[i].newStart);  // kept under its own start
    }
    EXPECT_EQ(clipped.omitted, c.omitted);
  }
}

TEST(ClippedDiff, LongFirstLineUsesTheCharacterBudget) {
  WireHunk hunk = hunkOf(1, 3);
  hunk.lines[0] = {.kind = Kind::Removed, .text = std::string(25000, 'a')};
  const ClippedDiff clipped = clippedDiff(std::vector{hunk, hunkOf(10, 4)});
  ASSERT_EQ(clipped.hunks.size(), 1u);
  ASSERT_EQ(clipped.hunks[0].lines.size(), 1u);
  // The ellipsis comes on top of the 20000 characters, and a cut line keeps its kind.
  EXPECT_EQ(clipped.hunks[0].lines[0],
            (WireDiffLine{.kind = Kind::Removed, .text = std::string(20000, 'a') + "…"}));
  // The cut line counts as kept, so the first hunk loses 3 - 1 = 2 lines and the second all 4.
  EXPECT_EQ(clipped.omitted, 2 + 4);
}

TEST(ClippedDiff, LineThatExactlyUsesTheBudgetIsWholeAndEndsTheWalk) {
  // 19990 + 10 = 20000 uses up the budget exactly; if line ends counted too, the second line would
  // already be cut.
  const WireHunk hunk{.lines = {{.kind = Kind::Added, .text = std::string(19990, 'a')},
                                {.kind = Kind::Added, .text = std::string(10, 'b')},
                                {.kind = Kind::Added, .text = ""}}};
  const ClippedDiff clipped = clippedDiff(std::vector{hunk});
  ASSERT_EQ(clipped.hunks.size(), 1u);
  ASSERT_EQ(clipped.hunks[0].lines.size(), 2u);
  EXPECT_EQ(clipped.hunks[0].lines[1].text, std::string(10, 'b'));  // no ellipsis
  EXPECT_EQ(clipped.omitted, 1);  // even an empty line needs characters left
}

TEST(ClippedDiff, CountsUserPerceivedCharacters) {
  // 19999 ASCII characters leave one character: a whole emoji cluster, never half.
  const std::string thumbs = "👍🏽👍🏽";
  const WireHunk hunk{.lines = {{.kind = Kind::Added, .text = std::string(19999, 'a')},
                                {.kind = Kind::Added, .text = thumbs}}};
  const ClippedDiff clipped = clippedDiff(std::vector{hunk});
  ASSERT_EQ(clipped.hunks.size(), 1u);
  ASSERT_EQ(clipped.hunks[0].lines.size(), 2u);
  // Each thumb is two code points, the hand and a skin tone, so a count of code points would tear
  // off the tone.
  EXPECT_EQ(clipped.hunks[0].lines[1].text, "👍🏽…");
  // A cut line is not a left-out line, and none follows it, so the count is absent and not 0.
  EXPECT_EQ(clipped.omitted, std::nullopt);
}

TEST(ClippedToolText, CutsAfterTheLimitWithALineBreak) {
  const std::string whole(20000, 'c');
  EXPECT_EQ(clippedToolText(whole), whole);
  EXPECT_EQ(clippedToolText(whole + "de"), whole + "\n…");
  std::string hangul;
  for (int i = 0; i < 20001; ++i) hangul += "한";
  // substr() counts bytes: each syllable takes 3 in UTF-8, so 20000 * 3 covers the first 20000
  // syllables. A limit counted in bytes would cut far sooner.
  EXPECT_EQ(clippedToolText(hangul), hangul.substr(0, 20000 * 3) + "\n…");
}

}  // namespace
}  // namespace varnel::wire
