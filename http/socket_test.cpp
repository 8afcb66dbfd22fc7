/*
 * Runs the socket against real loopback connections to pin how a read tells data, end of stream
 * and a local close apart, which error each failing call reports, and how a descriptor moves into
 * a new socket. Tests that need a live connection get both ends from one helper and drive them
 * from a single thread. Only the two tests about waking a blocked call start a second thread.
 * Listeners that are meant to succeed bind port 0, so the system picks a free port.
 */
#include "http/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace varnel::http {
namespace VARNEL_UNITY_ID {

struct Pair {
  std::shared_ptr<Socket> listener;
  std::shared_ptr<Socket> client;
  std::shared_ptr<Socket> server;
};

// One thread is enough: the kernel completes the connection into the listener's backlog, so
// connect returns before accept is called, and accept then takes the waiting connection.
Pair connectedPair() {
  Pair pair;
  pair.listener = Socket::listen("127.0.0.1", 0, 8).releaseValue();
  pair.client = Socket::connect("127.0.0.1", pair.listener->localPort()).releaseValue();
  pair.server = pair.listener->accept().releaseValue();
  return pair;
}

TEST(Socket, CloseWakesABlockedReadAndReleasesOnce) {
  Pair pair = connectedPair();
  std::thread reader([&] {
    auto result = pair.server->read(65536);
    // Closed under the read: no value, no error.
    EXPECT_TRUE(result.isOk());
    if (result.isOk()) {
      EXPECT_FALSE(result.value().has_value());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the reader block
  pair.server->close();
  reader.join();
  pair.server->close();  // idempotent
  EXPECT_TRUE(pair.server->isClosed());
  EXPECT_EQ(pair.server->localPort(), 0);
}

// A peer's close does not discard what it sent before: "abc" comes first, then the end of stream.
// A read after a local close gives the same result, ok with no value.
TEST(Socket, ReadsEndOfStreamAndClosedAsNoValue) {
  Pair pair = connectedPair();
  ASSERT_TRUE(pair.client->write("abc").isOk());
  pair.client->close();
  auto first = pair.server->read(65536);
  ASSERT_TRUE(first.isOk());
  EXPECT_EQ(first.value(), std::optional<std::string>("abc"));
  auto end = pair.server->read(65536);
  ASSERT_TRUE(end.isOk());
  EXPECT_FALSE(end.value().has_value());
  pair.server->close();
  auto closed = pair.server->read(65536);
  ASSERT_TRUE(closed.isOk());
  EXPECT_FALSE(closed.value().has_value());
}

TEST(Socket, WriteEmptyAndAfterClose) {
  Pair pair = connectedPair();
  EXPECT_TRUE(pair.client->write("").isOk());
  pair.client->close();
  auto result = pair.client->write("x");
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.error(), (SocketError{"send", EBADF}));
}

TEST(Socket, WriteToAVanishedPeerFailsWithoutSignal) {
  Pair pair = connectedPair();
  pair.server->close();
  // 1 MiB a write. The loop ends at the first failure, and 50 tries bound it.
  std::string big(1 << 20, 'x');
  // The first write may land in the buffers; a later one sees the reset (EPIPE or
  // ECONNRESET), never SIGPIPE, which would kill the test program.
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) failed = pair.client->write(big).isError();
  EXPECT_TRUE(failed);
}

TEST(Socket, BindingATakenPortFails) {
  auto first = Socket::listen("127.0.0.1", 0, 8);
  ASSERT_TRUE(first.isOk());
  // The first listener is still open here, which is what keeps the port taken.
  auto second = Socket::listen("127.0.0.1", first.value()->localPort(), 8);
  ASSERT_TRUE(second.isError());
  EXPECT_EQ(second.error().operation, "bind");
  EXPECT_EQ(second.error().code, EADDRINUSE);
  EXPECT_EQ(second.error().description(), "bind 실패 (오류 " + std::to_string(EADDRINUSE) + ")");
}

// Only numeric addresses are accepted: "localhost" is turned down at inet_pton, before a
// connection is tried, and the rejected text becomes part of the error's operation.
TEST(Socket, HostNamesAreNotResolved) {
  auto result = Socket::connect("localhost", 80);
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.error(), (SocketError{"inet_pton(localhost)", EINVAL}));
  auto listen = Socket::listen("not an address", 0, 1);
  ASSERT_TRUE(listen.isError());
  EXPECT_EQ(listen.error().operation, "inet_pton(not an address)");
}

TEST(Socket, ConnectToAClosedPortFails) {
  auto listener = Socket::listen("127.0.0.1", 0, 1).releaseValue();
  // Read before the close, since a closed socket reports port 0.
  const auto port = listener->localPort();
  listener->close();
  auto result = Socket::connect("127.0.0.1", port);
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.error(), (SocketError{"connect", ECONNREFUSED}));
}

TEST(Socket, PeerClosedOnlyOnceNothingIsLeftToRead) {
  Pair pair = connectedPair();
  EXPECT_FALSE(pair.server->peerClosed());
  ASSERT_TRUE(pair.client->write("z").isOk());
  pair.client->close();
  // Waits for "z" to arrive, so that the next check really meets an unread byte.
  ASSERT_TRUE(pair.server->waitReadable(5));
  EXPECT_FALSE(pair.server->peerClosed());  // "z" is still unread
  ASSERT_TRUE(pair.server->read(16).isOk());
  EXPECT_TRUE(pair.server->peerClosed());
}

TEST(Socket, WaitReadableTimesOutAndSeesData) {
  Pair pair = connectedPair();
  // The argument is in seconds: nothing was sent, so this runs out after 10 ms. The 5 below is an
  // upper bound, as the wait ends once data is there.
  EXPECT_FALSE(pair.server->waitReadable(0.01));
  ASSERT_TRUE(pair.client->write("a").isOk());
  EXPECT_TRUE(pair.server->waitReadable(5));
  pair.server->close();
  // "a" was never read, so false here comes from the close and not from a lack of data.
  EXPECT_FALSE(pair.server->waitReadable(0.01));
}

TEST(Socket, AcceptOnAClosedListenerFails) {
  auto listener = Socket::listen("127.0.0.1", 0, 1).releaseValue();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listener->close();
  });
  auto result = listener->accept();  // blocked until the close wakes it
  closer.join();
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.error().operation, "accept");
}

TEST(Socket, AcceptedSocketKnowsItsPeer) {
  Pair pair = connectedPair();
  EXPECT_EQ(pair.server->remoteAddress(), std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(pair.client->remoteAddress(), std::optional<std::string>("127.0.0.1"));
  EXPECT_FALSE(pair.listener->remoteAddress().has_value());
}

TEST(Socket, AdoptedSocketReadsPendingBytesFirst) {
  Pair pair = connectedPair();
  ASSERT_TRUE(pair.client->write("later").isOk());
  // The descriptor now belongs to the caller, and adopt passes it on to the new socket together
  // with bytes already read from it.
  const int fd = pair.server->releaseDescriptor();
  ASSERT_GE(fd, 0);
  auto adopted = Socket::adopt(fd, "127.0.0.1", "early");
  EXPECT_TRUE(adopted->waitReadable(0));
  EXPECT_EQ(adopted->read(3).value(), std::optional<std::string>("ear"));
  // One read does not join the two sources: 64 bytes are asked for, but only the pending "ly"
  // comes back, and "later" takes another read.
  EXPECT_EQ(adopted->read(64).value(), std::optional<std::string>("ly"));
  EXPECT_EQ(adopted->read(64).value(), std::optional<std::string>("later"));
}

// Reads into one buffer, its earlier bytes replaced and its allocation kept: pending bytes
// first, then the connection's, then the end of stream and the closed socket as false.
TEST(Socket, ReadIntoReusesOneBuffer) {
  Pair pair = connectedPair();
  ASSERT_TRUE(pair.client->write("later").isOk());
  pair.client->close();
  const int fd = pair.server->releaseDescriptor();
  ASSERT_GE(fd, 0);
  auto adopted = Socket::adopt(fd, "127.0.0.1", "early");
  // Starts at 65536 bytes, longer than any step's result, so the string only has to shrink and its
  // data pointer can stay the same.
  std::string buffer(1 << 16, 'x');
  const char* storage = buffer.data();
  struct Step {
    std::size_t most;
    bool more;
    std::string bytes;
  };
  // The first two steps use up "early", the third reads the connection, and the fourth meets the
  // client's close: false, with the buffer emptied.
  const Step steps[] = {{3, true, "ear"}, {64, true, "ly"}, {64, true, "later"}, {64, false, ""}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.bytes);
    auto read = adopted->readInto(buffer, step.most);
    ASSERT_TRUE(read.isOk());
    EXPECT_EQ(read.value(), step.more);
    EXPECT_EQ(buffer, step.bytes);
    EXPECT_EQ(buffer.data(), storage);
  }
  adopted->close();
  auto closed = adopted->readInto(buffer, 64);
  ASSERT_TRUE(closed.isOk());
  EXPECT_FALSE(closed.value());
}

}  // namespace
}  // namespace varnel::http
