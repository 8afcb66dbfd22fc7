#include "net/mesh/nebula_config.h"

namespace varnel::net {

std::string yamlQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A line break inside a value would end the scalar early; no setting of ours has one.
    if (c == '\n' || c == '\r') continue;
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

namespace {

std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += yamlQuote(items[i]);
  }
  return out + "]";
}

const char* yamlBool(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string nebulaConfigYAML(const NebulaConfig& config) {
  std::string y = "# varnel-net이 만든다. 고치지 않는다.\n";
  y += "pki:\n";
  y += "  ca: " + yamlQuote(config.caPath) + "\n";
  y += "  cert: " + yamlQuote(config.certPath) + "\n";
  y += "  key: " + yamlQuote(config.keyPath) + "\n";
  y += "  blocklist: " + quotedList(config.blocklist) + "\n";
  // Tunnels of a device put on the blocklist end at the next check, not only new ones.
  y += "  disconnect_invalid: true\n";
  y += "static_host_map:\n";
  if (config.staticHosts.empty()) y.pop_back(), y += " {}\n";
  for (const auto& [address, hosts] : config.staticHosts) {
    y += "  " + yamlQuote(address) + ": " + quotedList(hosts) + "\n";
  }
  y += "lighthouse:\n";
  y += std::string("  am_lighthouse: ") + yamlBool(config.amLighthouse) + "\n";
  // How often a device tells the lighthouse where it is: after its NAT forgets its mapping
  // (an uplink that went down), this is what lets the relay reach it again.
  y += "  interval: 3\n";
  y += "  hosts: " + quotedList(config.amLighthouse ? std::vector<std::string>{} : config.lighthouses) + "\n";
  y += "listen:\n";
  y += "  host: " + yamlQuote(config.listenHost) + "\n";
  y += "  port: " + std::to_string(config.listenPort) + "\n";
  y += "punchy:\n  punch: true\n  respond: true\n";
  // A tunnel whose far end stopped answering (its NAT mapping gone with an uplink) is
  // tested after 1 s of silence and dropped 3 s after that, so the next packet handshakes anew
  // (nebula's 5 s and 10 s kept a PC unreachable for over 20 s after its uplink came back).
  y += "timers:\n  connection_alive_interval: 1\n  pending_deletion_interval: 3\n";
  y += "relay:\n";
  y += std::string("  am_relay: ") + yamlBool(config.amRelay) + "\n";
  y += "  use_relays: true\n";
  y += "  relays: " + quotedList(config.amRelay ? std::vector<std::string>{} : config.relays) + "\n";
  y += "tun:\n";
  y += std::string("  disabled: ") + yamlBool(config.tunDisabled) + "\n";
  if (!config.tunDevice.empty()) y += "  dev: " + yamlQuote(config.tunDevice) + "\n";
  y += "  mtu: 1300\n";
  y += "logging:\n  level: " + yamlQuote(config.logLevel) + "\n  format: 'text'\n";
  y += "firewall:\n";
  y += "  outbound:\n    - port: any\n      proto: any\n      host: any\n";
  if (config.inboundGroup.empty()) {
    y += "  inbound: []\n";
  } else {
    y += "  inbound:\n    - port: any\n      proto: any\n      group: " +
         yamlQuote(config.inboundGroup) + "\n";
  }
  return y;
}

}  // namespace varnel::net
