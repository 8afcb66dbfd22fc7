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
  return found;
}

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

  writeFile(folder / "type", "1\n");
  writeFile(folder / "operstate", "up\n");
  fs::create_directories(root.path() / "drivers" / "e1000e");
  fs::create_directories(root.path() / "devices" / "pci0");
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

  fs::create_directories(folder / "wireless");
  writeFile(folder / "operstate", "down\n");
  auto wireless = listed();
  ASSERT_FALSE(wireless.empty());
  EXPECT_FALSE(wireless[0].wired);
  EXPECT_FALSE(wireless[0].up);

  fs::remove(folder / "device");
  auto noDevice = listed();
  ASSERT_FALSE(noDevice.empty());
  EXPECT_TRUE(noDevice[0].virtualAdapter);

  writeFile(folder / "type", "772\n");  // not Ethernet-type
  EXPECT_TRUE(listed().empty());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::platform
