#include "node/core/terminal/sent_senders.h"

#include <gtest/gtest.h>

#include "node/core/transcript/transcript_parser.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

base::Date at(double seconds) { return base::Date::fromSecondsSince1970(1000 + seconds); }

ChatLog withUsers(std::vector<std::pair<std::string, std::string>> users) {
  ChatLog log = ChatLog::empty();
  std::vector<ChatLog::Line> lines;
  for (const auto& [id, text] : users) {
    const std::string json = R"({"type":"user","uuid":")" + id +
                             R"(","message":{"role":"user","content":")" + text + R"("}})";
    lines.push_back({TranscriptParser::parseLine(json), static_cast<std::int64_t>(json.size())});
  }
  log.append(std::move(lines));
  return log;
}

TEST(SentSenders, SameTextFromTwoGuestsInOrder) {
  SentSenders senders;
  senders.sent("go", "Mina", "u0", at(0));
  senders.sent("go", "Jun", "u0", at(1));
  const auto names = senders.match(withUsers({{"u0", "start"}, {"u1", "go"}, {"u2", "go"}}), at(2));
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"u1", "Mina"}, {"u2", "Jun"}}));
  EXPECT_TRUE(senders.isEmpty());
}

TEST(SentSenders, OwnerAnchorsAndLifetime) {
  SentSenders senders;
  senders.sent("mine", std::nullopt, "gone", at(0));
  EXPECT_TRUE(senders.match(withUsers({{"u1", "mine"}}), at(1)).empty());
  EXPECT_TRUE(senders.isEmpty());

  senders.sent("old", "A", std::nullopt, at(0));
  EXPECT_EQ(senders.names({"old", "old"}),
            (std::vector<std::optional<std::string>>{"A", std::nullopt}));
  // Past the lifetime a text is dropped by the match that finds it neither shown nor queued;
  // until then it still names its place in the queue.
  EXPECT_EQ(senders.names({"old"}), (std::vector<std::optional<std::string>>{"A"}));
  EXPECT_TRUE(senders.match(withUsers({{"u1", "other"}}), at(601)).empty());
  EXPECT_TRUE(senders.isEmpty());
  EXPECT_EQ(senders.names({"old"}),
            (std::vector<std::optional<std::string>>{std::nullopt}));
}

// A guest's text may wait in the agent's queue behind a turn longer than the lifetime: it
// keeps its sender while queued and gets it once the transcript shows it.
TEST(SentSenders, ATextQueuedPastTheLifetimeKeepsItsSender) {
  SentSenders senders;
  senders.sent("later", "Mina", "u0", at(0));
  ChatLog log = withUsers({{"u0", "start"}});
  const std::string enqueue =
      R"({"type":"queue-operation","operation":"enqueue","content":"later","timestamp":"2026-01-01T00:00:00Z"})";
  log.append({{TranscriptParser::parseLine(enqueue), static_cast<std::int64_t>(enqueue.size())}});
  ASSERT_EQ(log.queuedInputs().size(), 1u);
  EXPECT_TRUE(senders.match(log, at(700)).empty());
  EXPECT_FALSE(senders.isEmpty());
  // The chat's tail names it in the queue meanwhile.
  EXPECT_EQ(senders.names({"later"}), (std::vector<std::optional<std::string>>{"Mina"}));
  // Shown by the transcript after the lifetime, in the same read as the last match.
  const std::string shown = R"({"type":"user","uuid":"u1","message":{"role":"user","content":"later"}})";
  log.append({{TranscriptParser::parseLine(shown), static_cast<std::int64_t>(shown.size())}});
  EXPECT_EQ(senders.match(log, at(1300)), (std::map<std::string, std::string>{{"u1", "Mina"}}));
  EXPECT_TRUE(senders.isEmpty());
}

}  // namespace
}  // namespace varnel::core
