/*
 * Pins the JSON form of segments and prompt parts, what the decoder accepts or rejects, and how
 * segments compare and adapt to older clients. Most tests run tables of named cases through
 * encodeWire and decodeWire and compare whole values, relying on the defaulted equality to notice
 * a lost or altered field. The expected texts have sorted keys and no spaces, because they are
 * compared as strings.
 */
#include "node/wire/session/wire_segment.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Kind = WireSegment::Kind;
using Pending = WireSegment::Pending;

TEST(WireSegment, WritesOnlyPresentFields) {
  struct Case {
    const char* name;
    WireSegment segment;
    const char* json;
  };
  // Absent and empty are different things: an empty text, an empty parts list and held = false are
  // all written and come back as present values. Leaving them out would make the decoded segment
  // unequal to the original.
  const Case cases[] = {
      {"id, kind and text",
       {.id = "m7", .kind = Kind::Assistant, .text = "네"},
       R"({"id":"m7","kind":"assistant","text":"네"})"},
      {"interrupted", {.id = "x", .kind = Kind::Interrupted}, R"({"id":"x","kind":"interrupted"})"},
      {"compact", {.id = "c", .kind = Kind::Compact}, R"({"id":"c","kind":"compact"})"},
      {"present empty values are written",
       {.id = "u",
        .kind = Kind::User,
        .text = "",
        .parts = std::vector<WireUserPart>{},
        .held = false},
       R"({"held":false,"id":"u","kind":"user","parts":[],"text":""})"},
      {"pending prompt",
       {.id = "p",
        .kind = Kind::User,
        .text = "안녕",
        .pending = Pending::Queued,
        .held = true,
        .sendNow = true,
        .sender = "Kim"},
       R"({"held":true,"id":"p","kind":"user","pending":"queued","sendNow":true,)"
       R"("sender":"Kim","text":"안녕"})"},
      {"api error",
       {.id = "e", .kind = Kind::ApiError, .text = "overloaded", .turnSeconds = 12},
       R"({"id":"e","kind":"apiError","text":"overloaded","turnSeconds":12})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is checked in both directions, so its JSON must be exactly what the encoder writes,
    // key order included.
    EXPECT_EQ(encodeWire(c.segment).value(), c.json);
    EXPECT_EQ(decodeWire<WireSegment>(c.json).value(), c.segment);
  }
}

TEST(WireSegment, EveryFieldRoundTrips) {
  // No real segment would mix these fields; the coding does not tie fields to a kind, so one value
  // can exercise many of them. False flags and attachment = 0 are there because they must return
  // as present values rather than absent ones.
  const WireSegment note{
      .id = "note-0f0c2b3a-4d5e-6f70-8192-a3b4c5d6e7f8",
      .kind = Kind::Command,
      .label = "자동 허용됨 — 서브에이전트 · Bash",
      .output = "out",
      .summary = "s",
      .tools = std::vector<WireTool>{{.id = "t",
                                      .toolUseID = "u",
                                      .name = "Bash",
                                      .displayName = "Bash",
                                      .title = "ls",
                                      .running = true}},
      .attachments = std::vector<WireAttachment>{{.name = "a.png",
                                                  .path = "C:/a.png",
                                                  .mention = "@a.png",
                                                  .size = 10,
                                                  .isImage = true}},
      .parts = std::vector<WireUserPart>{{.text = "see "}, {.attachment = 0}},
      .pending = Pending::Failed,
      .held = false,
      .sendNow = false,
      .live = true,
      .note = true,
      .turnSeconds = 3,
      .remote = base::Uuid::parse("1F0C2B3A-4D5E-6F70-8192-A3B4C5D6E7F8"),
      .labelText = WireText::subagentAutoAllowed("Bash"),
      .sender = "Lee",
  };
  const std::string text = encodeWire(note).value();
  // The text is checked as well, since the round trip compares parsed identifiers and would not
  // show a change in letter case.
  EXPECT_NE(text.find(R"("remote":"1F0C2B3A-4D5E-6F70-8192-A3B4C5D6E7F8")"), std::string::npos);
  EXPECT_EQ(decodeWire<WireSegment>(text).value(), note);
}

TEST(WireSegment, Reading) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<WireSegment> expected;  // nothing: fails
  };
  // Unlike the enumerations of the remote-session records, kind and pending have no fallback: an
  // unknown text or another letter case fails the segment. Null means absent, which is fine for
  // the optional held but fails the required id. Unknown keys are skipped whatever their value,
  // here an array.
  const Case cases[] = {
      {"without kind", R"({"id":"a","text":"x"})", std::nullopt},
      {"without id", R"({"kind":"user"})", std::nullopt},
      {"id null", R"({"id":null,"kind":"user"})", std::nullopt},
      {"kind in another letter case", R"({"id":"a","kind":"User"})", std::nullopt},
      {"kind not in the table", R"({"id":"a","kind":"image"})", std::nullopt},
      {"pending not in the table", R"({"id":"a","kind":"user","pending":"waiting"})", std::nullopt},
      {"held null is absent", R"({"id":"a","kind":"user","held":null})",
       WireSegment{.id = "a", .kind = Kind::User}},
      {"turnSeconds as a string", R"({"id":"a","kind":"user","turnSeconds":"3"})", std::nullopt},
      {"remote that is no UUID", R"({"id":"a","kind":"tools","remote":"nope"})", std::nullopt},
      {"lower-case remote reads",
       R"({"id":"a","kind":"tools","remote":"1f0c2b3a-4d5e-6f70-8192-a3b4c5d6e7f8"})",
       WireSegment{.id = "a",
                   .kind = Kind::Tools,
                   .remote = base::Uuid::parse("1F0C2B3A-4D5E-6F70-8192-A3B4C5D6E7F8")}},
      {"unknown keys are ignored", R"({"id":"a","kind":"thought","text":"hm","mood":[1]})",
       WireSegment{.id = "a", .kind = Kind::Thought, .text = "hm"}},
      {"a bad tool fails the segment",
       R"({"id":"a","kind":"edit","tools":[{"id":"t","toolUseID":"u","name":"Edit",)"
       R"("displayName":"Edit","title":"f","isError":false,"running":true}]})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decodeWire<WireSegment>(c.json);
    // Stops the test on a mismatch, because the comparison below needs a decoded value.
    ASSERT_EQ(decoded.isOk(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(decoded.value(), *c.expected);
    }
  }
}

TEST(WireSegment, KindAndPendingTexts) {
  // Repeats the texts by hand instead of taking them from enumNames, so a changed wire name is
  // caught here. A new kind has to be added to this list as well.
  const std::pair<Kind, const char*> kinds[] = {{Kind::User, "user"},
                                                {Kind::Assistant, "assistant"},
                                                {Kind::Tools, "tools"},
                                                {Kind::Edit, "edit"},
                                                {Kind::Agent, "agent"},
                                                {Kind::Command, "command"},
                                                {Kind::Interrupted, "interrupted"},
                                                {Kind::ApiError, "apiError"},
                                                {Kind::Compact, "compact"},
                                                {Kind::Thought, "thought"}};
  for (const auto& [kind, raw] : kinds) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(base::rawValue(kind), raw);
  }
  EXPECT_EQ(base::rawValue(Pending::Queued), "queued");
  EXPECT_EQ(base::rawValue(Pending::Sending), "sending");
  EXPECT_EQ(base::rawValue(Pending::Failed), "failed");
}

TEST(WireSegment, ATurnedOffRunningFlagMakesTheSegmentDiffer) {
  WireTool tool{.id = "t",
                .toolUseID = "u",
                .name = "Bash",
                .displayName = "Bash",
                .title = "ls",
                .running = true};
  // The vector holds its own copy of the tool, so switching the flag off afterwards leaves
  // `before` as it was.
  const WireSegment before{.id = "r", .kind = Kind::Tools, .tools = std::vector{tool}};
  tool.running = false;
  const WireSegment after{.id = "r", .kind = Kind::Tools, .tools = std::vector{tool}};
  // The id and kind are equal, so the difference comes only from inside the tools list. Equality
  // must reach that deep, or a delta would not resend a tool call that has finished.
  EXPECT_NE(before, after);
}

TEST(WireSegment, ThoughtBecomesAssistantForClientsWithoutThoughts) {
  // Label, tools and live are set so that the test can see them dropped. Even the empty tools list
  // matters: it is a present value and would make the result unequal if it were kept.
  const WireSegment thought{.id = "th1",
                            .kind = Kind::Thought,
                            .text = "생각 중",
                            .label = "l",
                            .tools = std::vector<WireTool>{},
                            .live = true,
                            .turnSeconds = 9};
  EXPECT_EQ(
      thought.compatible(ThoughtSupport::Unsupported),
      (WireSegment{.id = "th1", .kind = Kind::Assistant, .text = "생각 중", .turnSeconds = 9}));
  // A client that knows thoughts gets the segment whole, including the fields dropped above.
  EXPECT_EQ(thought.compatible(ThoughtSupport::Supported), thought);

  // Other kinds pass through unchanged for both sorts of client; held would be lost if the
  // reduction applied to every kind.
  const WireSegment user{.id = "u", .kind = Kind::User, .text = "q", .held = true};
  EXPECT_EQ(user.compatible(ThoughtSupport::Unsupported), user);
  EXPECT_EQ(user.compatible(ThoughtSupport::Supported), user);
}

// A part is coded without sight of the segment's attachments, so position 2 is written with no
// range check. Only the JSON type is strict: the string "2" fails where the number 2 reads.
TEST(WireUserPart, EmptyObjectHasNeitherField) {
  EXPECT_EQ(decodeWire<WireUserPart>("{}").value(), WireUserPart{});
  EXPECT_EQ(encodeWire(WireUserPart{}).value(), "{}");
  EXPECT_EQ(encodeWire(WireUserPart{.attachment = 2}).value(), R"({"attachment":2})");
  EXPECT_FALSE(decodeWire<WireUserPart>(R"({"attachment":"2"})").isOk());
}

}  // namespace
}  // namespace varnel::wire
