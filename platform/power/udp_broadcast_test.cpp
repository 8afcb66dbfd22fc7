/*
 * Exercises sending at two levels. The loopback tests run anywhere and check the payload and the
 * failure texts. The namespace test needs root to build two separate links, then sends from an
 * unprivileged process and checks on which adapter each datagram arrives.
 */
#include "platform/power/udp_broadcast.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/files/unique_fd.h"
#include "base/testing/temp_folder.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

// Six 0xFF bytes, then the 6-byte address 02:00:00:00:00:01 sixteen times: 6 + 16 * 6 = 102 bytes,
// the size the tests below expect.
std::vector<std::uint8_t> magic() {
  std::vector<std::uint8_t> payload(6, 0xFF);
  for (int i = 0; i < 16; ++i) payload.insert(payload.end(), {0x02, 0, 0, 0, 0, 0x01});
  return payload;
}

// A UDP socket on 127.0.0.1 with a port of its own.
struct LoopbackReceiver {
  base::UniqueFd socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  LoopbackReceiver() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The bind left the port at 0, so the kernel chose a free one. getsockname reads it back for
    // the senders to aim at.
    socklen_t length = sizeof address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  // The next datagram within 10 s, or nothing.
  std::optional<std::string> receive() {
    pollfd waiting{socket.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 10'000) != 1) return std::nullopt;
    // Larger than the 102-byte payload, so recv does not cut it and the size checks mean
    // something.
    char buffer[512];
    ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }
};

TEST(UDPBroadcast, SendsEachDatagramWholeFromItsSource) {
  LoopbackReceiver receiver;
  // One datagram names a source and the other does not, so they form two groups and leave through
  // two sockets, one bound and one unbound.
  std::vector<WakeDatagram> datagrams = {
      {.payload = magic(), .host = "127.0.0.1", .port = receiver.port, .source = "127.0.0.1"},
      {.payload = magic(), .host = "127.0.0.1", .port = receiver.port},
  };
  EXPECT_EQ(UDPBroadcast::send(datagrams), std::nullopt);
  // Both payloads are equal, so the order of arrival does not matter.
  for (int i = 0; i < 2; ++i) {
    auto got = receiver.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 102u);
    EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), magic());
  }
}

TEST(UDPBroadcast, ReportsTheLastFailureOnlyWhenNothingWentOut) {
  EXPECT_EQ(UDPBroadcast::send({}), "보낼 곳이 없어요");
  // Neither host is a dotted IPv4 address: 300 exceeds 255, and the second is no number at all.
  // Without a source both fall into one group and are tried in this order, so the second one's
  // text is the last failure.
  std::vector<WakeDatagram> allBad = {
      {.payload = magic(), .host = "300.1.1.1", .port = 9},
      {.payload = magic(), .host = "not-an-address", .port = 9},
  };
  EXPECT_EQ(UDPBroadcast::send(allBad), "주소(not-an-address) 실패 (오류 0)");

  LoopbackReceiver receiver;
  // The good datagram comes after the two bad ones, which shows that a failure does not end the
  // loop and that success hides the earlier failures.
  std::vector<WakeDatagram> oneGood = allBad;
  oneGood.push_back({.payload = magic(), .host = "127.0.0.1", .port = receiver.port});
  EXPECT_EQ(UDPBroadcast::send(oneGood), std::nullopt);
  EXPECT_TRUE(receiver.receive());
}

// Two network namespaces joined by two veth pairs (two LANs): a sender and a receiver.
// The sender runs unprivileged; each of its routes must leave by its own adapter, the
// limited broadcast 255.255.255.255 included.
class WakeNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The process id in the names keeps test processes running at the same time from colliding.
    std::string id = std::to_string(::getpid());
    sender_ = "vpw-s-" + id;
    receiver_ = "vpw-r-" + id;
    std::string script =
        "set -e; ip netns add " + sender_ + "; ip netns add " + receiver_ +
        "; ip link add s1 netns " + sender_ + " type veth peer name r1 netns " + receiver_ +
        "; ip link add s2 netns " + sender_ + " type veth peer name r2 netns " + receiver_ +
        "; ip -n " + sender_ + " addr add 192.168.50.1/24 dev s1; ip -n " + sender_ +
        " addr add 10.77.0.1/24 dev s2; ip -n " + receiver_ +
        " addr add 192.168.50.2/24 dev r1; ip -n " + receiver_ +
        " addr add 10.77.0.2/24 dev r2; for l in s1 s2; do ip -n " + sender_ +
        " link set $l up; done; for l in r1 r2; do ip -n " + receiver_ +
        " link set $l up; done; ip -n " + sender_ + " route add default dev s1";
    // Set before the script runs, so that TearDown also removes what a half-finished script left
    // behind.
    made_ = true;
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "could not build the namespaces (ip netns)";
  }
  void TearDown() override {
    if (!made_) return;
    // The semicolon makes the second deletion run even if the first one fails.
    std::system(("ip netns del " + sender_ + " 2>/dev/null; ip netns del " + receiver_ +
                 " 2>/dev/null")
                    .c_str());
  }
  std::string sender_, receiver_;
  bool made_ = false;
};

TEST_F(WakeNamespaces, EveryRouteLeavesByItsOwnAdapterFromAnUnprivilegedSender) {
  // The receiving socket is made inside the receiver's namespace by a thread that joins it.
  base::UniqueFd socket;
  unsigned r1 = 0, r2 = 0;
  // setns moves only the calling thread, so the test's own thread stays in its namespace. A socket
  // belongs to the namespace it was created in and keeps receiving there after the thread ends.
  // The join makes socket, r1 and r2 ready to read below.
  std::thread([&] {
    base::UniqueFd space(::open(("/var/run/netns/" + receiver_).c_str(), O_RDONLY | O_CLOEXEC));
    if (!space.isValid() || ::setns(space.get(), CLONE_NEWNET) != 0) return;
    // Adapter indexes belong to a namespace, so they must be looked up after setns.
    r1 = ::if_nametoindex("r1");
    r2 = ::if_nametoindex("r2");
    socket = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(socket.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Port 9 is the port given in the sender's command below.
    any.sin_port = htons(9);
    ::bind(socket.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
  }).join();
  // Stays invalid if the thread could not open or join the namespace.
  ASSERT_TRUE(socket.isValid());
  ASSERT_NE(r1, 0u);

  // Entering the namespace needs root, so setpriv drops to user and group 65534 only inside it,
  // just before the probe starts.
  std::string command = "ip netns exec " + sender_ +
                        " setpriv --reuid=65534 --regid=65534 --clear-groups " VARNEL_PLATFORM_PROBE
                        " wake-send 192.168.50.1 255.255.255.255 9 192.168.50.1 192.168.50.255 9"
                        " 10.77.0.1 255.255.255.255 9 10.77.0.1 10.77.0.255 9";
  ASSERT_EQ(std::system(command.c_str()), 0);

  // (arriving adapter, destination) of each datagram.
  std::set<std::pair<unsigned, std::string>> arrived;
  // Counts distinct pairs, so a repeated datagram does not end the loop early. If one is missing,
  // the 10 s poll runs out and the comparison below shows which.
  while (arrived.size() < 4) {
    pollfd waiting{socket.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 10'000) != 1) break;
    char buffer[256];
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[256];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(socket.get(), &message, 0);
    // Each datagram must arrive whole, as the 102 bytes of one magic packet.
    ASSERT_EQ(got, 102);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
      // Present because IP_PKTINFO was switched on for this socket; it carries the arriving
      // adapter and the destination address from the IP header.
      if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
      arrived.insert({static_cast<unsigned>(info.ipi_ifindex), text});
    }
  }
  std::set<std::pair<unsigned, std::string>> expected = {
      {r1, "255.255.255.255"}, {r1, "192.168.50.255"},
      {r2, "255.255.255.255"}, {r2, "10.77.0.255"}};
  EXPECT_EQ(arrived, expected);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::platform
