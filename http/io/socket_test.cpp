/*
 * Checks Socket over real loopback TCP: closes under blocked calls, end of stream, exact error
 * values, dialling, pending bytes and gathered writes. Listeners ask for port 0 so the kernel
 * picks a free one, and localPort gives it to the connecting side. connectedPair builds both ends
 * on one thread; where one call has to block while another runs, a second thread does one side and
 * is joined before the results it shares are used.
 */
#include "http/io/socket.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

namespace varnel::http {
namespace VARNEL_UNITY_ID {

struct Pair {
  std::shared_ptr<Socket> listener;
  std::shared_ptr<Socket> client;
  std::shared_ptr<Socket> server;
};

// One thread can connect before it accepts, because the kernel completes the handshake and holds
// the connection in the listener's backlog.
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
  // The shutdown makes the blocked recv return 0, which read turns into no value; the descriptor
  // itself is released when that read leaves.
  pair.server->close();
  reader.join();
  pair.server->close();  // idempotent
  EXPECT_TRUE(pair.server->isClosed());
  // enter refuses a closed socket, so the port is 0 although one was bound before.
  EXPECT_EQ(pair.server->localPort(), 0);
}

TEST(Socket, ReadsEndOfStreamAndClosedAsNoValue) {
  Pair pair = connectedPair();
  ASSERT_TRUE(pair.client->write("abc").isOk());
  // The bytes already sent arrive ahead of the end of stream, so the first read gives "abc" and
  // only the second gives nothing.
  pair.client->close();
  auto first = pair.server->read(65536);
  ASSERT_TRUE(first.isOk());
  EXPECT_EQ(first.value(), std::optional<std::string>("abc"));
  auto end = pair.server->read(65536);
  ASSERT_TRUE(end.isOk());
  EXPECT_FALSE(end.value().has_value());
  pair.server->close();
  // Here closed_ answers before the descriptor is used, with the same result as the peer's close.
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
  // EBADF comes from enter, as the send never reaches the kernel.
  EXPECT_EQ(result.error(), (SocketError{"send", EBADF}));
}

TEST(Socket, WriteToAVanishedPeerFailsWithoutSignal) {
  Pair pair = connectedPair();
  pair.server->close();
  std::string big(1 << 20, 'x');
  // The first write may land in the buffers; a later one sees the reset (EPIPE or
  // ECONNRESET), never SIGPIPE, which would kill the test program.
  bool failed = false;
  // The limit of 50 ends the loop if no write fails, and the expectation below then reports it.
  for (int i = 0; i < 50 && !failed; ++i) failed = pair.client->write(big).isError();
  EXPECT_TRUE(failed);
}

TEST(Socket, BindingATakenPortFails) {
  auto first = Socket::listen("127.0.0.1", 0, 8);
  ASSERT_TRUE(first.isOk());
  auto second = Socket::listen("127.0.0.1", first.value()->localPort(), 8);
  ASSERT_TRUE(second.isError());
  EXPECT_EQ(second.error().operation, "bind");
  EXPECT_EQ(second.error().code, EADDRINUSE);
  // The number is taken from EADDRINUSE, since errno values differ between systems.
  EXPECT_EQ(second.error().description(), "bind 실패 (오류 " + std::to_string(EADDRINUSE) + ")");
}

TEST(Socket, HostNamesAreNotResolved) {
  // A resolver would normally know this name, so the failure shows that the text alone is judged.
  // Nothing contacts port 80, because the address is parsed before a socket is opened.
  auto result = Socket::connect("localhost", 80);
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.error(), (SocketError{"inet_pton(localhost)", EINVAL}));
  auto listen = Socket::listen("not an address", 0, 1);
  ASSERT_TRUE(listen.isError());
  EXPECT_EQ(listen.error().operation, "inet_pton(not an address)");
}

// A listener on ::1, or -1 where this machine has no IPv6 loopback.
int listenOnIpv6Loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  // The order matters: the descriptor is tested before it is used, and getsockname comes last to
  // read the port the kernel chose, as sin6_port was left 0 for the bind.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin6_port);
  return fd;
}

TEST(Socket, DialReachesNamesAndBothAddressFamiliesOrSaysWhichStepFailed) {
  auto v4 = Socket::listen("127.0.0.1", 0, 8).releaseValue();
  std::uint16_t v6Port = 0;
  const int v6 = listenOnIpv6Loopback(v6Port);
  // Opening and closing a listener yields a port number on which nothing listens any more, so the
  // dial to it is refused.
  auto closed = Socket::listen("127.0.0.1", 0, 1).releaseValue();
  const std::uint16_t closedPort = closed->localPort();
  closed->close();
  // Cancelled before any dial starts: setWake then refuses the lookup's wake function and the dial
  // ends with the cancel text.
  DialCancel cancelled;
  cancelled.cancel();
  struct Case {
    std::string host;
    std::uint16_t port;
    DialCancel* cancel;
    std::string error;  // empty: connects; else the error's beginning
  };
  // "localhost" may resolve to ::1 first, where the IPv4 listener does not answer; the dial then
  // goes on to 127.0.0.1. Names under .invalid are reserved and do not resolve.
  std::vector<Case> cases = {
      {"localhost", v4->localPort(), nullptr, ""},
      {"127.0.0.1", v4->localPort(), nullptr, ""},
      {"127.0.0.1", closedPort, nullptr, "127.0.0.1:" + std::to_string(closedPort) + "에 연결하지 못했어요 ("},
      {"name.invalid", v4->localPort(), nullptr, "주소를 찾지 못했어요: name.invalid ("},
      {"localhost", v4->localPort(), &cancelled, "연결을 그만뒀어요"},
  };
  if (v6 >= 0) {
    cases.push_back({"::1", v6Port, nullptr, ""});
  } else {
    std::cout << "no IPv6 loopback here: the ::1 case is left out\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.error);
    auto dialed = Socket::dial(c.host, c.port, 10, c.cancel);
    if (!c.error.empty()) {
      ASSERT_TRUE(dialed.isError());
      // Only the beginning is compared, because the reason in brackets comes from the system's own
      // messages.
      EXPECT_TRUE(dialed.error().starts_with(c.error)) << dialed.error();
      continue;
    }
    ASSERT_TRUE(dialed.isOk()) << dialed.error();
    ASSERT_TRUE(dialed.value()->write("hi").isOk());
    // Socket::listen is IPv4 only, so the ::1 connection is accepted on the bare descriptor and
    // adopt takes ownership of it.
    std::shared_ptr<Socket> server =
        c.host == "::1" ? Socket::adopt(::accept4(v6, nullptr, nullptr, SOCK_CLOEXEC), std::nullopt)
                        : v4->accept().releaseValue();
    EXPECT_EQ(server->read(2).value(), std::optional<std::string>("hi"));
  }
  if (v6 >= 0) ::close(v6);
}

TEST(Socket, ConnectToAClosedPortFails) {
  auto listener = Socket::listen("127.0.0.1", 0, 1).releaseValue();
  const auto port = listener->localPort();
  listener->close();
  auto result = Socket::connect("127.0.0.1", port);
  ASSERT_TRUE(result.isError());
  // Loopback refuses such a connection at once, so both the operation and the code can be
  // compared.
  EXPECT_EQ(result.error(), (SocketError{"connect", ECONNREFUSED}));
}

TEST(Socket, PeerClosedOnlyOnceNothingIsLeftToRead) {
  Pair pair = connectedPair();
  // An open connection with nothing to read: the poll finds no event, which does not count as
  // closed.
  EXPECT_FALSE(pair.server->peerClosed());
  ASSERT_TRUE(pair.client->write("z").isOk());
  pair.client->close();
  // Waits for "z" to arrive, so the next check runs with an unread byte in place.
  ASSERT_TRUE(pair.server->waitReadable(5));
  EXPECT_FALSE(pair.server->peerClosed());  // "z" is still unread
  ASSERT_TRUE(pair.server->read(16).isOk());
  // With "z" taken, the peek meets the end of stream and returns 0.
  EXPECT_TRUE(pair.server->peerClosed());
}

TEST(Socket, WaitReadableTimesOutAndSeesData) {
  Pair pair = connectedPair();
  // 0.01 s becomes a 10 ms poll, which runs out because nothing was sent.
  EXPECT_FALSE(pair.server->waitReadable(0.01));
  ASSERT_TRUE(pair.client->write("a").isOk());
  EXPECT_TRUE(pair.server->waitReadable(5));
  pair.server->close();
  // "a" is still unread, but a closed socket is never readable.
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
  // Only the operation is compared: the code is the one accept4 gives when the close wakes it, or
  // EBADF if the socket was closed before the call began.
  EXPECT_EQ(result.error().operation, "accept");
}

TEST(Socket, AcceptedSocketKnowsItsPeer) {
  Pair pair = connectedPair();
  // The server's address comes from accept4 through inet_ntop, while the client's is the host text
  // given to connect.
  EXPECT_EQ(pair.server->remoteAddress(), std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(pair.client->remoteAddress(), std::optional<std::string>("127.0.0.1"));
  EXPECT_FALSE(pair.listener->remoteAddress().has_value());
}

TEST(Socket, AdoptedSocketReadsPendingBytesFirst) {
  Pair pair = connectedPair();
  ASSERT_TRUE(pair.client->write("later").isOk());
  // The connection stays up through the release, so "later" waits in the kernel until the adopted
  // socket reads it.
  const int fd = pair.server->releaseDescriptor();
  ASSERT_GE(fd, 0);
  auto adopted = Socket::adopt(fd, "127.0.0.1", "early");
  // Zero seconds is enough, because pending bytes count as readable without a poll.
  EXPECT_TRUE(adopted->waitReadable(0));
  EXPECT_EQ(adopted->read(3).value(), std::optional<std::string>("ear"));
  // Asking for 64 still gives only "ly": one read does not join pending bytes with those from the
  // connection.
  EXPECT_EQ(adopted->read(64).value(), std::optional<std::string>("ly"));
  EXPECT_EQ(adopted->read(64).value(), std::optional<std::string>("later"));
}

// Reads into one buffer, its earlier bytes replaced and its allocation kept: pending bytes
// first, then the connection's, then the end of stream and the closed socket as false.
TEST(Socket, ReadIntoReusesOneBuffer) {
  Pair pair = connectedPair();
  ASSERT_TRUE(pair.client->write("later").isOk());
  // Closing after the write puts the end of stream right behind "later", which the last step
  // expects.
  pair.client->close();
  const int fd = pair.server->releaseDescriptor();
  ASSERT_GE(fd, 0);
  auto adopted = Socket::adopt(fd, "127.0.0.1", "early");
  // At 64 KiB the string is larger than any read below, so no step needs a new allocation and
  // data() must stay the same. The 'x' bytes would show up if old contents were kept.
  std::string buffer(1 << 16, 'x');
  const char* storage = buffer.data();
  struct Step {
    std::size_t most;
    bool more;
    std::string bytes;
  };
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

// The head and body of a gathered write reach the peer as one stream, in order, whichever
// of them is empty, and a body larger than the socket buffers goes out whole while the peer
// reads (the send is resumed past partial writes, across the join of the two).
TEST(Socket, GatheredWriteSendsHeadThenBody) {
  struct Case {
    std::string head;
    std::string body;
  };
  std::string big(8 << 20, '\0');
  // The second term shifts the pattern by one in each 4096-byte block: byte 0 is 0, while byte
  // 4096 is 28672 + 1, which is 1 as a char. A lost or repeated block therefore changes the
  // result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  const Case cases[] = {{"head", "body"}, {"", "body only"}, {"head only", ""}, {"\x82\x7f", big}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Pair pair = connectedPair();
    std::string got;
    std::thread reader([&] {
      // Stops at the expected length, since the client stays open and no end of stream comes. The
      // 10 s wait ends the loop if bytes are missing.
      while (got.size() < c.head.size() + c.body.size() && pair.server->waitReadable(10)) {
        auto bytes = pair.server->read(65536);
        if (bytes.isError() || !bytes.value()) break;
        got += *bytes.value();
      }
    });
    EXPECT_TRUE(pair.client->write(c.head, c.body, 10).isOk());
    // got belongs to the reader until this join, so it is compared only afterwards.
    reader.join();
    // Compared as a bool, so a mismatch does not print 8 MiB of bytes.
    EXPECT_TRUE(got == c.head + c.body);
  }
  Pair pair = connectedPair();
  pair.client->close();
  // Fails in enter, before the one-second limit starts to count.
  auto closed = pair.client->write("a", "b", 1);
  ASSERT_TRUE(closed.isError());
  EXPECT_EQ(closed.error(), (SocketError{"send", EBADF}));
}

}  // namespace
}  // namespace varnel::http
