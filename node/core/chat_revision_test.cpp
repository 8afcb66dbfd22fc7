#include "node/core/chat_revision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace varnel::core {
namespace {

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

}  // namespace
}  // namespace varnel::core
