// Router port mapping for real: a PC behind a masquerading NAT whose router runs Debian's
// miniupnpd (UPnP IGD and NAT-PMP over nftables), and an "internet" host with a STUN server
// (Debian's stund), as network namespaces. miniupnpd refuses to forward for a router whose
// outside address is a reserved one (net-lab's 192.0.2.x among them), so this topology gives
// the router an ordinary unicast address; the namespaces are linked to nothing else.
// Runs as root; skipped (with the reason) otherwise or when a program is missing.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "http/client/http_client.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "net/control/check_control.h"
#include "net/control/exposure.h"
#include "net/control/nat_pmp.h"
#include "platform/process/child_launch.h"
#include "platform/process/process_spawner.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

constexpr const char* kRouterOutside = "11.72.0.2";
constexpr const char* kStunServer = "11.72.0.1:3478";

int runScript(platform::ProcessSpawner& spawner, const std::string& script, std::string* output = nullptr) {
  auto child = spawner.launch({.program = "bash", .arguments = {"-c", script},
                               .output = platform::StreamMode::Pipe, .errorToOutput = true});
  if (child.isError()) return -1;
  auto done = platform::ChildLaunch::finish(child.value(), {.reading = child.value().takeOutput(),
                                                            .timeout = std::chrono::milliseconds(30000)});
  if (done.isError()) return -1;
  if (output != nullptr) *output = done.value().output;
  return done.value().status();
}

// Runs `work` on a thread of its own inside network namespace `name`; threads it starts
// (an HTTP server's reactor) stay there.
template <class Work>
void inNamespace(const std::string& name, Work&& work) {
  std::thread thread([&] {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << name;
    ::close(fd);
    work();
  });
  thread.join();
}

// pc (10.72.1.2) -- gw (NAT, miniupnpd; outside 11.72.0.2) -- net (11.72.0.1, .3: stund)
class RouterLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* program : {"/usr/sbin/miniupnpd", "/usr/sbin/stund", "/usr/sbin/nft"}) {
      if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is missing (scripts/install-deps.sh)";
    }
    auto spawner = platform::ProcessSpawner::create();
    ASSERT_TRUE(spawner.isOk());
    spawner_ = spawner.releaseValue();
    prefix_ = "vr" + std::to_string(::getpid() % 100000);
    const std::string p = prefix_;
    std::string script = "set -e\n"
        "for n in pc gw net; do ip netns add " + p + "$n; ip -n " + p + "$n link set lo up; done\n"
        "ip link add " + p + "p0 netns " + p + "pc type veth peer name " + p + "g1 netns " + p + "gw\n"
        "ip link add " + p + "g0 netns " + p + "gw type veth peer name " + p + "n0 netns " + p + "net\n"
        "ip -n " + p + "pc addr add 10.72.1.2/24 dev " + p + "p0; ip -n " + p + "pc link set " + p + "p0 up\n"
        "ip -n " + p + "gw addr add 10.72.1.1/24 dev " + p + "g1; ip -n " + p + "gw link set " + p + "g1 up\n"
        "ip -n " + p + "gw addr add 11.72.0.2/24 dev " + p + "g0; ip -n " + p + "gw link set " + p + "g0 up\n"
        "ip -n " + p + "net addr add 11.72.0.1/24 dev " + p + "n0; ip -n " + p + "net addr add 11.72.0.3/24 dev " + p + "n0\n"
        "ip -n " + p + "net link set " + p + "n0 up\n"
        "ip -n " + p + "pc route add default via 10.72.1.1\n"
        "ip -n " + p + "gw route add default via 11.72.0.1\n"
        "ip netns exec " + p + "gw sysctl -qw net.ipv4.ip_forward=1\n"
        "ip netns exec " + p + "gw nft -f - <<NFT\n"
        "table inet miniupnpd {\n"
        "  chain forward {\n    type filter hook forward priority 0; policy accept;\n    jump miniupnpd\n  }\n"
        "  chain miniupnpd {\n  }\n"
        "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n    jump prerouting_miniupnpd\n  }\n"
        "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n"
        "    jump postrouting_miniupnpd\n    oifname \"" + p + "g0\" masquerade\n  }\n"
        "  chain prerouting_miniupnpd {\n  }\n"
        "  chain postrouting_miniupnpd {\n  }\n"
        "}\nNFT\n";
    made_ = true;
    std::string output;
    ASSERT_EQ(runScript(*spawner_, script, &output), 0) << output;
    std::ofstream(folder_.path() / "miniupnpd.conf")
        << "ext_ifname=" << p << "g0\nlistening_ip=" << p << "g1\nenable_natpmp=yes\nenable_upnp=yes\n"
        << "secure_mode=yes\nsystem_uptime=yes\nupnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\n"
        << "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
        << "upnp_nat_postrouting_chain=postrouting_miniupnpd\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
        << "allow 1024-65535 10.72.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    start({"ip", "netns", "exec", p + "gw", "/usr/sbin/miniupnpd", "-d", "-f",
           (folder_.path() / "miniupnpd.conf").string(), "-P", (folder_.path() / "miniupnpd.pid").string()});
    start({"ip", "netns", "exec", p + "net", "/usr/sbin/stund", "-h", "11.72.0.1", "-a", "11.72.0.3"});
    // Ready when the router answers NAT-PMP from the PC's side.
    bool answered = false;
    inNamespace(p + "pc", [&] {
      answered = test_support::eventually([] { return NatPmpClient("10.72.1.1", 5351, 500ms).externalAddress().isOk(); },
                                          15s);
    });
    ASSERT_TRUE(answered) << "miniupnpd did not answer";
  }

  void TearDown() override {
    for (auto& child : children_) (void)child.terminateGroup(std::chrono::seconds(2));
    children_.clear();
    if (made_) runScript(*spawner_, "for n in pc gw net; do ip netns del " + prefix_ + "$n 2>/dev/null; done; true");
  }

  void start(const std::vector<std::string>& command) {
    auto child = spawner_->launch({.program = command.front(),
                                   .arguments = std::vector<std::string>(command.begin() + 1, command.end()),
                                   .output = platform::StreamMode::Null, .error = platform::StreamMode::Null});
    ASSERT_TRUE(child.isOk()) << child.error().text();
    children_.push_back(child.releaseValue());
  }

  // A GET from the internet host to the router's outside address.
  std::optional<http::HTTPClient::Response> fromOutside(std::uint16_t port, const std::string& path) {
    std::optional<http::HTTPClient::Response> got;
    inNamespace(prefix_ + "net", [&] {
      auto answer = http::HTTPClient::send(kRouterOutside, port, "GET", path, {}, "", 3.0);
      if (answer.isOk()) got = answer.releaseValue();
    });
    return got;
  }

  std::string prefix_;
  bool made_ = false;
  test_support::TempFolder folder_{"varnel-router-lab"};
  std::unique_ptr<platform::ProcessSpawner> spawner_;
  std::vector<platform::Child> children_;
};

TEST_F(RouterLab, CheckControlMapsByUpnpAndTheProbeIsSeenFromOutsideUntilClosed) {
  CheckReport report;
  std::function<void()> close;
  RunContext context;
  inNamespace(prefix_ + "pc", [&] {
    CheckOptions options = defaultCheckOptions();
    options.stunServers = {kStunServer};
    std::tie(report, close) = checkControl(context, options);
  });
  SCOPED_TRACE(checkReportJSON(report));
  EXPECT_EQ(report.publicIPv4, kRouterOutside);
  EXPECT_EQ(report.gateway, "10.72.1.1");
  EXPECT_EQ(report.tcp, (Mapping{.method = "upnp", .ok = true, .externalIP = kRouterOutside, .externalPort = 8443}));
  EXPECT_TRUE(report.udp.ok);
  EXPECT_TRUE(report.result.verdict == kVerdictAvailable || report.result.verdict == kVerdictNeedsConfirmation);
  auto seen = fromOutside(8443, "/varnel-probe");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->headers["x-varnel-probe"].size(), 32u);
  inNamespace(prefix_ + "pc", [&] { close(); });
  EXPECT_FALSE(fromOutside(8443, "/varnel-probe").has_value());
}

// Counts the opens of the real router's ports (the first ones and the renewals).
class CountingPorts : public PortOpener {
 public:
  explicit CountingPorts(std::shared_ptr<PortOpener> inner) : inner_(std::move(inner)) {}
  Mapping open(const std::string& protocol, std::uint16_t port, std::chrono::milliseconds lease) override {
    Mapping mapping = inner_->open(protocol, port, lease);
    if (mapping.ok) ++opens;
    return mapping;
  }
  void close(const std::string& protocol, std::uint16_t port) override { inner_->close(protocol, port); }
  std::atomic<int> opens{0};

 private:
  std::shared_ptr<PortOpener> inner_;
};

TEST_F(RouterLab, APublicExposureByNatPmpOutlivesItsLeaseWhileRenewed) {
  std::unique_ptr<http::HTTPServer> server;
  std::unique_ptr<Exposure> exposure;
  std::shared_ptr<CountingPorts> ports;
  inNamespace(prefix_ + "pc", [&] {
    server = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{.host = "0.0.0.0", .port = 18443},
        [](std::shared_ptr<http::HTTPConnection> connection, http::HTTPServer::Request) {
          connection->respond(http::HTTPServer::Response::text("ok", 200));
        });
    ASSERT_TRUE(server->start().isOk());
    // No UPnP search: the router is asked by NAT-PMP alone.
    ports = std::make_shared<CountingPorts>(std::make_shared<RouterPorts>(LineLog{}, [] {
      auto gateway = defaultGateway();
      return Router({.gateway = gateway, .internal = internalAddress(gateway), .description = "Varnel 제어 PC",
                     .search = [](std::chrono::milliseconds) { return UpnpServices{}; }});
    }));
    auto made = Exposure::expose({.stunServers = {kStunServer}, .ports = ports, .lease = 4s, .renew = 1s,
                                  .log = [](std::string_view) {}},
                                 18443, 13478);
    ASSERT_TRUE(made.isOk()) << made.error().text;
    exposure = made.releaseValue();
  });
  ASSERT_TRUE(exposure);
  EXPECT_EQ(exposure->publicIPv4(), kRouterOutside);
  EXPECT_EQ(exposure->tcp().method, "natpmp");
  EXPECT_TRUE(exposure->mapped());
  ASSERT_TRUE(fromOutside(18443, "/").has_value());
  // Seven renewals of both ports: well past the 4 s lease, still forwarded.
  ASSERT_TRUE(test_support::eventually([&] { return ports->opens.load() >= 16; }, 30s));
  auto still = fromOutside(18443, "/");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->body, "ok");
  inNamespace(prefix_ + "pc", [&] { exposure->close(); });
  EXPECT_FALSE(fromOutside(18443, "/").has_value());
  inNamespace(prefix_ + "pc", [&] { server->stop(); });
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
