// power_wake_probe: the power area's wake send, as a node makes it, for the network-namespace
// test (veth adapters have no device in sysfs, so the real node counts them virtual and
// never sends from them; here their sysfs facts come from a fixture).
//
//   power_wake_probe SYSFS_NET MAC,IP,PREFIX...   this namespace's adapters (facts from
//                                                 SYSFS_NET) as the node selects them, the
//                                                 plan for a machine with those LAN records,
//                                                 every datagram of it sent
//
// Prints one line per route: "<source> <broadcast>". Exit codes: 0 sent, 1 the send failed
// (its text on standard error), 3 no plan (no shared subnet), 2 bad usage.

#include <cstdio>
#include <string>
#include <vector>

#include "node/core/power/magic_packet.h"
#include "platform/power/network_adapters.h"
#include "platform/power/udp_broadcast.h"

int main(int argc, char** argv) {
  using namespace varnel;
  if (argc < 3) return 2;
  std::vector<wire::WireLAN> target;
  for (int i = 2; i < argc; ++i) {
    std::string record = argv[i];
    auto first = record.find(',');
    auto second = record.find(',', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) return 2;
    target.push_back({.mac = record.substr(0, first),
                      .ip = record.substr(first + 1, second - first - 1),
                      .prefix = std::stoll(record.substr(second + 1)),
                      .wired = true});
  }
  auto local = core::LANSelection::select(platform::readNetworkAdapters(argv[1]));
  auto plan = core::MagicPacket::plan(target, local);
  if (!plan) return 3;
  for (const auto& route : plan->routes) std::printf("%s %s\n", route.source.c_str(), route.broadcast.c_str());
  std::fflush(stdout);
  auto datagrams = core::MagicPacket::datagrams(*plan);
  if (auto failure = platform::UDPBroadcast::send(datagrams)) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    return 1;
  }
  return 0;
}
