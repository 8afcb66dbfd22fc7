#include "node/kit/ports/port_tunnel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/eventually.h"
#include "http/io/socket.h"
#include "http/io/splice.h"
#include "node/kit/ports/connect_window_testing.h"
#include "platform/process_table.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using testing::ConnectWindow;

// The log lines a tunnel wrote.
struct Lines {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  platform::LogLines log() const {
    return platform::LogLines{[lock = lock, lines = lines](platform::LogLevel, const std::string& line) {
      std::lock_guard held(*lock);
      lines->push_back(line);
    }};
  }
  std::vector<std::string> all() const {
    std::lock_guard held(*lock);
    return *lines;
  }
};

// A tunnel on a free loopback port through `window` to "nodekey:b":3000.
struct TunnelFixture {
  explicit TunnelFixture(const ConnectWindow& window, double writeStall = 30, std::size_t chunk = 65536)
      : options{.clock = clock, .log = lines.log(), .writeStall = writeStall, .chunk = chunk} {
    auto listener = PortTunnel::listen({});
    EXPECT_TRUE(listener.has_value());
    const std::uint16_t windowPort = window.port();
    tunnel = PortTunnel::create(
        base::Uuid::random(), *listener, "desk 3000",
        [windowPort](const PortTunnel::Hold& hold) {
          return PortTunnel::connect("127.0.0.1", windowPort, "secret", "nodekey:b", 3000, 10, hold);
        },
        [this] { ++changes; }, options);
    tunnel->start();
  }
  ~TunnelFixture() { tunnel->stop(); }

  std::shared_ptr<http::Socket> dial() const {
    return http::Socket::connect("127.0.0.1", static_cast<std::uint16_t>(tunnel->localPort())).value();
  }

  base::ManualClock clock;
  Lines lines;
  PortTunnel::Options options;
  std::atomic<int> changes = 0;
  std::shared_ptr<PortTunnel> tunnel;
};

// Reads from `socket` until `want` bytes came or the peer closed.
std::string readSome(http::Socket& socket, std::size_t want) {
  std::string got;
  while (got.size() < want && socket.waitReadable(test_support::kPatienceSeconds)) {
    auto bytes = socket.read(65536);
    if (bytes.isError() || !bytes.value()) break;
    got += *bytes.value();
  }
  return got;
}

TEST(PortTunnel, LocalPortCandidates) {
  struct Case {
    int remote;
    std::optional<int> previous;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {8080, std::nullopt, {8080, 8081, 8082, 8083, 8084, 8085, 8086, 8087, 8088, 8089, 8090}},
      {22, std::nullopt, {10022, 10023, 10024, 10025, 10026, 10027, 10028, 10029, 10030, 10031}},
      {5900, std::nullopt, {15900, 15901, 15902, 15903, 15904, 15905, 15906, 15907, 15908, 15909}},
      {3389, 13395, {13395, 13389, 13390, 13391, 13392, 13393, 13394, 13396, 13397, 13398}},
      {65530, std::nullopt, {65530, 65531, 65532, 65533, 65534, 65535}},
      {8080, 0, {8080, 8081, 8082, 8083, 8084, 8085, 8086, 8087, 8088, 8089, 8090}},
      {8080, 70000, {8080, 8081, 8082, 8083, 8084, 8085, 8086, 8087, 8088, 8089, 8090}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(PortTunnel::preferredLocalPorts(c.remote, c.previous), c.want);
  }
}

TEST(PortTunnel, ListenSkipsAPortSomeoneAcceptsOnAndFallsBackToAnyPort) {
  // SO_REUSEADDR on the taken socket would let a second bind succeed: the probe must skip it.
  auto taken = http::Socket::listen("127.0.0.1", 0, 8).value();
  const int busy = taken->localPort();
  auto second = http::Socket::listen("127.0.0.1", 0, 8).value();
  const int free = second->localPort();
  second->close();
  base::ManualClock clock;
  auto bound = PortTunnel::listen({busy, free});
  ASSERT_TRUE(bound);
  auto tunnel = PortTunnel::create(base::Uuid::random(), *bound, "t", {}, {}, {.clock = clock});
  EXPECT_EQ(tunnel->localPort(), free);
  auto any = PortTunnel::listen({busy});
  ASSERT_TRUE(any);
  auto fallback = PortTunnel::create(base::Uuid::random(), *any, "t", {}, {}, {.clock = clock});
  EXPECT_NE(fallback->localPort(), busy);
  EXPECT_GT(fallback->localPort(), 0);
}

TEST(PortTunnel, APortItsLastConnectionsHoldInTimeWaitIsBoundAgain) {
  base::ManualClock clock;
  auto first = PortTunnel::listen({});
  ASSERT_TRUE(first);
  auto tunnel = PortTunnel::create(
      base::Uuid::random(), *first, "t",
      [](const PortTunnel::Hold&) {
        return base::Result<PortTunnel::Far, PortTunnel::Failure>(PortTunnel::Failure{"refused"});
      },
      {},
      {.clock = clock});
  const int port = tunnel->localPort();
  // This side closes first, so its end of the connection stays in TIME_WAIT on `port`.
  {
    auto client = http::Socket::connect("127.0.0.1", static_cast<std::uint16_t>(port)).value();
    tunnel->start();
    ASSERT_TRUE(test_support::eventually([&] { return client->peerClosed(); }));
    tunnel->stop();
  }
  auto again = PortTunnel::listen({port});
  ASSERT_TRUE(again);
  auto reopened = PortTunnel::create(base::Uuid::random(), *again, "t", {}, {}, {.clock = clock});
  EXPECT_EQ(reopened->localPort(), port);
}

TEST(PortTunnel, CarriesBytesBothWaysWithTheWindowsEarlyBytesFirst) {
  ConnectWindow window("secret", {.early = "early|"});
  TunnelFixture f(window);
  const auto madeIdle = f.tunnel->idleSince();
  ASSERT_TRUE(madeIdle);
  auto client = f.dial();
  ASSERT_TRUE(client->write("ping").isOk());
  EXPECT_EQ(readSome(*client, 10), "early|ping");
  EXPECT_EQ(f.tunnel->connections(), 1);
  EXPECT_FALSE(f.tunnel->idleSince());
  ASSERT_EQ(window.seen().size(), 1u);
  EXPECT_EQ(window.seen()[0],
            "CONNECT nodekey:b:3000 HTTP/1.1\r\nHost: nodekey:b:3000\r\nX-Varnel-Mesh: secret\r\n\r\n");
  f.clock.advance(std::chrono::seconds(90));
  client->close();
  ASSERT_TRUE(test_support::eventually([&] { return f.tunnel->connections() == 0; }));
  ASSERT_TRUE(f.tunnel->idleSince());
  EXPECT_DOUBLE_EQ(f.tunnel->idleSince()->secondsSince(*madeIdle), 90);
  EXPECT_GE(f.changes.load(), 2);
}

TEST(PortTunnel, RefusalsCloseTheClientAndAreLoggedOncePerTextEvery30Seconds) {
  struct Case {
    int status;
    std::string body;
    std::string line;
  };
  const std::vector<Case> cases = {
      {403, "", "포트 연결(desk 3000)을 잇지 못했어요: 로컬 창구가 거절했어요 (HTTP 403)"},
      {502, " 그 기기로 가는 길이 없어요\n", "포트 연결(desk 3000)을 잇지 못했어요: 그 기기로 가는 길이 없어요 (HTTP 502)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ConnectWindow window("secret", {.status = c.status, .body = c.body});
    TunnelFixture f(window);
    for (int i = 0; i < 2; ++i) {
      auto client = f.dial();
      EXPECT_EQ(readSome(*client, 1), "");  // closed without a byte
      ASSERT_TRUE(test_support::eventually([&] { return f.tunnel->connections() == 0; }));
    }
    EXPECT_EQ(f.lines.all(), std::vector<std::string>{c.line});
    f.clock.advance(std::chrono::seconds(30));
    auto later = f.dial();
    EXPECT_EQ(readSome(*later, 1), "");
    ASSERT_TRUE(test_support::eventually([&] { return f.lines.all().size() == 2; }));
  }
}

TEST(PortTunnel, AnUnreachableWindowIsReported) {
  auto taken = http::Socket::listen("127.0.0.1", 0, 8).value();
  const std::uint16_t closedPort = taken->localPort();
  taken->close();
  auto failed = PortTunnel::connect("127.0.0.1", closedPort, "secret", "nodekey:b", 3000, 5);
  ASSERT_TRUE(failed.isError());
  EXPECT_EQ(failed.error().description, "기기 네트워크 도우미(varnel-net)의 로컬 창구에 닿지 못했어요");
}

TEST(PortTunnel, AnotherAccountsProgramIsRefusedBeforeAnythingReachesTheWindow) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a program as another account";
  ConnectWindow window("secret", {});
  TunnelFixture f(window);
  // The nobody account connects and reads to the end; the tunnel closes it unserved.
  const std::string command = "timeout 30 setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c "
                              "'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(f.tunnel->localPort()) +
                              " && cat <&3; echo end:$?'";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, child)) output += buffer;
  const int status = ::pclose(child);
  EXPECT_EQ(output, "end:0\n");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(window.seen().empty());
  ASSERT_TRUE(test_support::eventually([&] { return !f.lines.all().empty(); }));
  EXPECT_EQ(f.lines.all()[0], "포트 연결(desk 3000)을 잇지 못했어요: 이 PC의 다른 사용자(uid 65534)의 연결이라 끊었어요");
  // This account's own program still goes through.
  auto mine = f.dial();
  ASSERT_TRUE(mine->write("x").isOk());
  EXPECT_EQ(readSome(*mine, 1), "x");
}

TEST(PortTunnel, TheKernelTableNamesTheConnectingSocketsOwner) {
  auto listener = http::Socket::listen("127.0.0.1", 0, 8).value();
  auto client = http::Socket::connect("127.0.0.1", listener->localPort()).value();
  auto accepted = listener->accept().value();
  const std::uint16_t clientPort = client->localPort();
  const platform::LoopbackEnds ends{.listenerAddress = "127.0.0.1", .listenerPort = listener->localPort(),
                                    .peerAddress = "127.0.0.1", .peerPort = clientPort};
  EXPECT_EQ(platform::loopbackPeerOwner(ends), ::getuid());
  client->close();
  accepted->close();
  // Nobody connects from a port no socket holds.
  EXPECT_EQ(platform::loopbackPeerOwnerIn("  sl  local_address rem_address   st\n", "", ends), std::nullopt);
}

// /proc/net/tcp rows: the connecting socket's row alone names the peer, by both full ends.
TEST(PortTunnel, TheOwnerIsTheConnectingRowOfTheAcceptedAddressPair) {
  const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // 127.0.0.1, 127.0.0.2, ::1 and ::ffff:127.0.0.1 as the kernel writes them; port 0x1F90 = 8080.
  const auto row = [](const std::string& local, const std::string& remote, int uid) {
    return "   0: " + local + " " + remote + " 01 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
           "        0 1 1 0000000000000000 20 4 30 10 -1\n";
  };
  const std::string one = "0100007F", two = "0200007F";
  const std::string v6one = "00000000000000000000000001000000", mapped = "0000000000000000FFFF00000100007F";
  struct Case {
    std::string name;
    std::string tcp, tcp6;
    platform::LoopbackEnds ends;
    std::optional<uid_t> owner;
  };
  const std::vector<Case> cases = {
      {"this user's own connection", row(one + ":1F90", one + ":C350", 1000) + row(one + ":C350", one + ":1F90", 1000), "",
       {"127.0.0.1", 8080, "127.0.0.1", 50000}, 1000},
      // Another account binds 127.0.0.2 with the tunnel's own port as its source port: the
      // node's accepted socket (this user's, listed first) has the same two port numbers.
      {"another address with the listener's port", row(one + ":1F90", two + ":1F90", 1000) + row(two + ":1F90", one + ":1F90", 1001),
       "", {"127.0.0.1", 8080, "127.0.0.2", 8080}, 1001},
      // This user's [::1] connection with the same two ports beside another account's
      // v4-mapped one that the listener accepted.
      {"a v4-mapped peer beside this user's [::1]", "",
       row(v6one + ":C350", v6one + ":1F90", 1000) + row(mapped + ":C350", mapped + ":1F90", 1001),
       {"127.0.0.1", 8080, "127.0.0.1", 50000}, 1001},
      {"only the accepted socket's own row", row(one + ":1F90", two + ":1F90", 1000), "",
       {"127.0.0.1", 8080, "127.0.0.2", 8080}, std::nullopt},
      {"the peer from another address", row(two + ":C350", one + ":1F90", 1001), "",
       {"127.0.0.1", 8080, "127.0.0.1", 50000}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::loopbackPeerOwnerIn(head + c.tcp, head + c.tcp6, c.ends), c.owner);
  }
}

// An opener that waits until the test lets every connection go, then refuses.
struct HeldOpener {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> changed = std::make_shared<std::condition_variable>();
  std::shared_ptr<bool> released = std::make_shared<bool>(false);
  PortTunnel::Open open() const {
    return [lock = lock, changed = changed, released = released](const PortTunnel::Hold&) {
      std::unique_lock held(*lock);
      changed->wait(held, [&] { return *released; });
      return base::Result<PortTunnel::Far, PortTunnel::Failure>(PortTunnel::Failure{"refused"});
    };
  }
  void release() const {
    {
      std::lock_guard held(*lock);
      *released = true;
    }
    changed->notify_all();
  }
};

TEST(PortTunnel, AtMostTheBoundOfConnectionsIsServedCountingThoseWaitingForTheWindow) {
  base::ManualClock clock;
  HeldOpener opener;
  auto listener = PortTunnel::listen({});
  ASSERT_TRUE(listener);
  auto tunnel = PortTunnel::create(base::Uuid::random(), *listener, "t", opener.open(), {}, {.clock = clock});
  tunnel->start();
  const auto dial = [&] {
    return http::Socket::connect("127.0.0.1", static_cast<std::uint16_t>(tunnel->localPort())).value();
  };
  std::vector<std::shared_ptr<http::Socket>> clients;
  for (std::size_t i = 0; i < PortTunnel::kMostConnections; ++i) clients.push_back(dial());
  const auto most = static_cast<std::int64_t>(PortTunnel::kMostConnections);
  ASSERT_TRUE(test_support::eventually([&] { return tunnel->connections() == most; }));
  auto over = dial();
  ASSERT_TRUE(test_support::eventually([&] { return over->peerClosed() || tunnel->connections() > most; }));
  EXPECT_TRUE(over->peerClosed());
  EXPECT_EQ(tunnel->connections(), most);
  opener.release();
  tunnel->stop();
}

TEST(PortTunnel, StopEndsAConnectStillWaitingForTheWindowsAnswer) {
  base::ManualClock clock;
  // A window that takes the CONNECT and never answers it.
  auto silent = http::Socket::listen("127.0.0.1", 0, 8).value();
  const std::uint16_t silentPort = silent->localPort();
  auto listener = PortTunnel::listen({});
  ASSERT_TRUE(listener);
  auto tunnel = PortTunnel::create(
      base::Uuid::random(), *listener, "t",
      [silentPort](const PortTunnel::Hold& hold) {
        return PortTunnel::connect("127.0.0.1", silentPort, "secret", "nodekey:b", 3000, 3600, hold);
      },
      {}, {.clock = clock});
  tunnel->start();
  auto client = http::Socket::connect("127.0.0.1", static_cast<std::uint16_t>(tunnel->localPort())).value();
  auto asked = silent->accept().value();
  ASSERT_TRUE(asked->waitReadable(test_support::kPatienceSeconds));
  auto stopping = std::async(std::launch::async, [&] { tunnel->stop(); });
  const bool stopped = stopping.wait_for(test_support::kPatience) == std::future_status::ready;
  asked->close();
  stopping.wait();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(readSome(*client, 1), "");
}

TEST(PortTunnel, AClientThatStopsReadingIsClosedWithinTheStallAndHoldsOneChunk) {
  ConnectWindow window("secret", {.far = ConnectWindow::Mode::Far::Flood});
  TunnelFixture f(window, 0.5, 4096);
  auto client = f.dial();
  ASSERT_TRUE(client->write("go").isOk());
  ASSERT_TRUE(test_support::eventually([&] { return f.tunnel->connections() == 1; }));
  // Never read: the kernel's buffers fill, the splice's one chunk waits, then the stall ends it.
  ASSERT_TRUE(test_support::eventually([&] { return f.tunnel->connections() == 0; }));
  EXPECT_LT(window.flooded(), std::size_t{64} << 20);
}

TEST(PortTunnel, StopClosesOpenConnectionsAndASecondStopReturnsAtOnce) {
  ConnectWindow window("secret", {.far = ConnectWindow::Mode::Far::Hold});
  TunnelFixture f(window);
  auto first = f.dial();
  auto second = f.dial();
  ASSERT_TRUE(test_support::eventually([&] { return f.tunnel->connections() == 2 && window.seen().size() == 2; }));
  f.tunnel->stop();
  EXPECT_EQ(readSome(*first, 1), "");
  EXPECT_EQ(readSome(*second, 1), "");
  ASSERT_TRUE(test_support::eventually([&] { return f.tunnel->connections() == 0; }));
  EXPECT_TRUE(f.tunnel->idleSince());
  f.tunnel->stop();
  EXPECT_FALSE(http::Socket::connect("127.0.0.1", static_cast<std::uint16_t>(f.tunnel->localPort())).isOk());
}

// What an owner lends a tunnel, on the heap so that a thread still using it after the owner
// let it go is a use after free the sanitizers see.
struct Lent {
  base::ManualClock clock;
  std::mutex lock;
  std::vector<std::string> lines;  // guarded by lock
  std::atomic<int> changes = 0;
};

TEST(PortTunnel, NoConnectionThreadUsesWhatItsOwnerLentOnceStopOrTheLastShareReturns) {
  ConnectWindow window("secret", {.far = ConnectWindow::Mode::Far::Hold});
  for (const bool stopFirst : {true, false}) {
    SCOPED_TRACE(stopFirst ? "stop" : "last share");
    auto lent = std::make_unique<Lent>();
    Lent* raw = lent.get();
    const std::uint16_t windowPort = window.port();
    auto listener = PortTunnel::listen({});
    ASSERT_TRUE(listener.has_value());
    auto tunnel = PortTunnel::create(
        base::Uuid::random(), *listener, "desk 3000",
        [windowPort](const PortTunnel::Hold& hold) {
          return PortTunnel::connect("127.0.0.1", windowPort, "secret", "nodekey:b", 3000, 10, hold);
        },
        [raw] { ++raw->changes; },
        {.clock = raw->clock, .log = platform::LogLines{[raw](platform::LogLevel, const std::string& line) {
           std::lock_guard held(raw->lock);
           raw->lines.push_back(line);
         }}});
    tunnel->start();
    const std::size_t before = window.seen().size();
    std::vector<std::shared_ptr<http::Socket>> clients;
    for (int i = 0; i < 3; ++i)
      clients.push_back(http::Socket::connect("127.0.0.1", static_cast<std::uint16_t>(tunnel->localPort())).value());
    ASSERT_TRUE(test_support::eventually(
        [&] { return tunnel->connections() == 3 && window.seen().size() == before + 3; }));
    if (stopFirst) {
      tunnel->stop();
      EXPECT_EQ(tunnel->connections(), 0);
      EXPECT_TRUE(tunnel->idleSince());
    }
    tunnel.reset();
    // Each connection's start and end were told before the tunnel let go.
    EXPECT_EQ(raw->changes.load(), 6);
    lent.reset();
    for (auto& client : clients) EXPECT_EQ(readSome(*client, 1), "");
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
