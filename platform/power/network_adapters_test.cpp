/*
 * Checks the word match for virtual adapters, and the reading of sysfs through a fixture folder.
 * The IPv4 addresses still come from this machine through getifaddrs, so the sysfs tests borrow
 * the name of a real adapter, build a made-up sysfs entry under that name and keep only the
 * results that carry it. Where no such adapter exists they are skipped. Each change to the fixture
 * is followed by a fresh read, which shows what that change alone decides.
 */
#include "platform/power/network_adapters.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>

#include "base/testing/temp_folder.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

TEST(NetworkAdapters, VirtualAdaptersAreNamedByTheirNameOrDriver) {
  struct Case {
    const char* name;
    const char* detail;
    bool isVirtual;
  } cases[] = {
      {"vEthernet (WSL)", "", true},  {"eth0", "Hyper-V Virtual Ethernet", true},
      {"tailscale0", "", true},       {"enp3s0", "e1000e", false},
      {"wlp2s0", "iwlwifi", false},   {"tun0", "OpenVPN", true},
      {"docker0", "bridge", true},    {"wg0", "WireGuard", true},
  };
  // Mixed case has to match as well, and either half is enough: "docker0" counts by its name, as
  // "bridge" is not among the words, while "wg0" counts only by its driver.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.detail);
    EXPECT_EQ(isVirtualAdapter(c.name, c.detail), c.isVirtual);
  }
}

// The first non-loopback adapter with an IPv4 address on this machine, if any.
std::optional<std::string> someAdapter() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET &&
        !(entry->ifa_flags & IFF_LOOPBACK))
      found = entry->ifa_name;
  }
  ::freeifaddrs(list);
  // The name was copied into a string, so it outlives the freed list.
  return found;
}

// Creates the folders above the file and replaces earlier content. The temporary stream closes at
// the end of its statement, so the text is on disk before the next read.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(NetworkAdapters, SysfsDecidesTypeStateWirelessAndVirtual) {
  auto name = someAdapter();
  if (!name) GTEST_SKIP() << "this machine has no IPv4 adapter besides loopback";
  test_support::TempFolder root;
  auto folder = root.path() / *name;

  // No sysfs entry at all: not an Ethernet-type adapter, so it is not listed.
  auto listed = [&] {
    std::vector<NetworkAdapter> mine;
    for (auto& adapter : readNetworkAdapters(root.path()))
      if (adapter.name == *name) mine.push_back(adapter);
    return mine;
  };
  EXPECT_TRUE(listed().empty());

  // Written with the line end that the kernel's files have, which the reader must strip before
  // comparing.
  writeFile(folder / "type", "1\n");
  writeFile(folder / "operstate", "up\n");
  fs::create_directories(root.path() / "drivers" / "e1000e");
  fs::create_directories(root.path() / "devices" / "pci0");
  // Two links, as in the real sysfs: the adapter's `device` leads to the device folder, whose
  // `driver` leads to a folder named after the driver.
  fs::create_directory_symlink(root.path() / "devices" / "pci0", folder / "device");
  fs::create_directory_symlink(root.path() / "drivers" / "e1000e",
                               root.path() / "devices" / "pci0" / "driver");
  auto wired = listed();
  ASSERT_FALSE(wired.empty());
  EXPECT_TRUE(wired[0].up);
  EXPECT_TRUE(wired[0].wired);
  EXPECT_FALSE(wired[0].virtualAdapter);
  EXPECT_FALSE(wired[0].loopback);
  EXPECT_EQ(wired[0].detail, "e1000e");
  EXPECT_FALSE(wired[0].ip.empty());

  // The device and driver stay, so only the link type and the state change. "down" must win even
  // though the real adapter's flags may say it is running.
  fs::create_directories(folder / "wireless");
  writeFile(folder / "operstate", "down\n");
  auto wireless = listed();
  ASSERT_FALSE(wireless.empty());
  EXPECT_FALSE(wireless[0].wired);
  EXPECT_FALSE(wireless[0].up);

  // Removes the link itself, not the folder it points to. With no device, bridge or bond left, the
  // detail becomes "virtual", which marks the adapter.
  fs::remove(folder / "device");
  auto noDevice = listed();
  ASSERT_FALSE(noDevice.empty());
  EXPECT_TRUE(noDevice[0].virtualAdapter);

  writeFile(folder / "type", "772\n");  // not Ethernet-type
  EXPECT_TRUE(listed().empty());
}

// A PC whose LAN address sits on a bridge or a bond is woken through the physical adapters
// under it: each is listed with the address and its own hardware address.
TEST(NetworkAdapters, BridgesAndBondsAreWokenThroughTheirPhysicalMembers) {
  auto name = someAdapter();
  if (!name) GTEST_SKIP() << "this machine has no IPv4 adapter besides loopback";
  test_support::TempFolder root;
  const fs::path net = root.path();
  // Builds a physical adapter whose driver is named after it, so "drv-enp1s0" in a row proves
  // which adapter the row came from. The "devices" and "drivers" folders can share the root with
  // the adapters, because sysfs entries are looked up by name and the root is never listed.
  auto physical = [&](const std::string& member, const std::string& mac, bool wireless = false) {
    writeFile(net / member / "type", "1\n");
    writeFile(net / member / "address", mac + "\n");
    fs::create_directories(net / "devices" / member);
    fs::create_directories(net / "drivers" / ("drv-" + member));
    fs::create_directory_symlink(net / "devices" / member, net / member / "device");
    fs::create_directory_symlink(net / "drivers" / ("drv-" + member), net / "devices" / member / "driver");
    if (wireless) fs::create_directories(net / member / "wireless");
  };
  auto software = [&](const std::string& adapter, const std::string& kind,
                      const std::vector<std::string>& members) {
    // Clears what the previous case left: a stale "bridge" folder would hide a bond, since it is
    // looked for first.
    fs::remove_all(net / adapter);
    writeFile(net / adapter / "type", "1\n");
    writeFile(net / adapter / "operstate", "up\n");
    // Belongs to no physical adapter, so a row with this address in place of a member's own would
    // not match.
    writeFile(net / adapter / "address", "02:00:00:00:00:99\n");
    if (kind == "bridge") {
      fs::create_directories(net / adapter / "bridge");
      fs::create_directories(net / adapter / "brif");
      // Only the names of the entries are read, so plain folders serve as ports.
      for (const auto& m : members) fs::create_directories(net / adapter / "brif" / m);
    } else if (kind == "bond") {
      std::string slaves;
      for (const auto& m : members) slaves += (slaves.empty() ? "" : " ") + m;
      writeFile(net / adapter / "bonding" / "slaves", slaves + "\n");
    }
  };
  physical("enp1s0", "aa:bb:cc:00:00:01");
  physical("enp2s0", "aa:bb:cc:00:00:02");
  physical("wlp3s0", "aa:bb:cc:00:00:03", /*wireless=*/true);
  writeFile(net / "veth1" / "type", "1\n");  // no device: not physical
  software("bond0", "bond", {"enp2s0", "wlp3s0"});

  // Leaves out the address and prefix, which come from the machine and cannot be known here.
  struct Row {
    std::string member, detail;
    std::vector<std::uint8_t> mac;
    bool wired, isVirtual;
    bool operator==(const Row&) const = default;
  };
  auto rows = [&] {
    std::vector<Row> mine;
    for (auto& adapter : readNetworkAdapters(net))
      if (adapter.name == *name)
        mine.push_back({adapter.member, adapter.detail, adapter.mac, adapter.wired, adapter.virtualAdapter});
    return mine;
  };
  const std::vector<std::uint8_t> mac1{0xaa, 0xbb, 0xcc, 0, 0, 1}, mac2{0xaa, 0xbb, 0xcc, 0, 0, 2},
      mac3{0xaa, 0xbb, 0xcc, 0, 0, 3};
  // The order of the rows counts. In the last case the ports sort as "bond0", "enp1s0", so the
  // bond's two slaves come first, in the order of its slaves file, and the wired port last.
  struct Case {
    const char* what;
    const char* kind;
    std::vector<std::string> members;
    std::vector<Row> expected;
  } cases[] = {
      {"a bridge of one wired adapter and a veth", "bridge", {"enp1s0", "veth1"},
       {{"enp1s0", "drv-enp1s0", mac1, true, false}}},
      {"a bond of a wired and a Wi-Fi adapter", "bond", {"enp2s0", "wlp3s0"},
       {{"enp2s0", "drv-enp2s0", mac2, true, false}, {"wlp3s0", "drv-wlp3s0", mac3, false, false}}},
      {"a bridge over a bond and a wired adapter", "bridge", {"bond0", "enp1s0"},
       {{"enp2s0", "drv-enp2s0", mac2, true, false},
        {"wlp3s0", "drv-wlp3s0", mac3, false, false},
        {"enp1s0", "drv-enp1s0", mac1, true, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the borrowed adapter is rebuilt for each case; "bond0" and the physical adapters stay
    // as set up above.
    software(*name, c.kind, c.members);
    auto listed = rows();
    ASSERT_EQ(listed.size(), c.expected.size());
    for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], c.expected[i]) << i;
  }

  // Joining nothing physical, or being no bridge or bond, is virtual, as before.
  for (const auto& [kind, members] : {std::pair<std::string, std::vector<std::string>>{"bridge", {"veth1"}},
                                      {"bridge", {}},
                                      {"", {}}}) {
    SCOPED_TRACE(kind.empty() ? "no kind" : kind);
    software(*name, kind, members);
    auto listed = rows();
    // With nothing physical beneath, the adapter is listed as itself, with no member: a bridge of
    // "veth1" alone gives "virtual bridge", and no kind gives just "virtual".
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].isVirtual);
    EXPECT_EQ(listed[0].member, "");
    EXPECT_EQ(listed[0].detail, kind.empty() ? "virtual" : "virtual " + kind);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::platform
