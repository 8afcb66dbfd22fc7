#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "net/control/nat_pmp.h"
#include "net/control/testing/udp_peer.h"
#include "net/control/stun.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using control_testing::UdpPeer;

// A binding success for the request's transaction, with the given attributes.
std::string stunAnswer(const std::string& request, const std::string& attributes) {
  std::string out = {0x01, 0x01, static_cast<char>(attributes.size() >> 8), static_cast<char>(attributes.size() & 255)};
  out += request.substr(4, 16);
  return out + attributes;
}

std::string attribute(std::uint16_t type, std::uint16_t port, std::uint32_t address, std::uint8_t family = 1) {
  return {static_cast<char>(type >> 8), static_cast<char>(type & 255), 0, 8, 0, static_cast<char>(family),
          static_cast<char>(port >> 8), static_cast<char>(port & 255), static_cast<char>(address >> 24),
          static_cast<char>((address >> 16) & 255), static_cast<char>((address >> 8) & 255),
          static_cast<char>(address & 255)};
}

TEST(Stun, TheXorMappedAddressWinsWhateverItsPlace) {
  const std::uint32_t seen = (203u << 24) | (113u << 8) | 7u;  // 203.0.113.7
  const std::string xored = attribute(0x0020, 40000 ^ 0x2112, seen ^ 0x2112A442);
  const std::string plain = attribute(0x0001, 1234, (10u << 24) | 1u);
  struct Case {
    std::string name;
    std::string attributes;
    std::string address;
    std::uint16_t port;
  };
  const Case cases[] = {{"xor first", xored + plain, "203.0.113.7", 40000},
                        {"xor after mapped", plain + xored, "203.0.113.7", 40000},
                        {"mapped only", plain, "10.0.0.1", 1234},
                        {"IPv6 family skipped", attribute(0x0020, 1, 1, 2) + plain, "10.0.0.1", 1234}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer server([&](const std::string& request) { return stunAnswer(request, c.attributes); });
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto got = querySTUN(fd, "127.0.0.1:" + std::to_string(server.port()), 3s);
    ::close(fd);
    ASSERT_TRUE(got.isOk()) << got.error().text;
    EXPECT_EQ(got.value(), (MappedAddress{c.address, c.port}));
  }
  TransactionID id{};
  EXPECT_EQ(parseStunResponse("short", id).error().text, "STUN 응답이 아니에요");
  std::string noAddress = stunAnswer(stunRequest(id), "");
  EXPECT_EQ(parseStunResponse(noAddress, id).error().text, "주소 속성이 없어요");
}

TEST(Stun, ASilentServerCostsThreeSendsWithinTheTimeout) {
  UdpPeer silent([](const std::string&) { return std::string(); });
  UdpPeer answering([](const std::string& request) {
    return stunAnswer(request, attribute(0x0001, 9, (198u << 24) | (51u << 16) | (100u << 8) | 1u));
  });
  auto started = std::chrono::steady_clock::now();
  auto got = publicIPv4({"127.0.0.1:" + std::to_string(silent.port()), "127.0.0.1:" + std::to_string(answering.port())},
                        600ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got.isOk()) << got.error().text;
  EXPECT_EQ(got.value().address, "198.51.100.1");
  EXPECT_EQ(silent.received(), 3);
  EXPECT_LT(took, 2s);
  auto none = publicIPv4({"127.0.0.1:" + std::to_string(silent.port())}, 300ms);
  ASSERT_TRUE(none.isError());
  EXPECT_EQ(none.error().text, "127.0.0.1:" + std::to_string(silent.port()) + "에서 답이 없어요");
  EXPECT_EQ(publicIPv4({}, 300ms).error().text, "STUN 서버가 없어요");
}

TEST(NatPmp, MapsAndAsksTheOutsideAddressOfAFakeGateway) {
  // Grants 8444 for any TCP ask, as a router that picked another port would.
  UdpPeer gateway([](const std::string& request) {
    if (request.size() == 2) return std::string{0, static_cast<char>(128), 0, 0, 0, 0, 0, 1, static_cast<char>(203), 0, 113, 9};
    std::string reply = {0, static_cast<char>(128 + request[1]), 0, 0, 0, 0, 0, 1};
    reply += request.substr(4, 2);
    reply += std::string{0x20, static_cast<char>(0xFC)};  // 8444
    reply += request.substr(8, 4);
    return reply;
  });
  NatPmpClient client("127.0.0.1", gateway.port(), 10s);  // answered at once; the bound only matters on a loaded machine
  auto mapped = client.map(MappingProtocol::TCP, 8443, 8443, 3600);
  ASSERT_TRUE(mapped.isOk()) << mapped.error().text;
  EXPECT_EQ(mapped.value(), (NatPmpMapping{8443, 8444, 3600}));
  EXPECT_EQ(client.externalAddress().value(), "203.0.113.9");
  EXPECT_EQ(parseNatPmpMapResponse(std::string{0, static_cast<char>(130), 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                   MappingProtocol::TCP)
                .error()
                .text,
            "NAT-PMP 결과 2 (허용되지 않았어요)");
  UdpPeer silent([](const std::string&) { return std::string(); });
  EXPECT_EQ(NatPmpClient("127.0.0.1", silent.port(), 600ms).externalAddress().error().text,
            "NAT-PMP: 공유기가 답하지 않았어요");
}

TEST(NatPmp, LeaseArithmeticClamps) {
  using std::chrono::milliseconds;
  EXPECT_EQ(leaseSeconds(1h), 3600u);
  EXPECT_EQ(leaseSeconds(milliseconds(10)), 1u);
  EXPECT_EQ(leaseSeconds(milliseconds(-5)), 1u);
  EXPECT_EQ(leaseSeconds(milliseconds::max()), 0xFFFFFFFFu);
  struct Case {
    int failures;
    milliseconds delay;
  };
  const Case cases[] = {{0, 30min}, {1, 10s}, {2, 20s}, {8, 1280s}, {9, 30min}, {64, 30min},
                        {std::numeric_limits<int>::max(), 30min}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(renewalDelay(30min, 1h, c.failures), c.delay);
  }
  // Never beyond half the lease, so a lease cannot lapse between tries.
  EXPECT_EQ(renewalDelay(30min, 10min, 64), 5min);
  EXPECT_EQ(renewalDelay(milliseconds::max(), milliseconds::max(), std::numeric_limits<int>::max()),
            milliseconds::max() / 2);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
