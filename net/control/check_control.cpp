#include "net/control/check_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/json/json_writer.h"
#include "base/text/hex.h"
#include "http/client/http_client.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "net/addresses.h"
#include "net/control/exposure.h"
#include "net/control/stun.h"
#include "platform/secure_random.h"

namespace varnel::net {

using base::WireJSON;

namespace {

constexpr const char* kProbeBody = "Varnel 제어 PC 확인: 이 페이지가 보이면 밖에서 이 PC로 들어올 수 있어요.\n";
constexpr const char* kConfirmAdvice = "휴대폰 데이터로 확인 주소를 열어 보세요. 열리면 제어 PC로 쓸 수 있어요.";

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// An IPv4 UDP socket on `port` of every address, else on any free port.
std::pair<int, std::string> openUDP(std::uint16_t port) {
  std::string error;
  for (std::uint16_t wanted : {port, std::uint16_t{0}}) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {-1, std::strerror(errno)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(wanted);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return {fd, {}};
    error = std::strerror(errno);
    ::close(fd);
  }
  return {-1, error};
}

std::uint16_t localPortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

WireJSON mappingJSON(const Mapping& mapping) {
  WireJSON out = WireJSON::object();
  if (!mapping.method.empty()) out.set("method", WireJSON::string(mapping.method));
  out.set("ok", WireJSON::boolean(mapping.ok));
  if (!mapping.externalIP.empty()) out.set("externalIP", WireJSON::string(mapping.externalIP));
  if (mapping.externalPort != 0) out.set("externalPort", WireJSON::integer(mapping.externalPort));
  if (!mapping.error.empty()) out.set("error", WireJSON::string(mapping.error));
  return out;
}

WireJSON textArray(const std::vector<std::string>& items) {
  WireJSON out = WireJSON::array();
  for (const std::string& item : items) out.push(WireJSON::string(item));
  return out;
}

}  // namespace

CheckOptions defaultCheckOptions() {
  CheckOptions options;
  options.stunServers = defaultSTUNServers();
  options.localIPv4s = localIPv4s;
  options.gateway = defaultGateway;
  options.upnpSearch = searchUpnp;
  return options;
}

CheckResult decideControl(const Observation& seen) {
  const std::string label = seen.tcp.method == "upnp"     ? "UPnP"
                            : seen.tcp.method == "natpmp" ? "NAT-PMP"
                                                          : "수동 포트포워딩";
  if (!seen.publicIPv4) {
    return {kVerdictUnavailable,
            {"바깥 주소를 알아내지 못했어요. 이 네트워크가 UDP(STUN)를 막고 있는 것 같아요."},
            {"다른 네트워크(예: 집)의 PC를 제어 PC로 쓰세요."}};
  }
  const std::string& ip = *seen.publicIPv4;
  if (isSharedIPv4(ip)) {
    return {kVerdictUnavailable,
            {"통신사가 여러 가입자와 나눠 쓰는 주소(CGNAT)예요. 밖에서 이 PC로 들어올 수 없어요."},
            {"통신사에 공인 IP를 요청하거나 다른 네트워크의 PC를 쓰세요."}};
  }
  if (std::find(seen.localIPv4s.begin(), seen.localIPv4s.end(), ip) != seen.localIPv4s.end()) {
    return {kVerdictNeedsConfirmation,
            {"공인 주소(" + ip +
             ")가 이 PC에 바로 붙어 있어요. 기관 방화벽이 들어오는 연결을 막는지는 밖에서만 확인할 수 있어요."},
            {kConfirmAdvice}};
  }
  if (seen.tcp.ok && !seen.tcp.externalIP.empty() && isSharedAddress(seen.tcp.externalIP)) {
    return {kVerdictUnavailable,
            {"공유기 바깥에 또 다른 공유기가 있어요(이중 NAT, 공유기 바깥 주소 " + seen.tcp.externalIP +
             "). 자동으로 연 포트가 인터넷까지 닿지 않아요."},
            {"바깥쪽 공유기에서 포트포워딩을 하거나, 다른 네트워크의 PC를 쓰세요."}};
  }
  const bool cameBack = seen.selfConnect.tried && seen.selfConnect.ok;
  if (cameBack && !seen.tcp.ok) {
    return {kVerdictNeedsConfirmation,
            {"공유기 포트포워딩은 되어 있어요. 다만 학교·회사망은 공유기 위의 방화벽이 밖에서 오는 연결을 또 막을 수 "
             "있어, 이 안에서는 끝까지 확인할 수 없어요."},
            {"휴대폰 데이터로 확인 주소를 열어 보세요. 열리면 제어 PC로 쓸 수 있어요. 막히면 망 관리 부서에 포트 개방을 "
             "요청하거나 집 PC를 쓰세요."}};
  }
  if (cameBack) {
    CheckResult out{kVerdictAvailable,
                    {"바깥 주소 " + ip + "로 이 PC에 다시 들어오는 것을 확인했어요.",
                     "공유기 포트를 자동으로 열었어요 (" + label + ")."},
                    {}};
    if (!seen.udp.ok) {
      out.advice.push_back("UDP 3478(중계용 STUN)은 열지 못했어요. 대부분 문제없지만 기기끼리 직접 연결이 덜 될 수 있어요.");
    }
    return out;
  }
  if (!seen.tcp.ok) {
    CheckResult out{kVerdictUnavailable,
                    {"이 PC는 공유기 안쪽 주소를 쓰고, 공유기가 포트 자동 열기(UPnP·NAT-PMP)를 허용하지 않아요."},
                    {"공유기 관리 화면에서 TCP 8443·UDP 3478을 이 PC로 포트포워딩한 뒤 다시 확인하거나, 다른 "
                     "네트워크(예: 집)의 PC를 쓰세요."}};
    if (seen.mappingVariesByDestination) {
      out.reasons.push_back("목적지마다 바깥 포트가 바뀌는 NAT예요. 기관·회사 네트워크에서 흔해요.");
    }
    return out;
  }
  return {kVerdictNeedsConfirmation,
          {"공유기 포트를 자동으로 열었어요 (" + label +
           "). 공유기가 안쪽에서 바깥 주소로 되돌아오는 접속을 막아 여기서는 확인하지 못했어요."},
          {kConfirmAdvice}};
}

std::string checkReportJSON(const CheckReport& report) {
  WireJSON out = WireJSON::object();
  out.set("verdict", WireJSON::string(report.result.verdict));
  out.set("reasons", textArray(report.result.reasons));
  out.set("advice", report.result.advice.empty() ? WireJSON() : textArray(report.result.advice));
  if (report.publicIPv4) out.set("publicIPv4", WireJSON::string(*report.publicIPv4));
  out.set("localIPv4s", textArray(report.localIPv4s));
  if (report.gateway) out.set("gateway", WireJSON::string(*report.gateway));
  out.set("mappingVariesByDestination", WireJSON::boolean(report.mappingVariesByDestination));
  out.set("tcp", mappingJSON(report.tcp));
  out.set("udp", mappingJSON(report.udp));
  WireJSON self = WireJSON::object();
  self.set("tried", WireJSON::boolean(report.selfConnect.tried));
  self.set("ok", WireJSON::boolean(report.selfConnect.ok));
  if (!report.selfConnect.error.empty()) self.set("error", WireJSON::string(report.selfConnect.error));
  out.set("selfConnect", self);
  if (!report.probeURL.empty()) out.set("probeURL", WireJSON::string(report.probeURL));
  out.set("localTCPPort", WireJSON::integer(report.localTCPPort));
  out.set("steps", textArray(report.steps));
  auto text = base::writeJson(out, {.keyOrder = base::KeyOrder::AsWritten});
  std::string escaped;
  // '<', '>' and '&' stand only inside strings in JSON text, so each becomes its escape.
  for (char c : text.isOk() ? text.value() : std::string("{}")) {
    if (c == '<') escaped += "\\u003c";
    else if (c == '>') escaped += "\\u003e";
    else if (c == '&') escaped += "\\u0026";
    else escaped += c;
  }
  return escaped;
}

base::Result<void, Failure> probeSelf(const std::string& address, std::uint16_t port, const std::string& token) {
  auto answer = http::HTTPClient::send(address, port, "GET", "/varnel-probe", {}, "", 4.0);
  if (answer.isError()) return Failure{answer.error().description()};
  auto header = answer.value().headers.find("x-varnel-probe");
  if (header != answer.value().headers.end() && header->second == token) return {};
  return Failure{"다른 서버가 받았어요 (HTTP " + std::to_string(answer.value().status) + ")"};
}

std::pair<CheckReport, std::function<void()>> checkControl(RunContext& context, CheckOptions options) {
  CheckReport report;
  std::vector<std::function<void()>> cleanups;  // run last registered first
  auto step = [&](std::string_view line) {
    report.steps.emplace_back(line);
    if (options.log) options.log(line);
  };
  if (!options.localIPv4s) options.localIPv4s = localIPv4s;
  if (!options.gateway) options.gateway = defaultGateway;

  report.localIPv4s = options.localIPv4s();
  step("이 PC의 주소: " + joined(report.localIPv4s, ", "));

  auto [udp, udpError] = openUDP(options.localUDPPort);
  std::vector<MappedAddress> answers;
  if (udp < 0) {
    step("UDP 소켓을 열지 못했어요: " + udpError);
  } else {
    cleanups.push_back([fd = udp] { ::close(fd); });
    for (const std::string& server : options.stunServers) {
      auto seen = querySTUN(udp, server, std::chrono::seconds(3));
      if (seen.isError()) {
        step("STUN " + server + ": " + seen.error().text);
        continue;
      }
      step("STUN " + server + "가 본 바깥 주소: " + seen.value().address + ":" + std::to_string(seen.value().port));
      answers.push_back(seen.value());
    }
  }
  if (!answers.empty()) report.publicIPv4 = answers.front().address;
  report.mappingVariesByDestination =
      answers.size() == 2 && answers[0].address == answers[1].address && answers[0].port != answers[1].port;

  const std::string token = base::text::hexEncoded(platform::secureRandomBytes(16));
  auto serve = [token](std::shared_ptr<http::HTTPConnection> connection, http::HTTPServer::Request) {
    http::HTTPServer::Response response{.status = 200, .body = kProbeBody};
    response.headers["Content-Type"] = "text/plain; charset=utf-8";
    response.headers["X-Varnel-Probe"] = token;
    connection->respond(std::move(response));
  };
  std::shared_ptr<http::HTTPServer> server;
  std::string serverError;
  for (std::uint16_t wanted : {options.localTCPPort, std::uint16_t{0}}) {
    auto candidate = std::make_shared<http::HTTPServer>(
        http::HTTPServer::Options{.host = "0.0.0.0", .port = wanted, .timeouts = {.head = 5}}, serve);
    auto started = candidate->start();
    if (started.isOk()) {
      server = candidate;
      report.localTCPPort = started.value();
      break;
    }
    serverError = started.error().description();
  }
  if (!server) {
    step("시험 서버를 열지 못했어요: " + serverError);
  } else {
    cleanups.push_back([server] { server->stop(); });
  }

  report.gateway = options.gateway();
  if (report.gateway) step("공유기: " + *report.gateway);
  const bool direct = report.publicIPv4 && std::find(report.localIPv4s.begin(), report.localIPv4s.end(),
                                                      *report.publicIPv4) != report.localIPv4s.end();
  if (server && report.publicIPv4 && !direct && !context.cancelled()) {
    RouterOptions routerOptions{.gateway = report.gateway,
                                .internal = internalAddress(report.gateway),
                                .description = "Varnel 제어 PC 확인",
                                .natPmpPort = options.natPmpPort};
    if (options.upnpSearch) routerOptions.search = options.upnpSearch;
    Router router(std::move(routerOptions));
    auto [tcp, removeTCP] = router.open("TCP", options.tcpPort, report.localTCPPort, std::chrono::hours(1), step);
    report.tcp = tcp;
    if (removeTCP) cleanups.push_back(removeTCP);
    if (udp >= 0 && !context.cancelled()) {
      auto [udpMapping, removeUDP] =
          router.open("UDP", options.udpPort, localPortOf(udp), std::chrono::hours(1), step);
      report.udp = udpMapping;
      if (removeUDP) cleanups.push_back(removeUDP);
    }
    std::uint16_t port = report.tcp.ok ? report.tcp.externalPort : options.tcpPort;
    report.selfConnect.tried = true;
    auto probed = context.cancelled() ? base::Result<void, Failure>(Failure{"취소됐어요"})
                                      : probeSelf(*report.publicIPv4, port, token);
    if (probed.isError()) {
      report.selfConnect.error = probed.error().text;
      step("바깥 주소 " + *report.publicIPv4 + ":" + std::to_string(port) + "로 다시 들어오지 못했어요: " +
           probed.error().text);
    } else {
      report.selfConnect.ok = true;
      step("바깥 주소 " + *report.publicIPv4 + ":" + std::to_string(port) + "로 이 PC에 다시 들어왔어요");
    }
  }
  report.result = decideControl({.localIPv4s = report.localIPv4s,
                                 .publicIPv4 = report.publicIPv4,
                                 .mappingVariesByDestination = report.mappingVariesByDestination,
                                 .tcp = report.tcp,
                                 .udp = report.udp,
                                 .selfConnect = report.selfConnect});
  if (report.result.verdict == kVerdictNeedsConfirmation && report.publicIPv4 && server) {
    std::uint16_t port = report.tcp.ok ? report.tcp.externalPort : direct ? report.localTCPPort : options.tcpPort;
    report.probeURL = "http://" + *report.publicIPv4 + ":" + std::to_string(port) + "/varnel-probe";
  }
  auto close = [cleanups = std::move(cleanups)] {
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
  };
  return {std::move(report), close};
}

}  // namespace varnel::net
