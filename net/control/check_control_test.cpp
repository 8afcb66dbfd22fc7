#include "net/control/check_control.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/testing/eventually.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "net/cmd/check_command.h"
#include "net/control/exposure.h"
#include "net/control/testing/udp_peer.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using control_testing::UdpPeer;

std::uint32_t ipValue(const std::string& dotted) {
  in_addr address{};
  ::inet_pton(AF_INET, dotted.c_str(), &address);
  return ntohl(address.s_addr);
}

// A STUN server's binding success for `request`, seeing `address`:`port` (XOR-MAPPED-ADDRESS).
std::string stunSeen(const std::string& request, const std::string& address, std::uint16_t port) {
  std::uint16_t xport = port ^ 0x2112;
  std::uint32_t xaddress = ipValue(address) ^ 0x2112A442;
  std::string out = {0x01, 0x01, 0, 12};
  out += request.substr(4, 16);
  out += {0x00, 0x20, 0, 8, 0, 1, static_cast<char>(xport >> 8), static_cast<char>(xport & 255),
          static_cast<char>(xaddress >> 24), static_cast<char>((xaddress >> 16) & 255),
          static_cast<char>((xaddress >> 8) & 255), static_cast<char>(xaddress & 255)};
  return out;
}

// A NAT-PMP gateway on loopback: grants the inside port as the outside one (or refuses
// with result 2), tells 11.22.44.9 as its outside address, and counts deletions.
class FakeGateway {
 public:
  explicit FakeGateway(bool refuse = false)
      : peer_([this, refuse](const std::string& request) {
          if (request.size() == 2) return std::string{0, static_cast<char>(128), 0, 0, 0, 0, 0, 1, 11, 22, 44, 9};
          if (request.size() < 12) return std::string();
          if (request.substr(8, 4) == std::string(4, '\0')) ++deletions_;
          std::string reply = {0, static_cast<char>(128 + request[1]), 0, static_cast<char>(refuse ? 2 : 0), 0, 0, 0, 1};
          reply += request.substr(4, 2);
          reply += request.substr(4, 2);  // granted outside port: the inside one
          reply += request.substr(8, 4);
          return reply;
        }) {}
  std::uint16_t port() const { return peer_.port(); }
  int received() const { return peer_.received(); }
  int deletions() const { return deletions_; }

 private:
  std::atomic<int> deletions_{0};
  UdpPeer peer_;
};

class FakeUpnp : public UpnpService {
 public:
  explicit FakeUpnp(std::string refuse = {}) : refuse_(std::move(refuse)) {}
  base::Result<void, Failure> addPortMapping(std::uint16_t externalPort, const std::string& protocol,
                                             std::uint16_t internalPort, const std::string& client,
                                             const std::string& description, std::uint32_t lease) override {
    calls.push_back("add " + protocol + " " + std::to_string(externalPort) + "->" + client + ":" +
                    std::to_string(internalPort) + " " + description + " " + std::to_string(lease));
    if (!refuse_.empty()) return Failure{refuse_};
    return {};
  }
  base::Result<void, Failure> deletePortMapping(std::uint16_t externalPort, const std::string& protocol) override {
    calls.push_back("delete " + protocol + " " + std::to_string(externalPort));
    return {};
  }
  base::Result<std::string, Failure> externalIP() override { return std::string("11.22.33.20"); }
  std::vector<std::string> calls;

 private:
  std::string refuse_;
};

TEST(ControlCheck, DecideTakesTheFirstRuleThatHolds) {
  const Mapping upnp{.method = "upnp", .ok = true, .externalIP = "11.22.33.20", .externalPort = 8443};
  const Mapping natpmp{.method = "natpmp", .ok = true, .externalPort = 8443};
  const Mapping doubleNat{.method = "upnp", .ok = true, .externalIP = "10.0.0.1", .externalPort = 8443};
  const Mapping refused{.error = "UPnP: 응답하는 공유기가 없어요"};
  const SelfConnect came{.tried = true, .ok = true};
  const SelfConnect failed{.tried = true, .error = "connect"};
  struct Case {
    std::string name;
    Observation seen;
    std::string verdict;
    std::vector<std::string> reasonStarts;
    std::size_t advice;
  };
  const std::string ip = "11.22.33.7";
  const Case cases[] = {
      {"no STUN answer", {.tcp = upnp, .selfConnect = came}, kVerdictUnavailable, {"바깥 주소를 알아내지"}, 1},
      {"CGNAT", {.publicIPv4 = "100.72.1.2"}, kVerdictUnavailable, {"통신사가 여러"}, 1},
      {"address on this PC", {.localIPv4s = {"10.0.0.2", ip}, .publicIPv4 = ip}, kVerdictNeedsConfirmation,
       {"공인 주소(11.22.33.7)가 이 PC에"}, 1},
      {"double NAT", {.publicIPv4 = ip, .tcp = doubleNat, .selfConnect = came}, kVerdictUnavailable,
       {"공유기 바깥에 또 다른 공유기가 있어요(이중 NAT, 공유기 바깥 주소 10.0.0.1)"}, 1},
      {"forwarded by hand", {.publicIPv4 = ip, .tcp = refused, .selfConnect = came}, kVerdictNeedsConfirmation,
       {"공유기 포트포워딩은 되어 있어요"}, 1},
      {"everything", {.publicIPv4 = ip, .tcp = upnp, .udp = upnp, .selfConnect = came}, kVerdictAvailable,
       {"바깥 주소 11.22.33.7로 이 PC에", "공유기 포트를 자동으로 열었어요 (UPnP)."}, 0},
      {"no UDP", {.publicIPv4 = ip, .tcp = natpmp, .udp = refused, .selfConnect = came}, kVerdictAvailable,
       {"바깥 주소", "공유기 포트를 자동으로 열었어요 (NAT-PMP)."}, 1},
      {"refused", {.publicIPv4 = ip, .tcp = refused, .selfConnect = failed}, kVerdictUnavailable,
       {"이 PC는 공유기 안쪽 주소를"}, 1},
      {"refused, varying NAT", {.publicIPv4 = ip, .mappingVariesByDestination = true, .tcp = refused}, kVerdictUnavailable,
       {"이 PC는 공유기 안쪽 주소를", "목적지마다 바깥 포트가"}, 1},
      {"no hairpin", {.publicIPv4 = ip, .tcp = upnp, .selfConnect = failed}, kVerdictNeedsConfirmation,
       {"공유기 포트를 자동으로 열었어요 (UPnP). 공유기가 안쪽에서"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckResult result = decideControl(c.seen);
    EXPECT_EQ(result.verdict, c.verdict);
    ASSERT_EQ(result.reasons.size(), c.reasonStarts.size());
    for (std::size_t i = 0; i < c.reasonStarts.size(); ++i) {
      EXPECT_EQ(result.reasons[i].rfind(c.reasonStarts[i], 0), 0u) << result.reasons[i];
    }
    EXPECT_EQ(result.advice.size(), c.advice);
  }
}

TEST(ControlCheck, ReportJSONKeepsItsOrderAndEscapesMarkup) {
  CheckReport report;
  report.result = {kVerdictAvailable, {"a <b> & c"}, {}};
  report.tcp = {.method = "upnp", .ok = true, .externalPort = 8443};
  report.steps = {"x"};
  EXPECT_EQ(checkReportJSON(report),
            "{\"verdict\":\"available\",\"reasons\":[\"a \\u003cb\\u003e \\u0026 c\"],\"advice\":null,"
            "\"localIPv4s\":[],\"mappingVariesByDestination\":false,"
            "\"tcp\":{\"method\":\"upnp\",\"ok\":true,\"externalPort\":8443},\"udp\":{\"ok\":false},"
            "\"selfConnect\":{\"tried\":false,\"ok\":false},\"localTCPPort\":0,\"steps\":[\"x\"]}");
}

TEST(RouterMapping, UpnpServicesInOrderThenNatPmpThenTheJoinedFailure) {
  auto refusing = std::make_shared<FakeUpnp>("ConflictInMappingEntry");
  auto granting = std::make_shared<FakeUpnp>();
  int searches = 0;
  std::vector<std::string> lines;
  LineLog log = [&](std::string_view line) { lines.emplace_back(line); };
  Router router({.gateway = std::nullopt, .internal = "10.0.0.2", .description = "Varnel 제어 PC",
                 .search = [&](std::chrono::milliseconds) {
                   ++searches;
                   return UpnpServices{refusing, granting};
                 }});
  auto [mapping, remove] = router.open("TCP", 8443, 18443, 1h, log);
  EXPECT_EQ(mapping, (Mapping{.method = "upnp", .ok = true, .externalIP = "11.22.33.20", .externalPort = 8443}));
  EXPECT_EQ(granting->calls, std::vector<std::string>{"add TCP 8443->10.0.0.2:18443 Varnel 제어 PC 3600"});
  ASSERT_TRUE(remove);
  remove();
  EXPECT_EQ(granting->calls.back(), "delete TCP 8443");
  EXPECT_EQ(lines.back(), "UPnP로 TCP 8443 → 18443 포트를 열었어요 (공유기 바깥 주소 11.22.33.20)");
  router.open("UDP", 3478, 3478, 1h, log);
  EXPECT_EQ(searches, 1);

  // NAT-PMP to the gateway when no service answers; an empty search is not repeated.
  FakeGateway gateway;
  Router natpmp({.gateway = "127.0.0.1", .internal = "127.0.0.1", .description = "d",
                 .search = [&](std::chrono::milliseconds) {
                   ++searches;
                   return UpnpServices{};
                 },
                 .natPmpPort = gateway.port(), .natPmpTimeout = 10s});
  auto [viaPmp, removePmp] = natpmp.open("UDP", 3478, 13478, 1h, log);
  EXPECT_EQ(viaPmp, (Mapping{.method = "natpmp", .ok = true, .externalIP = "11.22.44.9", .externalPort = 13478}));
  EXPECT_EQ(lines.back(), "NAT-PMP로 udp 13478 → 13478 포트를 열었어요 (공유기 바깥 주소 11.22.44.9)");
  removePmp();
  EXPECT_EQ(gateway.deletions(), 1);
  natpmp.open("TCP", 8443, 8443, 1h, log);
  EXPECT_EQ(searches, 2);

  // Found services that all fail are searched again; no gateway means no NAT-PMP try.
  Router failing({.description = "d", .search = [&](std::chrono::milliseconds) {
                    ++searches;
                    return UpnpServices{refusing};
                  }});
  auto [none, noRemover] = failing.open("TCP", 8443, 8443, 1h, log);
  EXPECT_FALSE(none.ok);
  EXPECT_FALSE(noRemover);
  EXPECT_EQ(none.error, "UPnP: ConflictInMappingEntry");
  EXPECT_EQ(lines.back(), "TCP 8443 포트를 자동으로 열지 못했어요: UPnP: ConflictInMappingEntry");
  failing.open("TCP", 8443, 8443, 1h, log);
  EXPECT_EQ(searches, 4);
}

TEST(RouterMapping, DefaultGatewayFromTheRouteTable) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth1\t00000000\t0202000A\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
      "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0101010A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  EXPECT_EQ(parseDefaultGateway(table), "10.1.1.1");
  EXPECT_EQ(parseDefaultGateway("Iface\tDestination\n"), std::nullopt);
  EXPECT_EQ(internalAddress(std::string("127.0.0.1")), "127.0.0.1");
  EXPECT_EQ(internalAddress(std::nullopt), "");
}

// A PortOpener that grants what `grant` says and records every call; safe for the
// renewal thread.
class FakePorts : public PortOpener {
 public:
  std::function<Mapping(const std::string&, std::uint16_t)> grant;
  Mapping open(const std::string& protocol, std::uint16_t port, std::chrono::milliseconds) override {
    Mapping mapping = grant(protocol, port);
    std::lock_guard lock(mutex_);
    calls_.push_back("open " + protocol + std::to_string(port));
    return mapping;
  }
  void close(const std::string& protocol, std::uint16_t port) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("close " + protocol + std::to_string(port));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct Exposed {
  std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>();
  std::vector<std::string> lines;
  std::mutex mutex;
  PublicSettings settings(std::uint16_t stun, std::vector<std::string> locals = {}) {
    return {.stunServers = {"127.0.0.1:" + std::to_string(stun)},
            .stunTimeout = 3s,
            .ports = ports,
            .localIPv4s = [locals] { return locals; },
            .reach = [](const std::string&) { return false; },
            .renew = 10ms,
            .log = [this](std::string_view line) {
              std::lock_guard lock(mutex);
              lines.emplace_back(line);
            }};
  }
};

TEST(PublicExposure, OpensRenewsAndRemovesBothPortsOnce) {
  UdpPeer stun([](const std::string& request) { return stunSeen(request, "11.22.33.7", 40000); });
  Exposed world;
  world.ports->grant = [](const std::string&, std::uint16_t port) {
    return Mapping{.method = "upnp", .ok = true, .externalIP = "11.22.33.7", .externalPort = port};
  };
  auto exposure = Exposure::expose(world.settings(stun.port()), 8443, 3478);
  ASSERT_TRUE(exposure.isOk()) << exposure.error().text;
  EXPECT_TRUE(exposure.value()->mapped());
  EXPECT_FALSE(exposure.value()->direct());
  EXPECT_EQ(exposure.value()->url(8443), "http://11.22.33.7:8443");
  // Renewed on the ticker: the same two ports asked again.
  ASSERT_TRUE(test_support::eventually([&] { return world.ports->calls().size() >= 4; }, 10s));
  EXPECT_FALSE(exposure.value()->loopback("http://11.22.33.7:8443"));
  exposure.value()->close();
  exposure.value()->close();
  auto calls = world.ports->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close TCP8443"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close UDP3478"), 1);
  EXPECT_EQ(calls[calls.size() - 2], "close TCP8443");
  EXPECT_EQ(world.lines.back(), "공유기에 연 포트를 지웠어요");
}

TEST(PublicExposure, AnotherOutsidePortIsRemovedAndAFailedRenewalIsLogged) {
  UdpPeer stun([](const std::string& request) { return stunSeen(request, "11.22.33.7", 40000); });
  Exposed world;
  std::atomic<int> udpAsks{0};
  world.ports->grant = [&](const std::string& protocol, std::uint16_t port) {
    if (protocol == "TCP") return Mapping{.method = "natpmp", .ok = true, .externalPort = 8444};
    return ++udpAsks == 1 ? Mapping{.method = "natpmp", .ok = true, .externalPort = port}
                          : Mapping{.error = "NAT-PMP: 공유기가 답하지 않았어요"};
  };
  auto exposure = Exposure::expose(world.settings(stun.port()), 8443, 3478);
  ASSERT_TRUE(exposure.isOk());
  EXPECT_FALSE(exposure.value()->mapped());
  EXPECT_EQ(exposure.value()->tcp().externalPort, 8444);
  ASSERT_TRUE(test_support::eventually([&] { return udpAsks.load() >= 2; }, 10s));
  exposure.value()->close();
  auto calls = world.ports->calls();
  EXPECT_EQ(calls[0], "open TCP8443");
  EXPECT_EQ(calls[1], "close TCP8443");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open TCP8443"), 1);  // never renewed
  std::lock_guard lock(world.mutex);
  EXPECT_NE(std::find(world.lines.begin(), world.lines.end(),
                      "공유기가 TCP 바깥 포트를 8444로 잡았어요. 8443이어야 해서 지워요"),
            world.lines.end());
  EXPECT_NE(std::find(world.lines.begin(), world.lines.end(),
                      "공유기 UDP 3478 임대를 늘리지 못했어요: NAT-PMP: 공유기가 답하지 않았어요"),
            world.lines.end());
}

TEST(PublicExposure, DirectAddressesAndRefusedAddresses) {
  UdpPeer onThisPC([](const std::string& request) { return stunSeen(request, "11.22.33.7", 40000); });
  Exposed world;
  auto direct = Exposure::expose(world.settings(onThisPC.port(), {"11.22.33.7"}), 8443, 3478);
  ASSERT_TRUE(direct.isOk());
  EXPECT_TRUE(direct.value()->direct());
  EXPECT_TRUE(direct.value()->mapped());
  EXPECT_TRUE(world.ports->calls().empty());

  struct Case {
    std::string seen;
    std::string error;
  };
  const Case cases[] = {
      {"100.72.1.2", "통신사가 여러 가입자와 나눠 쓰는 주소(CGNAT, 100.72.1.2)예요. 밖에서 이 기기로 들어올 수 없어요"},
      {"172.16.0.9", "STUN이 공인 주소가 아닌 172.16.0.9을 알려 줬어요"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    UdpPeer stun([&](const std::string& request) { return stunSeen(request, c.seen, 1); });
    auto refused = Exposure::expose(world.settings(stun.port()), 8443, 3478);
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.error().text, c.error);
  }
  UdpPeer silent([](const std::string&) { return std::string(); });
  auto settings = world.settings(silent.port());
  settings.stunTimeout = 300ms;
  auto none = Exposure::expose(settings, 8443, 3478);
  ASSERT_TRUE(none.isError());
  EXPECT_EQ(none.error().text,
            "공인 주소를 알아내지 못했어요 (127.0.0.1:" + std::to_string(silent.port()) + "에서 답이 없어요)");
  EXPECT_TRUE(world.ports->calls().empty());
  EXPECT_TRUE(exposedPorts(false, 8443, 3478, {.ok = true, .externalPort = 8443}, {.ok = true, .externalPort = 3478}));
  EXPECT_FALSE(exposedPorts(false, 8443, 3478, {.ok = true, .externalIP = "10.1.1.1", .externalPort = 8443},
                            {.ok = true, .externalPort = 3478}));
}

CheckOptions loopbackOptions(std::vector<std::uint16_t> stunPorts, std::uint16_t gatewayPort,
                             std::vector<std::string> locals) {
  CheckOptions options;
  options.localTCPPort = 0;
  options.localUDPPort = 0;
  for (std::uint16_t port : stunPorts) options.stunServers.push_back("127.0.0.1:" + std::to_string(port));
  options.localIPv4s = [locals] { return locals; };
  options.gateway = [] { return std::optional<std::string>("127.0.0.1"); };
  options.upnpSearch = [](std::chrono::milliseconds) { return UpnpServices{}; };
  options.natPmpPort = gatewayPort;
  return options;
}

TEST(ControlCheck, AvailableWhenTheRouterMapsAndThePCComesBackIn) {
  UdpPeer stun([](const std::string& request) { return stunSeen(request, "127.0.0.1", 40000); });
  FakeGateway gateway;
  RunContext context;
  auto [report, close] = checkControl(context, loopbackOptions({stun.port()}, gateway.port(), {"10.9.9.9"}));
  EXPECT_EQ(report.result.verdict, kVerdictAvailable) << checkReportJSON(report);
  EXPECT_EQ(report.result.reasons.back(), "공유기 포트를 자동으로 열었어요 (NAT-PMP).");
  EXPECT_TRUE(report.result.advice.empty());
  EXPECT_EQ(report.tcp.method, "natpmp");
  EXPECT_EQ(report.tcp.externalPort, report.localTCPPort);
  EXPECT_TRUE(report.udp.ok);
  EXPECT_TRUE(report.selfConnect.ok);
  EXPECT_EQ(report.gateway, "127.0.0.1");
  EXPECT_TRUE(report.probeURL.empty());
  EXPECT_EQ(report.steps.front(), "이 PC의 주소: 10.9.9.9");
  close();
  EXPECT_EQ(gateway.deletions(), 2);
}

TEST(ControlCheck, RefusedMappingsAndAVaryingNatAreUnavailable) {
  UdpPeer first([](const std::string& request) { return stunSeen(request, "127.0.0.1", 40001); });
  UdpPeer second([](const std::string& request) { return stunSeen(request, "127.0.0.1", 40002); });
  FakeGateway gateway(true);
  // The self-connect finds a server without the token: another server got it.
  http::HTTPServer other({.host = "127.0.0.1", .port = 0},
                         [](std::shared_ptr<http::HTTPConnection> connection, http::HTTPServer::Request) {
                           connection->respond(http::HTTPServer::Response::text("no", 404));
                         });
  auto otherPort = other.start();
  ASSERT_TRUE(otherPort.isOk());
  auto options = loopbackOptions({first.port(), second.port()}, gateway.port(), {"10.9.9.9"});
  options.tcpPort = otherPort.value();
  RunContext context;
  auto [report, close] = checkControl(context, options);
  close();
  EXPECT_EQ(report.result.verdict, kVerdictUnavailable);
  EXPECT_TRUE(report.mappingVariesByDestination);
  EXPECT_EQ(report.result.reasons.size(), 2u);
  EXPECT_EQ(report.selfConnect.error, "다른 서버가 받았어요 (HTTP 404)");
  EXPECT_EQ(report.tcp.error, "UPnP: 응답하는 공유기가 없어요; NAT-PMP: NAT-PMP 결과 2 (허용되지 않았어요)");
  EXPECT_EQ(gateway.deletions(), 0);
}

TEST(ControlCheck, AnAddressOnThisPCAsksNoRouterAndOffersTheProbe) {
  UdpPeer stun([](const std::string& request) { return stunSeen(request, "127.0.0.1", 40000); });
  FakeGateway gateway;
  RunContext context;
  auto [report, close] = checkControl(context, loopbackOptions({stun.port()}, gateway.port(), {"127.0.0.1"}));
  EXPECT_EQ(report.result.verdict, kVerdictNeedsConfirmation);
  EXPECT_FALSE(report.selfConnect.tried);
  EXPECT_EQ(gateway.received(), 0);
  EXPECT_EQ(report.probeURL, "http://127.0.0.1:" + std::to_string(report.localTCPPort) + "/varnel-probe");
  // The probe answers a person who opens it until the check is closed.
  std::string token;
  auto answer = http::HTTPClient::send("127.0.0.1", report.localTCPPort, "GET", "/anything", {}, "", 4.0);
  ASSERT_TRUE(answer.isOk());
  EXPECT_EQ(answer.value().headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(answer.value().headers["x-varnel-probe"].size(), 32u);
  EXPECT_TRUE(probeSelf("127.0.0.1", report.localTCPPort, answer.value().headers["x-varnel-probe"]).isOk());
  close();
  EXPECT_TRUE(http::HTTPClient::send("127.0.0.1", report.localTCPPort, "GET", "/", {}, "", 2.0).isError());
}

TEST(ControlCheck, TheCommandPrintsOneReportAndExitsZero) {
  std::string out;
  std::string err;
  NetIO io{[&](std::string_view text) { out += text; }, [&](std::string_view text) { err += text; }};
  auto options = loopbackOptions({}, 1, {"10.9.9.9"});
  auto context = std::make_shared<RunContext>();
  EXPECT_EQ(runCheckControl({"--json"}, io, options, context), kExitOK);
  auto parsed = base::WireJSON::parse(out);
  ASSERT_TRUE(parsed.isOk()) << out;
  EXPECT_EQ(*parsed.value()["verdict"]->stringValue(), "unavailable");
  EXPECT_EQ(out.find("publicIPv4"), std::string::npos);
  EXPECT_EQ(out.find("probeURL"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');

  out.clear();
  EXPECT_EQ(runCheckControl({}, io, options, context), kExitOK);
  EXPECT_NE(out.find("· 이 PC의 주소: 10.9.9.9\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n판단: unavailable ("), std::string::npos) << out;
  EXPECT_NE(out.find("  이유: 바깥 주소를 알아내지 못했어요."), std::string::npos) << out;
  EXPECT_EQ(runCheckControl({"--keep", "soon"}, io, options, context), kExitUsage);
  // A probe to keep open is held until the keep ends or the run is interrupted.
  UdpPeer stun([](const std::string& request) { return stunSeen(request, "127.0.0.1", 40000); });
  out.clear();
  context->cancel();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runCheckControl({"--keep=10m"}, io, loopbackOptions({stun.port()}, 1, {"127.0.0.1"}), context), kExitOK);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_NE(out.find("  확인 주소: http://127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("  10m0s 동안 확인 주소를 열어 둬요."), std::string::npos) << out;
  EXPECT_EQ(goDuration(std::chrono::minutes(2)), "2m0s");
  EXPECT_EQ(goDuration(std::chrono::seconds(90)), "1m30s");
  EXPECT_EQ(goDuration(std::chrono::milliseconds(1500)), "1.5s");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
