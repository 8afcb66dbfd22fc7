/*
 * Pins down the IPv4 helpers, the subnet and broadcast rules, the JSON forms and the two searches
 * over online machines. Most of the address rules are tables of input and expected result, run in
 * a loop that names the current row when a check fails. The searches use small hand-built sets of
 * machines whose order matters, because both results depend on it. All the tests work on plain
 * values and share no state.
 */
#include "node/wire/net/wire_lan.h"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

// Interfaces built without a MAC argument all carry the same one, so the sender tests below give
// target and senders equal MACs even where they must not match.
WireLAN lan(std::string ip, std::int64_t prefix, std::string mac = "aa:bb:cc:dd:ee:01") {
  return {.mac = std::move(mac), .ip = std::move(ip), .prefix = prefix, .wired = true};
}

// Builds expected values from numbers, so the parser is not checked against itself.
constexpr std::uint32_t address(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(WireIPv4, Parse) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"192.168.1.1", address(192, 168, 1, 1)},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"01.02.03.004", address(1, 2, 3, 4)},
      {"010.0.0.1", address(10, 0, 0, 1)},  // leading zeros are decimal, not octal
      {"192.168.1", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"192.168..1", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.3.+4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"1.2.3.0x1", std::nullopt},
      {"1.2.3.0004", std::nullopt},
      {"", std::nullopt},
      {"...", std::nullopt},
      {"localhost", std::nullopt},
      {"١.٢.٣.٤", std::nullopt},  // only ASCII digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WireIPv4::parse(c.text), c.want);
  }
}

TEST(WireIPv4, Mask) {
  // Prefixes 1 and 31 are the two ends of the range that is really shifted; the others outside it,
  // down to the smallest 64-bit number, must be clamped before any subtraction.
  const std::pair<std::int64_t, std::uint32_t> cases[] = {
      {24, 0xFFFFFF00u}, {0, 0u},
      {-3, 0u},          {32, 0xFFFFFFFFu},
      {40, 0xFFFFFFFFu}, {1, 0x80000000u},
      {31, 0xFFFFFFFEu}, {std::numeric_limits<std::int64_t>::min(), 0u},
  };
  for (const auto& [prefix, want] : cases) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(WireIPv4::mask(prefix), want);
  }
}

TEST(WireIPv4, FormatDropsLeadingZeros) {
  EXPECT_EQ(WireIPv4::format(address(10, 0, 0, 1)), "10.0.0.1");
  // Parsing and formatting together bring an address to one spelling.
  EXPECT_EQ(WireIPv4::format(*WireIPv4::parse("01.002.030.255")), "1.2.30.255");
}

TEST(WireIPv4, IsPrivate) {
  // The rows sit on both sides of the block edges: 172.16 and 172.31 are the first and last second
  // numbers inside the 12-bit block, 172.15 and 172.32 the nearest outside.
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},     {"10.255.255.255", true},
      {"172.16.0.1", true},   {"172.31.255.255", true},
      {"172.32.0.1", false},  {"172.15.255.255", false},
      {"192.168.0.1", true},  {"192.169.0.1", false},
      {"169.254.1.1", false}, {"100.64.0.1", false},
      {"127.0.0.1", false},   {"8.8.8.8", false},
      {"localhost", false},   {"", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(WireIPv4::isPrivate(text), want);
  }
}

TEST(WireLAN, SharesSubnetUsesTheSmallerPrefix) {
  struct Case {
    const char* name;
    WireLAN a;
    WireLAN b;
    bool want;
  };
  // Prefixes 40 and 33 have the minimum 33, which the mask treats as 32. The empty address is
  // paired with prefix 0 on purpose: a zero mask would match everything if parsing did not decide
  // first.
  const Case cases[] = {
      {"smaller prefix 16 decides", lan("192.168.1.10", 24), lan("192.168.1.200", 16), true},
      {"prefix 16 on either side", lan("192.168.2.10", 16), lan("192.168.1.200", 24), true},
      {"different /24", lan("192.168.1.10", 24), lan("192.168.2.10", 24), false},
      {"prefix 0 matches anything", lan("10.0.0.1", 0), lan("192.168.2.10", 24), true},
      {"negative prefix matches anything", lan("10.0.0.1", 24), lan("8.8.8.8", -1), true},
      {"prefix above 32 compares all bits", lan("10.0.0.1", 40), lan("10.0.0.1", 33), true},
      {"prefix 32, other host", lan("10.0.0.1", 32), lan("10.0.0.2", 32), false},
      {"empty ip shares with nothing", lan("", 0), lan("10.0.0.1", 0), false},
      {"unparsable ip", lan("10.0.0.1", 24), lan("10.0.0.x", 24), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.sharesSubnet(c.b), c.want);
    // Swapping the two sides must not change the answer.
    EXPECT_EQ(c.b.sharesSubnet(c.a), c.want);
  }
}

TEST(WireLAN, Broadcast) {
  const std::tuple<const char*, std::int64_t, std::optional<std::string>> cases[] = {
      {"192.168.1.10", 24, "192.168.1.255"},
      {"172.20.5.9", 12, "172.31.255.255"},
      {"10.1.2.3", 0, "255.255.255.255"},
      {"10.1.2.3", 32, "10.1.2.3"},
      {"10.1.2.3", 33, std::nullopt},
      {"10.1.2.3", -1, std::nullopt},
      {"nope", 24, std::nullopt},
  };
  for (const auto& [ip, prefix, want] : cases) {
    SCOPED_TRACE(std::string(ip) + "/" + std::to_string(prefix));
    EXPECT_EQ(lan(ip, prefix).broadcast(), want);
  }
}

TEST(WireLAN, JsonNeedsEveryKey) {
  const WireLAN a = lan("192.168.1.10", 24);
  auto text = encodeWire(a);
  ASSERT_TRUE(text.isOk());
  EXPECT_EQ(text.value(),
            R"({"ip":"192.168.1.10","mac":"aa:bb:cc:dd:ee:01","prefix":24,"wired":true})");
  EXPECT_EQ(decodeWire<WireLAN>(text.value()).value(), a);
  // Here "wired" is missing; the next check has all four keys but a fractional prefix, which an
  // integer field refuses.
  EXPECT_TRUE(decodeWire<WireLAN>(R"({"ip":"1.2.3.4","mac":"m","prefix":24})").isError());
  EXPECT_TRUE(
      decodeWire<WireLAN>(R"({"ip":"1.2.3.4","mac":"m","prefix":24.5,"wired":true})").isError());
}

TEST(WireLAN, HashesAllFourFieldsForSets) {
  // Two equal interfaces collapse into one element. Changing only `wired`, then only the prefix,
  // adds one element each, which gives three.
  std::unordered_set<WireLAN> set{lan("10.0.0.1", 24), lan("10.0.0.1", 24)};
  EXPECT_EQ(set.size(), 1u);
  WireLAN wireless = lan("10.0.0.1", 24);
  wireless.wired = false;
  set.insert(wireless);
  set.insert(lan("10.0.0.1", 16));
  EXPECT_EQ(set.size(), 3u);
}

TEST(WireNetWake, JsonKeepsSeenAsText) {
  const WireNetWake wake{.lan = {lan("10.0.0.5", 8)}, .seen = "2026-01-02T03:04:05Z"};
  auto text = encodeWire(wake);
  ASSERT_TRUE(text.isOk());
  EXPECT_EQ(decodeWire<WireNetWake>(text.value()).value(), wake);
  // Each of the two keys is left out in turn, and an empty list does not make up for the missing
  // time.
  EXPECT_TRUE(decodeWire<WireNetWake>(R"({"lan":[]})").isError());
  EXPECT_TRUE(decodeWire<WireNetWake>(R"({"seen":"2026-01-02T03:04:05Z"})").isError());
}

TEST(WakeVia, ListsQualifyingSendersOnceInOnlineOrder) {
  const std::vector<WireLAN> target{lan("192.168.1.50", 24)};
  const WireWakeSender a{"A", {lan("10.0.0.2", 24)}};
  // The first interface is on another network, so this sender qualifies through its second one
  // alone.
  const WireWakeSender b{"B", {lan("10.0.0.3", 8), lan("192.168.1.20", 24)}};
  const WireWakeSender c{"C", {lan("192.168.1.30", 24)}};

  // The sender given twice appears once, and the one on 10.0.0.x is left out.
  EXPECT_EQ(wakeVia(target, std::vector{a, b, b}), std::vector<std::string>{"B"});
  EXPECT_EQ(wakeVia(target, std::vector{c, a, b}), (std::vector<std::string>{"C", "B"}));
  // An id whose first entry does not qualify is still taken at a later entry that does.
  const WireWakeSender bLater{"A", {lan("192.168.1.40", 24)}};
  // The id "A" is refused at its first entry and accepted at its last, so it follows "C" in the
  // result.
  EXPECT_EQ(wakeVia(target, std::vector{a, c, bLater}), (std::vector<std::string>{"C", "A"}));
  EXPECT_TRUE(wakeVia({}, std::vector{c}).empty());
  EXPECT_TRUE(wakeVia(target, {}).empty());
}

TEST(WakeVia, IgnoresMacAndWiredAndUnparsableAddresses) {
  WireLAN wireless = lan("192.168.1.20", 24, "");
  wireless.wired = false;
  // The unparsable target address comes first and must not stop the search from reaching the good
  // one behind it.
  const std::vector<WireLAN> target{lan("bad", 0), lan("192.168.1.50", 24)};
  EXPECT_EQ(wakeVia(target, std::vector<WireWakeSender>{{"W", {wireless}}}),
            std::vector<std::string>{"W"});
  // Both prefixes are 0, which would match any two valid addresses, so the bad address alone
  // decides.
  EXPECT_TRUE(
      wakeVia(std::vector{lan("bad", 0)}, std::vector<WireWakeSender>{{"X", {lan("1.2.3.4", 0)}}})
          .empty());
}

TEST(LanInUse, FindsTheFirstMachineUsingATargetMac) {
  // The target's MAC is in upper case and the machines' in lower case, so a match needs both sides
  // folded.
  const std::vector<WireLAN> target{lan("10.0.0.9", 24, "AA:BB:CC:DD:EE:FF")};
  const std::vector<WireWakeSender> online{
      {"A", {lan("10.0.0.1", 24, "11:22:33:44:55:66")}},
      {"B", {lan("10.0.0.2", 24, "00:00:00:00:00:01"), lan("10.0.0.3", 24, "aa:bb:cc:dd:ee:ff")}},
      {"C", {lan("10.0.0.4", 24, "aa:bb:cc:dd:ee:ff")}},
  };
  // "B" matches by its second interface; "C" has the same MAC but comes later.
  EXPECT_EQ(lanInUse(target, online), "B");
  EXPECT_EQ(lanInUse(std::vector{lan("10.0.0.9", 24, "aa-bb-cc-dd-ee-ff")}, online), std::nullopt);
}

TEST(LanInUse, UnusableTargetMacsNeverMatch) {
  const std::vector<WireLAN> target{lan("10.0.0.9", 24, ""),
                                    lan("10.0.0.9", 24, "00:00:00:00:00:00")};
  // The machine carries the very same unusable MACs, so plain text equality would find it.
  const std::vector<WireWakeSender> online{
      {"A", {lan("10.0.0.1", 24, ""), lan("10.0.0.1", 24, "00:00:00:00:00:00")}}};
  EXPECT_EQ(lanInUse(target, online), std::nullopt);
}

}  // namespace
}  // namespace varnel::wire
