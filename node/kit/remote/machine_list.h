#pragma once
// The answer of varnel_list_machines: this PC first, then every machine of the device
// network in the network's order, each with what its node's probe told (its hello, state and
// settings): whether it accepts sessions, takes files, runs commands, copies files, and why
// not. Built from values only; the probing is the desk's.
//
//   std::string text = machineListText(here, net, probes);   // sorted keys, one line
//
// Thread safety: pure; safe from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/wire_json.h"
#include "node/kit/net/peer_probe.h"
#include "node/wire/net/wire_net.h"

namespace varnel::kit {

// This PC as the list shows it.
struct ThisPC {
  std::string name;
  std::string os;
  std::string home;
  std::vector<std::string> folders;  // the workspaces' folders, in list order
};

inline constexpr std::string_view kNetworkOff =
    "This PC is not connected to the user's other PCs (Varnel device network is off).";
inline constexpr std::string_view kOlderNode = "older Varnel Code: cannot open sessions there";
inline constexpr std::string_view kNoSessionsAllowed = "that PC does not allow sessions from other PCs";

// The entry of another machine: `probe` is null for a machine that was not probed
// (offline).
base::WireJSON machineEntry(const wire::WireNet::Machine& machine, const PeerProbe* probe);

// {"machines": [...]}, with "note" when the network is not joined (then this PC alone).
// `probes` holds the result of every online machine by its id.
std::string machineListText(const ThisPC& here, const wire::WireNet& net,
                            const std::map<std::string, PeerProbe>& probes);

}  // namespace varnel::kit
