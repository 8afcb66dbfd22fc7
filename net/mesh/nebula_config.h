#pragma once
// NebulaConfig: the settings varnel-net gives a nebula process, and the YAML file we write
// for it. Nebula reads only this file; we never edit one by hand, and every text value is
// written single-quoted (yamlQuote), so no outside value can add a setting.
//
//   std::string yaml = nebulaConfigYAML({.caPath = "/d/ca.crt", ..., .amLighthouse = true});
//
// Thread safety: plain values and pure functions.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::net {

struct NebulaConfig {
  std::string caPath;
  std::string certPath;
  std::string keyPath;
  // Certificate fingerprints nebula refuses to talk to (suspended and deleted devices).
  std::vector<std::string> blocklist;

  bool amLighthouse = false;
  std::vector<std::string> lighthouses;  // mesh IPv4s of the lighthouses
  // Mesh IPv4 → its "host:port" underlay addresses (how to reach the lighthouse).
  std::map<std::string, std::vector<std::string>> staticHosts;
  std::string listenHost = "0.0.0.0";
  std::uint16_t listenPort = 0;  // 0: any free port

  bool amRelay = false;
  std::vector<std::string> relays;  // mesh IPv4s of relays that may carry our traffic

  bool tunDisabled = false;
  std::string tunDevice;  // empty: nebula's default

  // Inbound traffic is accepted only from devices in this group (the user's own); empty
  // accepts nothing (the lighthouse and relay, which only forward).
  std::string inboundGroup;
  std::string logLevel = "info";
};

// The YAML text of the settings.
std::string nebulaConfigYAML(const NebulaConfig& config);
// A YAML single-quoted scalar: the text between single quotes, each quote doubled.
std::string yamlQuote(std::string_view text);

}  // namespace varnel::net
