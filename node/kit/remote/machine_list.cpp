#include "node/kit/remote/machine_list.h"

#include "node/kit/remote/remote_results.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

using base::WireJSON;

namespace {

WireJSON folderList(const std::vector<std::string>& folders) {
  WireJSON out = WireJSON::array();
  for (const std::string& folder : folders) out.push(WireJSON::string(folder));
  return out;
}

WireJSON thisEntry(const ThisPC& here, const wire::WireNet& net) {
  WireJSON entry = WireJSON::object();
  entry.set("name", WireJSON::string(here.name));
  entry.set("id", WireJSON::string(net.id.value_or("this")));
  entry.set("os", WireJSON::string(here.os));
  entry.set("online", WireJSON::boolean(true));
  entry.set("thisPC", WireJSON::boolean(true));
  entry.set("files", WireJSON::boolean(true));
  entry.set("home", WireJSON::string(here.home));
  entry.set("folders", folderList(here.folders));
  return entry;
}

}  // namespace

WireJSON machineEntry(const wire::WireNet::Machine& machine, const PeerProbe* probe) {
  WireJSON entry = WireJSON::object();
  entry.set("name", WireJSON::string(machine.name));
  entry.set("id", WireJSON::string(machine.id));
  entry.set("os", WireJSON::string(machine.os));
  entry.set("online", WireJSON::boolean(machine.online));
  entry.set("thisPC", WireJSON::boolean(false));
  if (!probe) {
    entry.set("acceptsSessions", WireJSON::boolean(false));
    return entry;
  }
  const auto& hello = probe->hello;
  const auto& settings = probe->settings;
  if (hello) {
    entry.set("name", WireJSON::string(hello->name));
    if (!hello->os.empty()) entry.set("os", WireJSON::string(hello->os));
    entry.set("home", WireJSON::string(hello->home));
  }
  if (probe->state) {
    std::vector<std::string> folders;
    for (const auto& workspace : probe->state->workspaces) folders.push_back(workspace.folderPath);
    entry.set("folders", folderList(folders));
  }
  const auto supports = [&](std::string_view feature) { return hello && hello->supports(feature); };
  const bool sessionsAllowed = !settings || settings->allowRemoteSessions != std::optional<bool>(false);
  const bool shellsAllowed = !settings || settings->allowShells;
  entry.set("acceptsSessions",
            WireJSON::boolean(supports(wire::WireFeature::remoteSessions) && sessionsAllowed));
  entry.set("files", WireJSON::boolean(supports(wire::WireFeature::remoteFiles)));
  entry.set("commands", WireJSON::boolean(supports(wire::WireFeature::remoteRun) && shellsAllowed));
  entry.set("copyFiles", WireJSON::boolean(supports(wire::WireFeature::remoteCopy) && shellsAllowed));
  if (probe->failure)
    entry.set("problem", WireJSON::string(*probe->failure));
  else if (!supports(wire::WireFeature::remoteSessions))
    entry.set("problem", WireJSON::string(std::string(kOlderNode)));
  else if (!sessionsAllowed)
    entry.set("problem", WireJSON::string(std::string(kNoSessionsAllowed)));
  return entry;
}

std::string machineListText(const ThisPC& here, const wire::WireNet& net,
                            const std::map<std::string, PeerProbe>& probes) {
  WireJSON machines = WireJSON::array();
  machines.push(thisEntry(here, net));
  WireJSON out = WireJSON::object();
  if (net.phase != wire::WireNet::Phase::Joined) {
    out.set("machines", std::move(machines));
    out.set("note", WireJSON::string(std::string(kNetworkOff)));
    return resultJson(out);
  }
  for (const wire::WireNet::Machine& machine : net.machines) {
    const auto probed = machine.online ? probes.find(machine.id) : probes.end();
    machines.push(machineEntry(machine, probed == probes.end() ? nullptr : &probed->second));
  }
  out.set("machines", std::move(machines));
  return resultJson(out);
}

}  // namespace varnel::kit
