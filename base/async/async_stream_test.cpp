/*
 * Runs one consumer coroutine, `drain`, against a stream, three times on a hand-stepped executor
 * and once across real threads. `drain` works through references to the test's locals, so these
 * must outlive the task. In the manual tests a woken consumer goes on only inside `runReady()`,
 * which fixes the interleaving of pushes and reads.
 */
#include "base/async/async_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/manual_executor.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

Task<void> drain(AsyncStream<std::string>& stream, std::vector<std::string>& out, bool& ended) {
  while (auto item = co_await stream.next()) out.push_back(*item);
  // Reached on any nullopt, so a cancelled read sets this as well as a finished stream.
  ended = true;
}

TEST(AsyncStream, DeliversInOrderThenEndsWhenTheWriterFinishes) {
  ManualClock clock;
  ManualExecutor executor(clock);
  auto [writer, stream] = AsyncStream<std::string>::create();
  std::vector<std::string> got;
  bool ended = false;
  writer.push("queued before the consumer");
  spawn(executor, drain, std::ref(stream), std::ref(got), std::ref(ended));
  executor.runReady();
  EXPECT_EQ(got.size(), 1u);
  writer.push("a");
  writer.push("b");
  executor.runReady();
  EXPECT_FALSE(ended);
  writer.finish();
  EXPECT_FALSE(writer.push("after the end"));
  executor.runReady();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<std::string>{"queued before the consumer", "a", "b"}));
}

TEST(AsyncStream, DroppingTheLastWriterEndsTheStream) {
  ManualClock clock;
  ManualExecutor executor(clock);
  auto pair = AsyncStream<std::string>::create();
  std::vector<std::string> got;
  bool ended = false;
  spawn(executor, drain, std::ref(pair.stream), std::ref(got), std::ref(ended));
  executor.runReady();
  {
    auto copy = pair.writer;
    // The assignment releases this stream's first share of the writer, leaving `copy` as the last
    // one.
    pair.writer = AsyncStream<std::string>::create().writer;  // drop the original
    copy.push("x");
    executor.runReady();
    EXPECT_FALSE(ended);
  }
  // `copy` died at the brace, which finished the stream and woke the suspended consumer.
  executor.runReady();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<std::string>{"x"}));
}

TEST(AsyncStream, CancellingTheConsumerEndsItsRead) {
  ManualClock clock;
  ManualExecutor executor(clock);
  auto [writer, stream] = AsyncStream<std::string>::create();
  std::vector<std::string> got;
  bool ended = false;
  SpawnHandle h = spawn(executor, drain, std::ref(stream), std::ref(got), std::ref(ended));
  executor.runReady();
  h.cancel();
  executor.runReady();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(h.isFinished());
  // Cancelling wakes the consumer without setting `finished`, so the push is still taken.
  EXPECT_TRUE(writer.push("nobody reads this"));  // harmless
}

TEST(AsyncStream, ManyProducerThreadsOneConsumerActor) {
  SystemClock clock;
  auto [writer, stream] = AsyncStream<std::string>::create();
  std::vector<std::string> got;
  bool ended = false;
  SpawnHandle h;
  {
    SerialExecutor actor("consumer", clock);
    h = spawn(actor, drain, std::ref(stream), std::ref(got), std::ref(ended));
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
      producers.emplace_back([w = writer, p] {
        for (int i = 0; i < 500; ++i) w.push(std::to_string(p));
      });
    for (auto& t : producers) t.join();
    // `writer` still holds a share after the producers drop theirs; without this the wait below
    // never ends.
    writer.finish();
    while (!h.isFinished()) std::this_thread::yield();
  }
  EXPECT_TRUE(ended);
  // 4 producers x 500 pushes; their interleaving varies, so only the count is fixed.
  EXPECT_EQ(got.size(), 2000u);
}

}  // namespace
}  // namespace varnel::base
