/*
 * Makes two ports of this device reachable from the internet and keeps them so. It learns the
 * public address by STUN, rejects one that outsiders cannot reach, and asks the router for a TCP
 * and a UDP forwarding unless the address sits on this device. Forwardings that got the wanted
 * port are listed in opened_; a thread renews their leases until close stops it and removes them.
 * That list is filled before the thread starts and not changed afterwards, so it is read without a
 * lock.
 */
#include "net/control/exposure.h"

#include <arpa/inet.h>

#include <ctime>

#include "net/addresses.h"
#include "net/control/stun.h"
#include "net/control/nat_pmp.h"
#include "http/client/http_client.h"

namespace varnel::net {

namespace {

// Gives the address in host byte order, so that shifting right leaves the network prefix. The view
// is copied because inet_pton needs a terminated string.
std::optional<std::uint32_t> ipv4Value(std::string_view text) {
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

void datedLine(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  // The whole line is built first and written in one call, so lines logged from the renewal thread
  // and from others do not mix.
  std::string text = stamp + std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

std::vector<std::string> defaultSTUNServers() {
  return {"stun.l.google.com:19302", "stun.cloudflare.com:3478"};
}

// Text that is not an IPv4 address gives false, so false alone does not prove a public address;
// publicAddressProblem checks the parse first.
bool isSharedAddress(std::string_view address) {
  auto value = ipv4Value(address);
  if (!value) return false;
  auto in = [&](std::uint32_t prefix, int bits) { return (*value >> (32 - bits)) == (prefix >> (32 - bits)); };
  return isPrivateIPv4(address) || isSharedIPv4(address) || in(0x7F000000, 8) || in(0xA9FE0000, 16);
}

// Returns the reason the address is unusable, or empty text when it is usable.
std::string publicAddressProblem(const std::optional<std::string>& address) {
  if (!address || !ipv4Value(*address)) return "공인 IPv4를 알아내지 못했어요";
  // Tested before the wider isSharedAddress, which includes this range; the other order would lose
  // the message that names the carrier's shared address.
  if (isSharedIPv4(*address)) {
    return "통신사가 여러 가입자와 나눠 쓰는 주소(CGNAT, " + *address + ")예요. 밖에서 이 기기로 들어올 수 없어요";
  }
  if (isSharedAddress(*address)) return "STUN이 공인 주소가 아닌 " + *address + "을 알려 줬어요";
  return {};
}

// Both forwardings must keep their own port number outside: a wish for 8443 answered with 50001
// counts as not exposed. An unreported outside address is accepted, but one in a shared range is
// not. A direct address needs no forwardings.
bool exposedPorts(bool direct, std::uint16_t tcpPort, std::uint16_t udpPort, const Mapping& tcp, const Mapping& udp) {
  if (direct) return true;
  auto good = [](const Mapping& mapping, std::uint16_t port) {
    return mapping.ok && mapping.externalPort == port &&
           (mapping.externalIP.empty() || !isSharedAddress(mapping.externalIP));
  };
  return good(tcp, tcpPort) && good(udp, udpPort);
}

bool reachHealth(const std::string& url) {
  auto hostPort = urlHostPort(url);
  if (!hostPort || url.rfind("http://", 0) != 0) return false;
  // Skips the 7 characters of the scheme. The target starts at the next slash, so host:8080/health
  // asks for /health, and a URL without a path asks for /.
  std::string_view rest = std::string_view(url).substr(7);
  auto slash = rest.find('/');
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto answer = http::HTTPClient::send(hostPort->first, hostPort->second, "GET", target, {}, "", 4.0);
  return answer.isOk() && answer.value().status == 200;
}

// Returns a Failure when the public address is unknown or unusable. A refused forwarding is not a
// Failure: the object still comes back, with mapped_ false.
base::Result<std::unique_ptr<Exposure>, Failure> Exposure::expose(PublicSettings settings, std::uint16_t tcpPort,
                                                                  std::uint16_t udpPort) {
  // The log is settled first because the default RouterPorts below is built with it.
  if (!settings.log) settings.log = datedLine;
  if (settings.stunServers.empty()) settings.stunServers = defaultSTUNServers();
  if (settings.stunTimeout.count() <= 0) settings.stunTimeout = std::chrono::seconds(3);
  if (!settings.ports) settings.ports = std::make_shared<RouterPorts>(settings.log);
  if (!settings.localIPv4s) settings.localIPv4s = localIPv4s;
  if (!settings.reach) settings.reach = reachHealth;
  if (settings.lease.count() <= 0) settings.lease = std::chrono::hours(1);
  if (settings.renew.count() <= 0) settings.renew = std::chrono::minutes(30);

  auto seen = net::publicIPv4(settings.stunServers, settings.stunTimeout);
  if (seen.isError()) return Failure{"공인 주소를 알아내지 못했어요 (" + seen.error().text + ")"};
  if (std::string problem = publicAddressProblem(seen.value().address); !problem.empty()) return Failure{problem};
  // The settings have been moved into the object, so the code below reads them through the
  // reference.
  std::unique_ptr<Exposure> exposure(new Exposure(std::move(settings)));
  const PublicSettings& in = exposure->settings_;
  exposure->publicIPv4_ = seen.value().address;
  in.log("공인 주소: " + exposure->publicIPv4_);
  auto locals = in.localIPv4s();
  exposure->direct_ = std::find(locals.begin(), locals.end(), exposure->publicIPv4_) != locals.end();
  if (exposure->direct_) {
    in.log("공인 주소가 이 기기에 바로 붙어 있어 공유기 포트를 열지 않아요");
  } else {
    exposure->tcp_ = exposure->openPort("TCP", tcpPort);
    exposure->udp_ = exposure->openPort("UDP", udpPort);
  }
  exposure->mapped_ = exposedPorts(exposure->direct_, tcpPort, udpPort, exposure->tcp_, exposure->udp_);
  // With nothing opened there is no lease to renew and no thread. The raw pointer stays valid
  // because returning the unique_ptr does not move the object, and close joins the thread before
  // the object goes away.
  if (!exposure->opened_.empty()) exposure->renewal_ = std::thread([raw = exposure.get()] { raw->keep(); });
  return exposure;
}

Exposure::~Exposure() { close(); }

// Records the port for renewal and removal if the router granted the same number outside. Another
// number is given back at once, yet the returned mapping still has ok set; exposedPorts is what
// turns it down.
Mapping Exposure::openPort(const std::string& protocol, std::uint16_t port) {
  Mapping mapping = settings_.ports->open(protocol, port, settings_.lease);
  if (mapping.ok && mapping.externalPort == port) {
    opened_.push_back({protocol, port});
  } else if (mapping.ok) {
    settings_.log("공유기가 " + protocol + " 바깥 포트를 " + std::to_string(mapping.externalPort) + "로 잡았어요. " +
                  std::to_string(port) + "이어야 해서 지워요");
    settings_.ports->close(protocol, port);
  }
  return mapping;
}

void Exposure::keep() {
  // A failed renewal is tried again sooner than the next regular tick (5 s doubling, never
  // past the period or half the lease), so one miss does not let a forwarding lapse.
  int failures = 0;
  // The wait ends early with true once close cancels, which ends the loop.
  while (!stop_.waitFor(renewalDelay(settings_.renew, settings_.lease, failures))) {
    bool allRenewed = true;
    for (const OpenedPort& port : opened_) {
      // Checked before each port too, so that close need not wait for the rest of the round.
      if (stop_.cancelled()) return;
      Mapping renewed = settings_.ports->open(port.protocol, port.port, settings_.lease);
      if (!renewed.ok || renewed.externalPort != port.port) {
        allRenewed = false;
        settings_.log("공유기 " + port.protocol + " " + std::to_string(port.port) + " 임대를 늘리지 못했어요: " +
                      renewed.error);
      }
    }
    // Counts failed rounds, not failed ports: one miss out of two gives 1, another such round 2,
    // and a round without a miss resets to 0. A port that failed stays in the list and is tried
    // again.
    failures = allRenewed ? 0 : std::min(failures + 1, 64);
  }
}

// A false result means this device could not come back in through its own public URL; outsiders
// may still get through. The URL must not end in a slash, since the path is appended as is.
bool Exposure::loopback(const std::string& serverURL) const {
  if (settings_.reach(serverURL + "/health")) return true;
  settings_.log("이 기기에서 " + serverURL +
                "로 되돌아 들어오지 못했어요 (공유기가 안쪽 되돌아가기를 지원하지 않을 수 있어요)");
  return false;
}

// May be called by hand and again by the destructor; call_once runs the work one time. The thread
// is stopped and joined before the ports are removed, or a renewal under way could open one again.
// The renewal thread must not call this, as it would wait for itself.
void Exposure::close() {
  std::call_once(closed_, [this] {
    stop_.cancel();
    if (renewal_.joinable()) renewal_.join();
    for (const OpenedPort& port : opened_) settings_.ports->close(port.protocol, port.port);
    if (!opened_.empty()) settings_.log("공유기에 연 포트를 지웠어요");
  });
}

}  // namespace varnel::net
