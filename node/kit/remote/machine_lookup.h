#pragma once
// Machine lookup: the "machine" argument an agent wrote (a PC's name, host name or
// device-network id) as one machine of the device network, or the English refusal the tool
// returns to the agent. No request, no state: the network's record and this node's name
// are taken as they are given.
//
//   auto found = peerMachine(net, "책상 PC", "Desk", "Run the command here directly.");
//   if (auto* refused = std::get_if<PeerMachineFailure>(&found)) return error(refused->text);
//   const wire::WireNet::Machine& machine = std::get<wire::WireNet::Machine>(found);
//
// Order: this PC by its network id (exactly) or by this node's name (ignoring case);
// then a network that is not joined; then the first listed machine whose id equals the
// argument exactly or whose name or host name equals it ignoring case; an offline match is
// refused by its listed name. Only a listed machine comes back, so the id a caller puts
// into a window path is always one the network gave, never the agent's text.
//
// Thread safety: pure; safe from any thread.

#include <string>
#include <string_view>
#include <variant>

#include "node/wire/net/wire_net.h"

namespace varnel::kit {

struct PeerMachineFailure {
  std::string text;  // the whole text for the agent
  bool operator==(const PeerMachineFailure&) const = default;
};

inline constexpr std::string_view kNotConnected = "This PC is not connected to the user's other PCs.";

std::variant<wire::WireNet::Machine, PeerMachineFailure> peerMachine(const wire::WireNet& net,
                                                                    std::string_view nodeName,
                                                                    std::string_view machine,
                                                                    std::string_view hereHint);

}  // namespace varnel::kit
