#pragma once
// Router port mapping: asks the router in front of this PC (UPnP Internet Gateway Device
// through libminiupnpc, else NAT-PMP to the default gateway) to forward an outside port to
// a port of this PC, and finds the default gateway and this PC's address toward it.
//
//   Router router = findRouter("Varnel 제어 PC");
//   auto [mapping, remove] = router.open("TCP", 8443, 8443, std::chrono::hours(1), log);
//   if (mapping.ok) remove();   // deletes the forwarding again
//
//   RouterPorts ports(log);      // the same, one remover per protocol and port
//   ports.open("UDP", 3478, std::chrono::hours(1));
//   ports.close("UDP", 3478);
//
// Thread safety: a Router is used by one thread at a time; RouterPorts is thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/failure.h"

namespace varnel::net {

// The outcome of one forwarding request.
struct Mapping {
  std::string method;      // "upnp" or "natpmp"; empty when nothing worked
  bool ok = false;
  std::string externalIP;  // the router's outside address; empty when it did not tell
  std::uint16_t externalPort = 0;
  std::string error;       // the attempts' messages joined by "; "
  bool operator==(const Mapping&) const = default;
};

// One UPnP WAN connection service of a router.
class UpnpService {
 public:
  virtual ~UpnpService() = default;
  // `protocol` is "TCP" or "UDP"; the remote host is always any.
  virtual base::Result<void, Failure> addPortMapping(std::uint16_t externalPort, const std::string& protocol,
                                                     std::uint16_t internalPort, const std::string& client,
                                                     const std::string& description, std::uint32_t leaseSeconds) = 0;
  virtual base::Result<void, Failure> deletePortMapping(std::uint16_t externalPort, const std::string& protocol) = 0;
  virtual base::Result<std::string, Failure> externalIP() = 0;
};

using UpnpServices = std::vector<std::shared_ptr<UpnpService>>;
// Searches the local network for WAN connection services (WANIPConnection 2, then 1, then
// WANPPPConnection 1), waiting at most `timeout` in all.
using UpnpSearch = std::function<UpnpServices(std::chrono::milliseconds timeout)>;
UpnpServices searchUpnp(std::chrono::milliseconds timeout);

// The default IPv4 gateway of a /proc/net/route text; the lowest metric wins.
std::optional<std::string> parseDefaultGateway(std::string_view routeTable);
std::optional<std::string> defaultGateway();
// This PC's address toward `gateway` (the source address a datagram to it would carry);
// empty without a gateway or when it cannot be learnt. Nothing is sent.
std::string internalAddress(const std::optional<std::string>& gateway);

using LineLog = std::function<void(std::string_view)>;
using Remover = std::function<void()>;

struct RouterOptions {
  std::optional<std::string> gateway;
  std::string internal;     // this PC's address toward the gateway
  std::string description;  // shown in the router's forwarding table
  UpnpSearch search = searchUpnp;
  std::chrono::milliseconds searchTimeout{3000};
  std::uint16_t natPmpPort = 5351;
  std::chrono::milliseconds natPmpTimeout{2000};
};

class Router {
 public:
  explicit Router(RouterOptions options);
  const std::optional<std::string>& gateway() const { return options_.gateway; }
  const std::string& internal() const { return options_.internal; }

  // Forwards outside port `external` of `protocol` ("TCP" or "UDP") to `internal` of this
  // PC for `lease`: UPnP on every service found, then NAT-PMP to the gateway. On success
  // the mapping and the remover of that forwarding; else the mapping's error and no remover.
  // The UPnP search is made once, and again only after a call in which services were found
  // and all failed.
  std::pair<Mapping, Remover> open(const std::string& protocol, std::uint16_t external, std::uint16_t internal,
                                   std::chrono::milliseconds lease, const LineLog& log);

 private:
  RouterOptions options_;
  UpnpServices upnp_;
  bool searched_ = false;
};

// A router for this PC: the default gateway and the address toward it.
Router findRouter(const std::string& description);

// How an exposure forwards ports: `open` forwards the same outside and inside port;
// `close` removes what `open` made for that protocol and port.
class PortOpener {
 public:
  virtual ~PortOpener() = default;
  virtual Mapping open(const std::string& protocol, std::uint16_t port, std::chrono::milliseconds lease) = 0;
  virtual void close(const std::string& protocol, std::uint16_t port) = 0;
};

// The PortOpener on the real router, found on first use.
class RouterPorts : public PortOpener {
 public:
  // `makeRouter` is findRouter("Varnel 제어 PC") unless given.
  explicit RouterPorts(LineLog log, std::function<Router()> makeRouter = {});
  Mapping open(const std::string& protocol, std::uint16_t port, std::chrono::milliseconds lease) override;
  void close(const std::string& protocol, std::uint16_t port) override;

 private:
  std::mutex mutex_;
  LineLog log_;
  std::function<Router()> makeRouter_;
  std::optional<Router> router_;             // guarded by mutex_
  std::map<std::string, Remover> closers_;   // guarded by mutex_: "TCP8443" → remover
};

}  // namespace varnel::net
