#include "node/core/chat/chat_revision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "node/core/chat/chat_log.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(ChatRevision, IncreasesByOne) {
  const std::int64_t first = ChatRevision::next();
  EXPECT_GE(first, 1);
  EXPECT_EQ(ChatRevision::next(), first + 1);
}

// Many threads drawing at once get every number exactly once, each thread in
// increasing order.
TEST(ChatRevision, UniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::int64_t>> drawn(kThreads);
  const std::int64_t before = ChatRevision::next();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&drawn, t] {
        drawn[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(ChatRevision::next());
      });
    }
  }
  std::vector<std::int64_t> all;
  for (const auto& mine : drawn) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    EXPECT_TRUE(std::adjacent_find(mine.begin(), mine.end()) == mine.end());
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
  EXPECT_GT(all.front(), before);
  // No other test runs meanwhile, so the numbers leave no gap.
  EXPECT_EQ(all.back() - all.front() + 1, static_cast<std::int64_t>(all.size()));
  EXPECT_GT(ChatRevision::next(), all.back());
}

// Logs built on several threads at once (the history window builds its logs on
// blocking threads while the node actor builds its own) share only the counter:
// every log's revisions increase, no two logs share an origin, and each ends as
// it would alone. Run under ThreadSanitizer this also covers what the log's
// appends reach (input comparison, the task list).
TEST(ChatRevision, LogsBuiltOnSeveralThreads) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  using E = TranscriptEntry;
  std::vector<std::vector<ChatLog>> built(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&built, t] {
        ChatLog log = ChatLog::empty().skipping(0);
        std::int64_t last = log.revision();
        for (int i = 0; i < kRounds; ++i) {
          const std::string n = std::to_string(i);
          log.append({ChatLog::Line{
              .entries = {E::Queue{.operation =
                                       QueueOperation::Enqueue{.text = "do " + n, .human = true}},
                          E::UserText{.id = "u" + n, .text = "do  " + n},
                          E::AssistantText{.id = "a" + n, .text = "done " + n}},
              .bytes = 100}});
          log.trim(ChatLog::Limit{
              .maxItems = 40, .keepItems = 20, .maxBytes = 1 << 20, .keepBytes = 1 << 20});
          EXPECT_GT(log.revision(), last);
          last = log.revision();
          if (i % 50 == 49) {
            built[t].push_back(log);
            log = ChatLog::empty().skipping(0);
          }
        }
      });
    }
  }
  std::vector<std::int64_t> origins;
  for (const auto& logs : built) {
    ASSERT_EQ(logs.size(), static_cast<std::size_t>(kRounds / 50));
    for (std::size_t k = 0; k < logs.size(); ++k) {
      const ChatLog& log = logs[k];
      origins.push_back(log.origin());
      EXPECT_EQ(log.inputSerial(), 50) << "every prompt took its own queue entry";
      EXPECT_TRUE(log.queuedInputs().empty());
      EXPECT_LE(log.items().size(), 40u);
      EXPECT_EQ(log.firstUserText(), "do  " + std::to_string(k * 50));
      EXPECT_EQ(log.lastAssistantText(), "done " + std::to_string(k * 50 + 49));
    }
  }
  std::sort(origins.begin(), origins.end());
  EXPECT_TRUE(std::adjacent_find(origins.begin(), origins.end()) == origins.end());
}

}  // namespace
}  // namespace varnel::core
