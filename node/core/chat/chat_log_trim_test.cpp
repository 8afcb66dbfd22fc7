// Trimming a chat log, starting one partway into a transcript, and the change
// queries readers ask.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/core/chat/chat_log.h"
#include "node/core/chat/chat_revision.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using E = TranscriptEntry;
using Line = ChatLog::Line;
using Limit = ChatLog::Limit;

// A log of `count` replies ("a0", "a1", ...) of `bytes` bytes each, appended in
// one batch.
ChatLog replies(int count, std::int64_t bytes, int firstIndex = 0) {
  // Each reply gets a line of its own, so every item accounts for exactly `bytes` bytes and the
  // totals in the tests are plain products.
  std::vector<Line> lines;
  for (int i = firstIndex; i < firstIndex + count; ++i) {
    lines.push_back(Line{.entries = {E::AssistantText{.id = "a" + std::to_string(i), .text = "x"}},
                         .bytes = bytes});
  }
  ChatLog log;
  log.append(std::move(lines));
  return log;
}

TEST(ChatLogTrim, NodeLimitByItems) {
  ChatLog log = replies(6000, 10);
  // Exactly 6000 items is still within the limit; only the next one sets off a trim.
  EXPECT_FALSE(log.trim(Limit::node));
  EXPECT_EQ(log.items().size(), 6000u);

  log.append({Line{.entries = {E::AssistantText{.id = "last", .text = "x"}}, .bytes = 10}});
  const std::int64_t origin = log.origin();
  const std::int64_t before = log.revision();
  EXPECT_TRUE(log.trim(Limit::node));
  // A trim goes down to the lower keep value and not just back under the maximum, so the next one
  // is due only after many more appends. 6001 − 5000 drops a0 to a1000, which is 1001 items of 10
  // bytes, or 10010.
  EXPECT_EQ(log.items().size(), 5000u);
  EXPECT_EQ(log.trimmedItems(), 1001);
  EXPECT_EQ(log.skippedBytes(), 10010u);
  EXPECT_EQ(log.bytes(), 50000);
  EXPECT_EQ(log.items().front().id(), "a1001");
  // The origin stays, so readers know it is the same log, while the higher revision tells them
  // that something changed.
  EXPECT_EQ(log.origin(), origin);
  EXPECT_GT(log.revision(), before);
}

TEST(ChatLogTrim, NodeLimitByItemsThenBytes) {
  // 6001 items of 3000 bytes: the kept 5000 would hold 15 MB, over 12 MiB.
  ChatLog log = replies(6001, 3000);
  EXPECT_TRUE(log.trim(Limit::node));
  EXPECT_LE(log.bytes(), Limit::node.keepBytes);
  // 12582912 / 3000 rounds down to 4194 items, or 12582000 bytes; one more item would pass
  // keepBytes. The byte limit thus cuts further after the item limit has already been applied.
  EXPECT_EQ(log.items().size(), static_cast<std::size_t>(12582912 / 3000));
  EXPECT_EQ(log.trimmedItems(), 6001 - 12582912 / 3000);
}

TEST(ChatLogTrim, ByBytesKeepsTheNewestItem) {
  const Limit limit{.maxItems = 1000, .keepItems = 1000, .maxBytes = 1000, .keepBytes = 500};
  ChatLog log = replies(99, 20);
  log.append({Line{.entries = {E::AssistantText{.id = "huge", .text = "x"}}, .bytes = 5000}});
  // The log holds 6980 bytes. Reaching 500 would mean dropping the 5000-byte item too, but the
  // byte limit spares the newest item, so the result may stay above both byte values.
  EXPECT_TRUE(log.trim(limit));
  ASSERT_EQ(log.items().size(), 1u);
  EXPECT_EQ(log.items()[0].id(), "huge");
  EXPECT_EQ(log.bytes(), 5000);
  EXPECT_EQ(log.skippedBytes(), 99u * 20);

  // A log whose only item is too large stays as it is.
  const ChatLog alone = log;
  // There is nothing left to drop, so trim returns false and the log compares equal to its copy.
  EXPECT_FALSE(log.trim(limit));
  EXPECT_EQ(log, alone);
}

TEST(ChatLogTrim, ByBytesStopsAtKeepBytes) {
  const Limit limit{.maxItems = 1000, .keepItems = 1000, .maxBytes = 1000, .keepBytes = 500};
  ChatLog log = replies(100, 20);  // 2000 bytes
  EXPECT_TRUE(log.trim(limit));
  // 2000 bytes exceed maxBytes, and dropping goes on past 1000 down to keepBytes. Holding exactly
  // 500 bytes, 25 items of 20, is allowed.
  EXPECT_EQ(log.bytes(), 500);
  EXPECT_EQ(log.items().size(), 25u);
}

TEST(ChatLogTrim, KeepItemsZeroDropsEverything) {
  ChatLog log = replies(5, 1);
  // Sparing the newest item belongs to the byte limit only; an item limit of zero empties the log.
  EXPECT_TRUE(log.trim(Limit{.maxItems = 4, .keepItems = 0, .maxBytes = 100, .keepBytes = 100}));
  EXPECT_TRUE(log.items().empty());
  EXPECT_EQ(log.trimmedItems(), 5);
  EXPECT_EQ(log.bytes(), 0);
  EXPECT_EQ(log.itemRevisions().size(), 0u);
  // The ids left with the items: the same id can come back.
  EXPECT_TRUE(log.append({Line{.entries = {E::AssistantText{.id = "a0", .text = "again"}}}}));
}

TEST(ChatLogTrim, FirstUserTextOutlivesItsItem) {
  ChatLog log;
  log.append({Line{.entries = {E::UserText{.id = "u1", .text = "first prompt"},
                               E::AssistantText{.id = "a1", .text = "x"},
                               E::UserText{.id = "u2", .text = "second"},
                               E::AssistantText{.id = "a2", .text = "y"}}}});
  // Only a2 survives. The first prompt is remembered apart from the items, so it neither
  // disappears nor moves on to "second".
  EXPECT_TRUE(log.trim(Limit{.maxItems = 2, .keepItems = 1, .maxBytes = 100, .keepBytes = 100}));
  EXPECT_EQ(log.items().size(), 1u);
  EXPECT_EQ(log.firstUserText(), "first prompt");
  EXPECT_EQ(log.lastAssistantText(), "y");
  // A log that has seen no prompt answers with nullopt rather than an empty text.
  EXPECT_EQ(replies(3, 1).firstUserText(), std::nullopt);
}

TEST(ChatLogTrim, ResultsForTrimmedToolsChangeNothing) {
  ChatLog log;
  log.append(
      {Line{.entries = {E::ToolUse{.id = "t1", .toolUseID = "tu1", .name = "Read", .input = {}},
                        E::ToolUse{.id = "t2", .toolUseID = "tu2", .name = "Read", .input = {}},
                        E::TurnDuration{.id = "d1", .seconds = 2}}}});
  ASSERT_EQ(log.turnDurations().size(), 1u);
  // t1 is dropped and t2 stays, along with the duration, which was attached to t2 as the last item
  // when it arrived.
  EXPECT_TRUE(log.trim(Limit{.maxItems = 1, .keepItems = 1, .maxBytes = 100, .keepBytes = 100}));
  const ChatLog trimmed = log;
  // The result names a call that is no longer held. append returns false and the log stays equal
  // to its copy, so readers are not woken for nothing.
  EXPECT_FALSE(
      log.append({Line{.entries = {E::ToolResult{
                           .id = "r", .toolUseID = "tu1", .content = {}, .isError = false}}}}));
  EXPECT_EQ(log, trimmed);
  // The surviving tool moved to index 0 and still takes its result.
  EXPECT_TRUE(log.append({Line{
      .entries = {E::ToolResult{.id = "r", .toolUseID = "tu2", .content = {}, .isError = true}}}}));
  EXPECT_TRUE(log.items()[0].as<ChatTool>()->isError);
  EXPECT_EQ(log.turnDurations().at("t2"), 2);
}

TEST(ChatLogTrim, TurnDurationsLeaveWithTheirItems) {
  ChatLog log;
  log.append({Line{.entries = {E::AssistantText{.id = "a1", .text = "x"},
                               E::TurnDuration{.id = "d1", .seconds = 1},
                               E::AssistantText{.id = "a2", .text = "y"}}}});
  // The duration belongs to a1, the last item at the time it arrived, so it goes when a1 is
  // trimmed even though a2 remains.
  log.trim(Limit{.maxItems = 1, .keepItems = 1, .maxBytes = 100, .keepBytes = 100});
  EXPECT_TRUE(log.turnDurations().empty());
}

TEST(ChatLogTrim, FirstChange) {
  ChatLog log = replies(3, 1);
  const std::int64_t r1 = log.revision();
  log.append({Line{.entries = {E::AssistantText{.id = "b", .text = "x"}}}});
  const std::int64_t r2 = log.revision();
  log.append({Line{.entries = {E::AssistantText{.id = "c", .text = "x"}}}});

  // firstChange gives the index of the first item that changed after the given revision, or
  // nullopt when none did. With a0 to a2, b and c in the log, b is index 3 and c index 4, so r1
  // gives 3 and r2 gives 4.
  EXPECT_EQ(log.firstChange(log.revision()), std::nullopt);
  EXPECT_EQ(log.firstChange(r2), 4u);
  EXPECT_EQ(log.firstChange(r1), 3u);
  EXPECT_EQ(log.firstChange(0), 0u);

  // After a trim the marks are gone; older revisions are answered from the
  // surviving items' own revisions.
  ASSERT_TRUE(log.trim(Limit{.maxItems = 4, .keepItems = 2, .maxBytes = 100, .keepBytes = 100}));
  EXPECT_EQ(log.firstChange(r1), 0u);  // "b" came after r1
  EXPECT_EQ(log.firstChange(r2), 1u);
  // The trim raised the revision without changing a surviving item, so a reader just one revision
  // behind has no item to fetch again.
  EXPECT_EQ(log.firstChange(log.revision() - 1), std::nullopt);
  EXPECT_EQ(log.firstChange(log.revision()), std::nullopt);
}

TEST(ChatLogTrim, SkippingStartsAnew) {
  const ChatLog log = ChatLog::empty().skipping(4096);
  EXPECT_TRUE(log.items().empty());
  EXPECT_NE(log.origin(), 0);
  // Skipping begins a new log identity whose origin is its current revision, and the given offset
  // becomes the skipped bytes.
  EXPECT_EQ(log.origin(), log.revision());
  EXPECT_EQ(log.skippedBytes(), 4096u);

  ChatLog grown = replies(2, 5);
  const ChatLog skipped = grown.skipping(10);
  EXPECT_GT(skipped.origin(), grown.origin());
  // Every carried item is stamped with the new revision, so a reader that knew the earlier log is
  // sent back to index 0 and reads everything again.
  EXPECT_EQ(skipped.itemRevisions(),
            (std::vector<std::int64_t>{skipped.revision(), skipped.revision()}));
  EXPECT_EQ(skipped.skippedBytes(), 10u);
  EXPECT_EQ(skipped.items(), grown.items());
  EXPECT_EQ(skipped.firstChange(grown.revision()), 0u);
  EXPECT_EQ(skipped.firstChange(skipped.revision()), std::nullopt);
}

TEST(ChatLogTrim, TrimmedLeavesTheOriginalAlone) {
  const ChatLog log = replies(5, 1);
  const ChatLog trimmed =
      log.trimmed(Limit{.maxItems = 2, .keepItems = 2, .maxBytes = 9, .keepBytes = 9});
  // trimmed works on a copy and returns it, while trim changes the log in place.
  EXPECT_EQ(log.items().size(), 5u);
  EXPECT_EQ(trimmed.items().size(), 2u);
}

// The newest interrupt and prompt follow the items as they are appended and as trimming
// drops them from the front (what a reader then sees shifted or gone), in a copy too.
TEST(ChatLogTrim, NewestInterruptAndPromptFollowTrimming) {
  ChatLog log;
  // Both lookups return a null pointer when no such item is held; "-" stands for that in the
  // expectations.
  const auto id = [](const ChatItem* item) { return item ? item->id() : std::string("-"); };
  log.append({Line{.entries = {E::UserText{.id = "u1", .text = "run"}}, .bytes = 1},
              Line{.entries = {E::Interrupted{.id = "i1"}}, .bytes = 1},
              Line{.entries = {E::AssistantText{.id = "a0", .text = "x"}}, .bytes = 1}});
  EXPECT_EQ(id(log.lastInterrupted()), "i1");
  EXPECT_EQ(id(log.lastUser()), "u1");
  log.append({Line{.entries = {E::UserText{.id = "u2", .text = "again"}}, .bytes = 1},
              Line{.entries = {E::AssistantText{.id = "a1", .text = "x"}}, .bytes = 1},
              Line{.entries = {E::Interrupted{.id = "i2"}}, .bytes = 1},
              Line{.entries = {E::AssistantText{.id = "a2", .text = "x"}}, .bytes = 1}});
  struct Step {
    std::int64_t keep;
    std::string interrupted;
    std::string user;
  };
  // The seven items are u1, i1, a0, u2, a1, i2, a2. Keeping 5 starts at a0 and still has u2 and
  // i2; keeping 3 starts at a1 and loses u2; keeping 1 leaves a2 alone. Each step trims what the
  // step before left, so the values must go down or trim would return false.
  for (const Step& step : std::vector<Step>{{5, "i2", "u2"}, {3, "i2", "-"}, {1, "-", "-"}}) {
    SCOPED_TRACE(step.keep);
    const Limit limit{.maxItems = step.keep, .keepItems = step.keep, .maxBytes = 1 << 20,
                      .keepBytes = 1 << 20};
    // The copy is taken before the log itself is trimmed, so both go through the same cut and must
    // give the same answers.
    const ChatLog copy = log.trimmed(limit);
    ASSERT_TRUE(log.trim(limit));
    ASSERT_EQ(log.items().size(), static_cast<std::size_t>(step.keep));
    for (const ChatLog* each : std::vector<const ChatLog*>{&log, &copy}) {
      EXPECT_EQ(id(each->lastInterrupted()), step.interrupted);
      EXPECT_EQ(id(each->lastUser()), step.user);
    }
  }
}

}  // namespace
}  // namespace varnel::core
