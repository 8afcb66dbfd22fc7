#include "node/core/power/magic_packet.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using platform::NetworkAdapter;
using wire::WireLAN;

NetworkAdapter adapter(std::string name, std::string ip, bool wired, std::uint8_t last = 1) {
  return {.name = std::move(name), .mac = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, last}, .ip = std::move(ip),
          .prefix = 24, .up = true, .wired = wired};
}

TEST(LANSelection, KeepsUsablePrivateAdaptersWiredFirst) {
  std::vector<NetworkAdapter> adapters = {
      adapter("wlan0", "192.168.1.7", false, 2),
      adapter("wlan0", "192.168.1.7", false, 2),  // reported twice
      adapter("zeth", "192.168.1.5", true, 1),
      adapter("vEthernet (WSL)", "172.20.0.1", true, 3),
      adapter("link", "169.254.3.3", true, 4),
      adapter("cgnat", "100.64.0.9", true, 5),
      adapter("edge", "172.31.255.1", true, 6),
      adapter("outside", "172.32.0.1", true, 7),
  };
  adapters[3].virtualAdapter = true;
  auto down = adapter("down", "10.0.0.2", true, 8);
  down.up = false;
  adapters.push_back(down);
  auto zero = adapter("zero", "10.0.0.3", true, 0);
  zero.mac = {0, 0, 0, 0, 0, 0};
  adapters.push_back(zero);

  auto lan = LANSelection::select(adapters);
  std::vector<WireLAN> expected = {
      {.mac = "aa:bb:cc:dd:ee:06", .ip = "172.31.255.1", .prefix = 24, .wired = true},
      {.mac = "aa:bb:cc:dd:ee:01", .ip = "192.168.1.5", .prefix = 24, .wired = true},
      {.mac = "aa:bb:cc:dd:ee:02", .ip = "192.168.1.7", .prefix = 24, .wired = false},
  };
  EXPECT_EQ(lan, expected);
}

TEST(MagicPacket, ParsesSixHexPairs) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"AA-BB-CC-DD-EE-FF", true}, {"aa:bb:cc:dd:ee:ff", true},
               {"aa::bb:cc:dd:ee:ff", true}, {"aabb.ccdd.eeff", false},
               {"aa:bb:cc:dd:ee", false},    {"00:00:00:00:00:00", false},
               {"a:bb:cc:dd:ee:ff", false},  {"gg:bb:cc:dd:ee:ff", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MagicPacket::parseMAC(c.text).has_value(), c.valid);
  }
  EXPECT_EQ(MagicPacket::parseMAC("AA-BB-CC-DD-EE-0f"),
            (Mac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}));
}

TEST(MagicPacket, PlansOneRouteForEachLocalSubnetTheTargetShares) {
  std::vector<WireLAN> target = {
      {.mac = "aa:bb:cc:dd:ee:01", .ip = "192.168.1.20", .prefix = 24},
      {.mac = "AA-BB-CC-DD-EE-01", .ip = "192.168.1.21", .prefix = 24},  // the same MAC
  };
  std::vector<WireLAN> local = {
      {.ip = "192.168.1.5", .prefix = 24},
      {.ip = "10.0.0.5", .prefix = 8},
      {.ip = "192.168.1.5", .prefix = 24},  // the same route again
  };
  auto plan = MagicPacket::plan(target, local);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->macs.size(), 1u);
  ASSERT_EQ(plan->routes.size(), 1u);
  EXPECT_EQ(plan->routes[0], (MagicPacket::Route{"192.168.1.5", "192.168.1.255"}));

  std::vector<WireLAN> elsewhere = {{.ip = "172.16.0.5", .prefix = 24}};
  EXPECT_FALSE(MagicPacket::plan(target, elsewhere));
  std::vector<WireLAN> noMac = {{.mac = "", .ip = "192.168.1.20", .prefix = 24}};
  EXPECT_FALSE(MagicPacket::plan(noMac, local));
}

// A target's prefix comes from another PC (its /api/power/info, then the wake book's file):
// any 64-bit number reaches the plan, and none may reach a shift unclamped.
TEST(MagicPacket, ATargetPrefixOutsideItsRangeIsClamped) {
  const std::vector<WireLAN> local = {{.ip = "192.168.1.5", .prefix = 24}, {.ip = "10.0.0.5", .prefix = 8}};
  const MagicPacket::Route home{"192.168.1.5", "192.168.1.255"}, office{"10.0.0.5", "10.255.255.255"};
  struct Case {
    std::int64_t prefix;
    std::vector<MagicPacket::Route> routes;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), {home, office}},  // no bits: every subnet
      {-1, {home, office}},
      {0, {home, office}},
      {24, {home}},
      {33, {home}},  // the local prefix decides
      {std::numeric_limits<std::int64_t>::max(), {home}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::vector<WireLAN> target = {{.mac = "aa:bb:cc:dd:ee:01", .ip = "192.168.1.20", .prefix = c.prefix}};
    auto plan = MagicPacket::plan(target, local);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->routes, c.routes);
  }
}

TEST(MagicPacket, DatagramsGoToBothBroadcastsOnBothPorts) {
  MagicPacket::Plan plan{.macs = {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}},
                         .routes = {{"192.168.1.5", "192.168.1.255"}}};
  auto datagrams = MagicPacket::datagrams(plan);
  ASSERT_EQ(datagrams.size(), 4u);
  std::vector<std::pair<std::string, std::uint16_t>> targets;
  for (const auto& d : datagrams) {
    targets.push_back({d.host, d.port});
    EXPECT_EQ(d.source, "192.168.1.5");
    ASSERT_EQ(d.payload.size(), 102u);
    EXPECT_EQ(d.payload[0], 0xFF);
    EXPECT_EQ(d.payload[5], 0xFF);
    EXPECT_EQ(d.payload[6], 0xaa);
    EXPECT_EQ(d.payload[101], 0x01);
  }
  std::vector<std::pair<std::string, std::uint16_t>> expected = {
      {"255.255.255.255", 9}, {"255.255.255.255", 7}, {"192.168.1.255", 9}, {"192.168.1.255", 7}};
  EXPECT_EQ(targets, expected);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
