#include "net/control/router.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "net/control/nat_pmp.h"

namespace varnel::net {

namespace {

constexpr const char* kWanServiceTypes[] = {"urn:schemas-upnp-org:service:WANIPConnection:2",
                                            "urn:schemas-upnp-org:service:WANIPConnection:1",
                                            "urn:schemas-upnp-org:service:WANPPPConnection:1", nullptr};

std::string upnpFailure(int code) {
  const char* text = ::strupnperror(code);
  return text != nullptr ? std::string(text) : "오류 " + std::to_string(code);
}

// One WAN connection service as libminiupnpc found it: its control URL and service type.
class MiniUpnpService : public UpnpService {
 public:
  MiniUpnpService(std::string controlURL, std::string serviceType)
      : controlURL_(std::move(controlURL)), serviceType_(std::move(serviceType)) {}

  base::Result<void, Failure> addPortMapping(std::uint16_t externalPort, const std::string& protocol,
                                             std::uint16_t internalPort, const std::string& client,
                                             const std::string& description, std::uint32_t leaseSeconds) override {
    std::string external = std::to_string(externalPort);
    std::string internal = std::to_string(internalPort);
    std::string lease = std::to_string(leaseSeconds);
    int code = ::UPNP_AddPortMapping(controlURL_.c_str(), serviceType_.c_str(), external.c_str(), internal.c_str(),
                                     client.c_str(), description.c_str(), protocol.c_str(), nullptr, lease.c_str());
    if (code != UPNPCOMMAND_SUCCESS) return Failure{upnpFailure(code)};
    return {};
  }

  base::Result<void, Failure> deletePortMapping(std::uint16_t externalPort, const std::string& protocol) override {
    std::string external = std::to_string(externalPort);
    int code = ::UPNP_DeletePortMapping(controlURL_.c_str(), serviceType_.c_str(), external.c_str(),
                                        protocol.c_str(), nullptr);
    if (code != UPNPCOMMAND_SUCCESS) return Failure{upnpFailure(code)};
    return {};
  }

  base::Result<std::string, Failure> externalIP() override {
    char address[64] = {};
    int code = ::UPNP_GetExternalIPAddress(controlURL_.c_str(), serviceType_.c_str(), address);
    if (code != UPNPCOMMAND_SUCCESS) return Failure{upnpFailure(code)};
    in_addr parsed{};
    if (::inet_pton(AF_INET, address, &parsed) != 1) return Failure{"바깥 주소가 아니에요"};
    return std::string(address);
  }

 private:
  std::string controlURL_;
  std::string serviceType_;
};

int serviceRank(const char* st) {
  for (int i = 0; kWanServiceTypes[i] != nullptr; ++i) {
    if (st != nullptr && std::string_view(st) == kWanServiceTypes[i]) return i;
  }
  return 99;
}

std::uint32_t hexWord(std::string_view text) {
  std::uint32_t value = 0;
  for (char c : text) {
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
  }
  return value;
}

MappingProtocol natPmpProtocol(const std::string& protocol) {
  return protocol == "UDP" ? MappingProtocol::UDP : MappingProtocol::TCP;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

UpnpServices searchUpnp(std::chrono::milliseconds timeout) {
  // Each kind is asked in turn and waits a third of the time-out.
  int perKind = static_cast<int>(std::max<long long>(100, timeout.count() / 3));
  int error = 0;
  UPNPDev* devices = ::upnpDiscoverDevices(kWanServiceTypes, perKind, nullptr, nullptr, 0, 0, 2, &error, 1);
  std::vector<std::pair<int, std::string>> found;  // rank, description URL
  for (UPNPDev* device = devices; device != nullptr; device = device->pNext) {
    if (device->descURL == nullptr) continue;
    found.emplace_back(serviceRank(device->st), device->descURL);
  }
  ::freeUPNPDevlist(devices);
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  UpnpServices services;
  std::vector<std::string> seen;
  for (const auto& [rank, url] : found) {
    if (std::find(seen.begin(), seen.end(), url) != seen.end()) continue;
    seen.push_back(url);
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {};
    if (::UPNP_GetIGDFromUrl(url.c_str(), &urls, &data, lan, sizeof lan) == 1 && urls.controlURL != nullptr &&
        data.first.servicetype[0] != '\0') {
      services.push_back(std::make_shared<MiniUpnpService>(urls.controlURL, data.first.servicetype));
    }
    ::FreeUPNPUrls(&urls);
  }
  return services;
}

std::optional<std::string> parseDefaultGateway(std::string_view routeTable) {
  std::istringstream lines{std::string(routeTable)};
  std::string line;
  std::getline(lines, line);  // the header
  std::optional<std::string> best;
  long bestMetric = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refs, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) continue;
    constexpr std::uint32_t kUp = 0x1, kGateway = 0x2;
    if (hexWord(destination) != 0 || hexWord(mask) != 0 || (hexWord(flags) & (kUp | kGateway)) != (kUp | kGateway)) {
      continue;
    }
    // The kernel prints the address word as it sits in memory, in network byte order.
    in_addr address{};
    address.s_addr = hexWord(gateway);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    long value = std::strtol(metric.c_str(), nullptr, 10);
    if (!best || value < bestMetric) {
      best = text;
      bestMetric = value;
    }
  }
  return best;
}

std::optional<std::string> defaultGateway() {
  // The calling thread's own table: a thread may have entered another network namespace.
  std::ifstream in("/proc/thread-self/net/route");
  if (!in) in.open("/proc/net/route");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseDefaultGateway(text);
}

std::string internalAddress(const std::optional<std::string>& gateway) {
  if (!gateway) return {};
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  if (::inet_pton(AF_INET, gateway->c_str(), &target.sin_addr) != 1) return {};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
      out = text;
    }
  }
  ::close(fd);
  return out;
}

Router::Router(RouterOptions options) : options_(std::move(options)) {}

std::pair<Mapping, Remover> Router::open(const std::string& protocol, std::uint16_t external, std::uint16_t internal,
                                         std::chrono::milliseconds lease, const LineLog& log) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  if (!searched_) {
    upnp_ = options_.search ? options_.search(options_.searchTimeout) : UpnpServices{};
    searched_ = true;
  }
  std::vector<std::string> messages;
  if (upnp_.empty()) messages.push_back("UPnP: 응답하는 공유기가 없어요");
  const std::uint32_t seconds = leaseSeconds(lease);
  for (const auto& service : upnp_) {
    auto added = service->addPortMapping(external, protocol, internal, options_.internal, options_.description, seconds);
    if (added.isError()) {
      messages.push_back("UPnP: " + added.error().text);
      continue;
    }
    auto outside = service->externalIP();
    std::string outsideIP = outside.isOk() ? outside.value() : std::string();
    say("UPnP로 " + protocol + " " + std::to_string(external) + " → " + std::to_string(internal) +
        " 포트를 열었어요 (공유기 바깥 주소 " + (outsideIP.empty() ? std::string("invalid IP") : outsideIP) + ")");
    Remover remove = [service, external, protocol] { (void)service->deletePortMapping(external, protocol); };
    return {Mapping{.method = "upnp", .ok = true, .externalIP = outsideIP, .externalPort = external}, remove};
  }
  if (options_.gateway) {
    NatPmpClient client(*options_.gateway, options_.natPmpPort, options_.natPmpTimeout);
    auto mapped = client.map(natPmpProtocol(protocol), internal, external, seconds);
    if (mapped.isOk()) {
      auto outside = client.externalAddress();
      std::string outsideIP = outside.isOk() ? outside.value() : std::string();
      std::uint16_t granted = mapped.value().externalPort;
      say("NAT-PMP로 " + lowered(protocol) + " " + std::to_string(granted) + " → " + std::to_string(internal) +
          " 포트를 열었어요 (공유기 바깥 주소 " + (outsideIP.empty() ? std::string("invalid IP") : outsideIP) + ")");
      Remover remove = [gateway = *options_.gateway, port = options_.natPmpPort, timeout = options_.natPmpTimeout,
                        protocol, internal] {
        (void)NatPmpClient(gateway, port, timeout).map(natPmpProtocol(protocol), internal, 0, 0);
      };
      return {Mapping{.method = "natpmp", .ok = true, .externalIP = outsideIP, .externalPort = granted}, remove};
    }
    messages.push_back("NAT-PMP: " + mapped.error().text);
  }
  // Services that were found and all failed are searched again next time; an empty search is not.
  if (!upnp_.empty()) {
    upnp_.clear();
    searched_ = false;
  }
  std::string joined;
  for (const std::string& message : messages) joined += (joined.empty() ? "" : "; ") + message;
  say(protocol + " " + std::to_string(external) + " 포트를 자동으로 열지 못했어요: " + joined);
  return {Mapping{.error = joined}, Remover{}};
}

Router findRouter(const std::string& description) {
  auto gateway = defaultGateway();
  return Router({.gateway = gateway, .internal = internalAddress(gateway), .description = description});
}

RouterPorts::RouterPorts(LineLog log, std::function<Router()> makeRouter)
    : log_(std::move(log)), makeRouter_(std::move(makeRouter)) {
  if (!makeRouter_) makeRouter_ = [] { return findRouter("Varnel 제어 PC"); };
}

Mapping RouterPorts::open(const std::string& protocol, std::uint16_t port, std::chrono::milliseconds lease) {
  std::lock_guard lock(mutex_);
  if (!router_) router_.emplace(makeRouter_());
  auto [mapping, remover] = router_->open(protocol, port, port, lease, log_);
  if (remover) closers_[protocol + std::to_string(port)] = std::move(remover);
  return mapping;
}

void RouterPorts::close(const std::string& protocol, std::uint16_t port) {
  Remover remover;
  {
    std::lock_guard lock(mutex_);
    auto found = closers_.find(protocol + std::to_string(port));
    if (found == closers_.end()) return;
    remover = std::move(found->second);
    closers_.erase(found);
  }
  if (remover) remover();
}

}  // namespace varnel::net
