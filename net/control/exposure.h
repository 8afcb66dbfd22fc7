#pragma once
// The public exposure of `control serve --url public`: learns this PC's public IPv4 by
// STUN, asks the router to forward the server's TCP and UDP ports under the same outside
// numbers, renews those forwardings while it lives and removes them at the end.
//
//   auto exposure = Exposure::expose(PublicSettings{.log = log}, 8443, 3478);
//   exposure.value()->url(8443);          // "http://11.22.33.7:8443"
//   exposure.value()->close();            // stops renewing, removes the forwardings
//
// Thread safety: close() may be called from any thread, more than once; the renewal runs
// on a thread of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "net/control/router.h"
#include "net/failure.h"
#include "net/run_context.h"

namespace varnel::net {

// The public STUN servers asked when no others are given.
std::vector<std::string> defaultSTUNServers();

// A private address (RFC 1918), a shared one (100.64/10), loopback or link-local.
bool isSharedAddress(std::string_view address);
// Why `address` cannot serve as the public address; empty when it can.
std::string publicAddressProblem(const std::optional<std::string>& address);
// Whether devices elsewhere can reach both ports: always when direct; else each mapping
// must be OK on its own port with an outside address that is not shared (or unknown).
bool exposedPorts(bool direct, std::uint16_t tcpPort, std::uint16_t udpPort, const Mapping& tcp, const Mapping& udp);
// True when a GET of `url` answers 200 within 4 s (plain http only).
bool reachHealth(const std::string& url);

struct PublicSettings {
  std::vector<std::string> stunServers;              // empty: defaultSTUNServers()
  std::chrono::milliseconds stunTimeout{0};          // 0: 3 s a server
  std::shared_ptr<PortOpener> ports;                 // empty: RouterPorts logging through `log`
  std::function<std::vector<std::string>()> localIPv4s;  // empty: localIPv4s()
  std::function<bool(const std::string& url)> reach;     // empty: reachHealth
  std::chrono::milliseconds lease{0};                // 0: 1 hour
  std::chrono::milliseconds renew{0};                // 0: 30 minutes
  LineLog log;                                       // empty: dated lines on standard error
};

class Exposure {
 public:
  static base::Result<std::unique_ptr<Exposure>, Failure> expose(PublicSettings settings, std::uint16_t tcpPort,
                                                                 std::uint16_t udpPort);
  ~Exposure();
  Exposure(const Exposure&) = delete;
  Exposure& operator=(const Exposure&) = delete;

  const std::string& publicIPv4() const { return publicIPv4_; }
  bool direct() const { return direct_; }
  const Mapping& tcp() const { return tcp_; }
  const Mapping& udp() const { return udp_; }
  bool mapped() const { return mapped_; }
  std::string url(std::uint16_t port) const { return "http://" + publicIPv4_ + ":" + std::to_string(port); }
  // Whether this PC reaches its own server through `serverURL` (its /health).
  bool loopback(const std::string& serverURL) const;
  // Ends the renewal, then removes the forwardings (TCP before UDP); once.
  void close();

 private:
  explicit Exposure(PublicSettings settings) : settings_(std::move(settings)) {}
  Mapping openPort(const std::string& protocol, std::uint16_t port);
  void keep();

  struct OpenedPort {
    std::string protocol;
    std::uint16_t port = 0;
  };
  PublicSettings settings_;
  std::string publicIPv4_;
  bool direct_ = false;
  Mapping tcp_;
  Mapping udp_;
  bool mapped_ = false;
  std::vector<OpenedPort> opened_;
  RunContext stop_;
  std::thread renewal_;
  std::once_flag closed_;
};

}  // namespace varnel::net
