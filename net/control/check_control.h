#pragma once
// check-control: can devices elsewhere on the internet reach this PC on TCP 8443 (the
// control server) and UDP 3478 (its STUN and relay port)? `checkControl` probes this PC and
// the network around it (local addresses, the public address STUN servers see, the default
// gateway, a router port mapping, a connection from this PC to itself through the public
// address), recording every step; `decideControl` turns what it saw into a verdict with
// Korean reasons and advice.
//
//   auto [report, close] = checkControl(context, defaultCheckOptions());
//   std::cout << checkReportJSON(report);   // {"verdict":"available",...}
//   close();                                // removes mappings, ends the probe server
//
// Thread safety: checkControl runs on its caller's thread; its probe server answers on the
// HTTP reactor until the close function runs. decideControl is pure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/wire_json.h"
#include "net/control/router.h"
#include "net/run_context.h"

namespace varnel::net {

struct CheckOptions {
  std::uint16_t tcpPort = 8443;       // outside TCP port asked of the router and used for the self-connect
  std::uint16_t udpPort = 3478;       // outside UDP port asked of the router
  std::uint16_t localTCPPort = 8443;  // preferred port of the local test server
  std::uint16_t localUDPPort = 3478;  // preferred port of the local UDP socket used for STUN
  std::vector<std::string> stunServers;
  LineLog log;
  // Where the probes look; the defaults look at this PC.
  std::function<std::vector<std::string>()> localIPv4s;
  std::function<std::optional<std::string>()> gateway;
  UpnpSearch upnpSearch;
  std::uint16_t natPmpPort = 5351;
};
CheckOptions defaultCheckOptions();

struct SelfConnect {
  bool tried = false;
  bool ok = false;
  std::string error;
};

struct Observation {
  std::vector<std::string> localIPv4s;
  std::optional<std::string> publicIPv4;
  bool mappingVariesByDestination = false;
  Mapping tcp;
  Mapping udp;
  SelfConnect selfConnect;
};

inline constexpr const char* kVerdictAvailable = "available";
inline constexpr const char* kVerdictUnavailable = "unavailable";
inline constexpr const char* kVerdictNeedsConfirmation = "needsConfirmation";

struct CheckResult {
  std::string verdict;
  std::vector<std::string> reasons;  // at least one
  std::vector<std::string> advice;   // empty: written as null
};
CheckResult decideControl(const Observation& seen);

struct CheckReport {
  CheckResult result;
  std::optional<std::string> publicIPv4;
  std::vector<std::string> localIPv4s;
  std::optional<std::string> gateway;
  bool mappingVariesByDestination = false;
  Mapping tcp;
  Mapping udp;
  SelfConnect selfConnect;
  std::string probeURL;
  std::uint16_t localTCPPort = 0;
  std::vector<std::string> steps;
};

// The report's JSON text, one line, with '<', '>' and '&' written as \u003c, \u003e, \u0026.
std::string checkReportJSON(const CheckReport& report);

// The probe of this run: a GET of /varnel-probe on address:port (4 s) succeeds when the
// answer carries the token in X-Varnel-Probe.
base::Result<void, Failure> probeSelf(const std::string& address, std::uint16_t port, const std::string& token);

// Runs every probe; never fails as a whole. The close function (call it once) removes the
// mappings, then ends the test server, then closes the UDP socket.
std::pair<CheckReport, std::function<void()>> checkControl(RunContext& context, CheckOptions options);

}  // namespace varnel::net
