#include "node/kit/remote/machine_lookup.h"

#include "base/text/case_mapping.h"

namespace varnel::kit {

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return base::text::caseFolded(a) == base::text::caseFolded(b);
}

}  // namespace

std::variant<wire::WireNet::Machine, PeerMachineFailure> peerMachine(const wire::WireNet& net,
                                                                    std::string_view nodeName,
                                                                    std::string_view machine,
                                                                    std::string_view hereHint) {
  if ((net.id && *net.id == machine) || sameIgnoringCase(machine, nodeName))
    return PeerMachineFailure{"\"" + std::string(nodeName) + "\" is this PC. " + std::string(hereHint)};
  if (net.phase != wire::WireNet::Phase::Joined) return PeerMachineFailure{std::string(kNotConnected)};
  for (const wire::WireNet::Machine& entry : net.machines) {
    const bool matches = entry.id == machine || sameIgnoringCase(entry.name, machine) ||
                         (entry.hostname && sameIgnoringCase(*entry.hostname, machine));
    if (!matches) continue;
    if (!entry.online) return PeerMachineFailure{entry.name + " is offline."};
    return entry;
  }
  return PeerMachineFailure{"No PC named \"" + std::string(machine) +
                            "\". Call varnel_list_machines to see the PCs."};
}

}  // namespace varnel::kit
