/*
 * Runs SentInputs through sending, arrival, timeout and retry with chosen times and small logs,
 * then checks its text helpers and the typing steps that put a message into the box. No real clock
 * is involved: each step passes its own time, so the timeout edges can be tested exactly.
 */
#include "node/core/terminal/sent_inputs.h"

#include <gtest/gtest.h>

#include "node/core/terminal/input_typing.h"
#include "node/core/transcript/transcript_parser.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

// The fixed base only keeps dates away from zero; the tests depend on the differences.
base::Date at(double seconds) { return base::Date::fromSecondsSince1970(1000 + seconds); }

// Texts are pasted into the JSON unescaped, so they must not contain quotes, backslashes or line
// breaks.
ChatLog withInputs(std::vector<std::string> texts) {
  ChatLog log = ChatLog::empty();
  std::vector<ChatLog::Line> lines;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string json = R"({"type":"user","uuid":"u)" + std::to_string(i) +
                             R"(","message":{"role":"user","content":")" + texts[i] + R"("}})";
    lines.push_back({TranscriptParser::parseLine(json), static_cast<std::int64_t>(json.size())});
  }
  log.append(std::move(lines));
  return log;
}

TEST(SentInputs, ConfirmedByALaterInputOnly) {
  const ChatLog before = withInputs({"hello"});
  SentInputs sent;
  sent.add("hello", "p1", before, at(0));
  EXPECT_FALSE(sent.settle(before, at(1)).changed);  // the old identical message
  // The log now has a second "hello", with a serial past the one noted by add.
  const ChatLog after = withInputs({"hello", "hello"});
  EXPECT_TRUE(sent.settle(after, at(2)).changed);
  EXPECT_TRUE(sent.isEmpty());
}

TEST(SentInputs, TwoItemsNeedTwoInputs) {
  SentInputs sent;
  const ChatLog empty = ChatLog::empty();
  sent.add("same", "a", empty, at(0));
  sent.add("same", "b", empty, at(0));
  // Items are settled in the order they were added, so the one input goes to "a" and "b" stays.
  sent.settle(withInputs({"same"}), at(1));
  ASSERT_EQ(sent.items().size(), 1u);
  EXPECT_EQ(sent.items()[0].id, "b");
}

TEST(SentInputs, AMessageTakenInTwoParts) {
  SentInputs sent;
  sent.add("first half second half", "p", ChatLog::empty(), at(0));
  sent.settle(withInputs({"first half"}), at(1));
  ASSERT_EQ(sent.items().size(), 1u);
  EXPECT_EQ(sent.items()[0].rest, "second half");
  // The item now waits for "second half" alone, so the repeated "first half" does not match it.
  sent.settle(withInputs({"first half", "second half"}), at(2));
  EXPECT_TRUE(sent.isEmpty());
}

TEST(SentInputs, AnUnconfirmedInputFailsAndIsReportedOnce) {
  SentInputs sent;
  sent.add("lost", "p", ChatLog::empty(), at(0));
  // Just under the 15-second timeout nothing fails; the next call, at exactly 15, does.
  EXPECT_TRUE(sent.settle(ChatLog::empty(), at(14.9)).failed.empty());
  const auto report = sent.settle(ChatLog::empty(), at(15));
  EXPECT_EQ(report.failed, std::vector<std::string>{"p"});
  EXPECT_TRUE(report.changed);
  ASSERT_EQ(sent.pending().size(), 1u);
  EXPECT_TRUE(sent.pending()[0].failed);
  // Still failed, but already reported, so the list is empty this time.
  EXPECT_TRUE(sent.settle(ChatLog::empty(), at(100)).failed.empty());
  ASSERT_NE(sent.failedItem("lost"), nullptr);
  sent.retry("p", at(101));
  EXPECT_FALSE(sent.items()[0].failed);
  // Without a known box there is no telling whether the text is still there, so nothing is
  // forgotten.
  EXPECT_FALSE(sent.forgetFailed(std::nullopt));
}

TEST(SentInputs, TextHelpers) {
  EXPECT_EQ(SentInputs::rest("abc def", "abc"), "def");
  EXPECT_EQ(SentInputs::rest("abc def", "abc def"), std::nullopt);
  EXPECT_EQ(SentInputs::rest("abc def", "abd"), std::nullopt);
  // Spaces need not agree: the match ends after "d", in the middle of a word of the sent text.
  EXPECT_EQ(SentInputs::rest("abc def", "ab cd"), "ef");
  // Leading white space of the rest goes (line breaks and wide spaces too); the
  // rest keeps its inner and trailing form.
  EXPECT_EQ(SentInputs::rest("abc\n\u3000 def  ghi \n", "a b c"), "def  ghi \n");
  EXPECT_EQ(SentInputs::rest("abc \n\u3000", "abc"), std::nullopt);
  EXPECT_FALSE(SentInputs::isTyped("   ", "box"));
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  // The box lacks the first 24 characters in full, yet holds the last 16, which is enough.
  EXPECT_TRUE(SentInputs::isTyped(forty, "…yzABCD" + forty.substr(24)));
  EXPECT_TRUE(SentInputs::holds("@a.png", "[Image #1]"));
}

TEST(InputTyping, TextLeftInTheBoxIsClearedFirst) {
  // The text goes in as a bracketed paste, and Enter follows as a step of its own.
  EXPECT_EQ(InputTyping::steps("hi", ""),
            (std::vector<TypingStep>{{0, "\x1b[200~hi\x1b[201~"}, {0.15, "\r"}}));
  // Text left in the box adds a Ctrl-C step ahead of the paste.
  EXPECT_EQ(InputTyping::steps("hi", "Do the slow job"),
            (std::vector<TypingStep>{{0, "\x03"}, {0.1, "\x1b[200~hi\x1b[201~"}, {0.15, "\r"}}));
  // After a clear at 0 the gate refuses another at 2 seconds and allows it at 2.5.
  ClearInputGate gate;
  EXPECT_TRUE(gate.mayClear(at(0)));
  gate.cleared(at(0));
  EXPECT_FALSE(gate.mayClear(at(2)));
  EXPECT_TRUE(gate.mayClear(at(2.5)));
}

}  // namespace
}  // namespace varnel::core
