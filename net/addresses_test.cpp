#include "net/addresses.h"

#include <gtest/gtest.h>

#include "net/control/manage/manage_api.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

TEST(Addresses, PickIPv4Table) {
  struct Case {
    std::string name;
    std::vector<LocalAddress> addresses;
    std::optional<std::string> routed;
    std::optional<std::string> picked;
  };
  LocalAddress ethernet{"eth0", "192.168.1.20", true, false};
  LocalAddress wsl{"vEthernet (WSL)", "172.22.0.1", true, false};
  const Case cases[] = {
      {"routed wins", {wsl, ethernet}, "192.168.1.20", "192.168.1.20"},
      {"ordinary before virtual", {wsl, ethernet}, std::nullopt, "192.168.1.20"},
      {"virtual when alone", {wsl}, std::nullopt, "172.22.0.1"},
      {"shared and link-local never",
       {{"eth0", "100.64.1.2", true, false}, {"eth1", "169.254.3.4", true, false}}, "100.64.1.2", std::nullopt},
      {"down and loopback skipped",
       {{"eth0", "10.0.0.5", false, false}, {"lo", "127.0.0.1", true, true}}, std::nullopt, std::nullopt},
      {"a public routed address is taken", {{"eth0", "198.51.100.7", true, false}}, "198.51.100.7", "198.51.100.7"},
      {"a public unrouted one is not", {{"eth0", "198.51.100.7", true, false}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickIPv4(c.addresses, c.routed), c.picked);
  }
}

TEST(Addresses, ResolveURLAndHostPorts) {
  EXPECT_EQ(resolveURL("http://x:1", ":8443").value(), "http://x:1");
  EXPECT_EQ(resolveURL("auto", "192.168.0.5:8443").value(), "http://192.168.0.5:8443");
  auto bad = resolveURL("auto", "8443");
  ASSERT_TRUE(bad.isError());
  EXPECT_EQ(bad.error().text, "듣는 주소가 이상해요: 8443");

  struct Case {
    std::string url;
    std::optional<std::pair<std::string, std::uint16_t>> hostPort;
  };
  const Case cases[] = {{"http://198.51.100.1:8443", {{"198.51.100.1", 8443}}},
                        {"https://a.example/x", {{"a.example", 443}}},
                        {"http://a.example", {{"a.example", 80}}},
                        {"http://a:99999", std::nullopt},
                        {"http://", std::nullopt},
                        {"a.example:80", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlHostPort(c.url), c.hostPort);
  }
  EXPECT_TRUE(looksVirtual("docker0"));
  EXPECT_TRUE(looksVirtual("vEthernet (WSL)"));
  EXPECT_FALSE(looksVirtual("eth0"));
}

TEST(Addresses, ManagementListensOnLiteralLoopbackOnly) {
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {{"127.0.0.1:9443", ""},
                        {"127.5.0.1:9443", ""},
                        {"[::1]:9443", ""},
                        {"localhost:9443", "관리 API는 127.0.0.1에서만 들어요: localhost:9443"},
                        {":9443", "관리 API는 127.0.0.1에서만 들어요: :9443"},
                        {"0.0.0.0:9443", "관리 API는 127.0.0.1에서만 들어요: 0.0.0.0:9443"},
                        {"127.0.0.1", "관리 API 주소가 이상해요: 127.0.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto checked = checkManageAddress(c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.isOk());
    } else {
      ASSERT_TRUE(checked.isError());
      EXPECT_EQ(checked.error().text, c.error);
    }
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
