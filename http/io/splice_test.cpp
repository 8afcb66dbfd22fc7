/*
 * Runs one splice between two loopback connections on a second thread and drives it from the outer
 * ends. The test checks the order of forwarded bytes, then the way back, then the end. The steps
 * build on each other: the stop is signalled only after both directions have carried data, so the
 * splice is idle in poll by then.
 */
#include "http/io/splice.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>

#include "base/testing/eventually.h"

namespace varnel::http {
namespace VARNEL_UNITY_ID {

// Two connected loopback sockets: (the end we keep, the end the splice takes).
std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>> connectedPair() {
  // Port 0 lets the kernel pick a free port. The connect completes against the listen backlog, so
  // one thread can connect first and accept afterwards.
  auto listener = Socket::listen("127.0.0.1", 0, 1).value();
  auto near = Socket::connect("127.0.0.1", listener->localPort()).value();
  auto far = listener->accept().value();
  listener->close();
  return {near, far};
}

TEST(Splice, CopiesBothWaysAndItsOwnersStopEndsItAtOnce) {
  auto [left, leftInner] = connectedPair();
  auto [right, rightInner] = connectedPair();
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(stop, 0);
  auto spliced = std::async(std::launch::async, [&, a = leftInner, b = rightInner] {
    splice(a, b, {.firstToB = "first ", .stop = stop});
  });
  ASSERT_TRUE(left->write("ping").isOk());
  // TCP may deliver the 6 bytes of "first " and the 4 of "ping" apart, hence reading on until 10
  // have come.
  std::string got;
  while (got.size() < 10 && right->waitReadable(test_support::kPatienceSeconds)) got += *right->read(64).value();
  EXPECT_EQ(got, "first ping");
  ASSERT_TRUE(right->write("pong").isOk());
  ASSERT_TRUE(left->waitReadable(test_support::kPatienceSeconds));
  EXPECT_EQ(left->read(64).value(), std::optional<std::string>("pong"));
  // Both sides are idle; only the stop descriptor ends the splice, and it closes both.
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_EQ(spliced.wait_for(std::chrono::seconds(test_support::kPatience)), std::future_status::ready);
  ASSERT_TRUE(left->waitReadable(test_support::kPatienceSeconds));
  EXPECT_EQ(left->read(64).value(), std::nullopt);
  ::close(stop);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::http
