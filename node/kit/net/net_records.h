#pragma once
// The device network's records as the node reads and keeps them: the control-PC settings
// (`net.json`), one event line of a varnel-net child, and the addresses derived from them.
//
//   auto settings = NetSettings::decode(text);            // nothing: no control PC
//   auto line = HelperLine::decode(childLine);            // nothing: not an event line
//   ControlAddress::selfURL(NetSettings::listenOf(*settings));   // "http://127.0.0.1:8443"
//   RelayCertificate::payload(certificate)->key;          // the relay key it is for
//   RelayEndpoint::fromEnvironment(environment).joinArguments();   // join's relay flags
//
// Reading is lenient about members a record does not name and strict about the types of
// those it names: a record that fails is no record, never a partial one.
//
// Thread safety: plain values and pure functions.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/kit/account/relay_certificate.h"
#include "node/wire/net/wire_net.h"
#include "platform/instance/node_paths.h"

namespace varnel::kit {

// `net.json`: present only on the PC that runs the control server.
struct NetSettings {
  std::string controlURL;  // an http(s) address, or "auto" / "public" until resolved
  std::optional<std::string> listen;
  std::optional<std::string> stun;
  std::optional<wire::WireNet::Scope> scope;

  // Nothing when the text is not such a record or its controlURL is empty.
  static std::optional<NetSettings> decode(std::string_view text);
  // One compact object; absent members left out.
  std::string encode() const;
  // The `--listen` of `control serve`: `listen`, else the port the control URL implies,
  // else ":8443".
  static std::string listenOf(const NetSettings& settings);
  bool operator==(const NetSettings&) const = default;
};

namespace ControlAddress {
// ":" and the port of an http or https URL with a host (443 and 80 when it names none).
std::optional<std::string> listen(std::string_view url);
// "http://" host ":" port of a listen address; an empty or wildcard host is 127.0.0.1.
std::optional<std::string> selfURL(std::string_view listen);
}  // namespace ControlAddress

// One event line of a varnel-net child (`--json`).
struct HelperLine {
  std::optional<std::string> event, message, relay, local, id, hostname, url, localURL;
  std::optional<bool> mapped, loopback, online, resumed;
  std::optional<std::int64_t> slept;

  // Nothing for a line that is not a JSON object or names a member with the wrong type.
  static std::optional<HelperLine> decode(std::string_view line);
};

// The local window's address "host:port" (the last colon splits it).
struct NetWindow {
  std::string host;
  std::uint16_t port = 0;
  static std::optional<NetWindow> parse(std::string_view text);
  bool operator==(const NetWindow&) const = default;
};

// Where `join`'s relay agent and share client find the relay: the relay's address for nodes
// (VARNEL_RELAY_URL) and the hosted service's public verification key
// (VARNEL_RELAY_SERVICE_KEY), set by the deployment beside the service's endpoints. A value
// that is blank after trimming is not set, and join keeps its own default for it. Neither is
// a secret: the key only verifies.
struct RelayEndpoint {
  static constexpr const char* kURLVariable = "VARNEL_RELAY_URL";
  static constexpr const char* kServiceKeyVariable = "VARNEL_RELAY_SERVICE_KEY";

  std::optional<std::string> url;
  std::optional<std::string> serviceKey;

  static RelayEndpoint fromEnvironment(const std::map<std::string, std::string>& environment);
  // "--relay-url=…" and "--relay-service-key=…" for the values that are set, in that order;
  // each is one argument, so a value can never become a flag of its own.
  std::vector<std::string> joinArguments() const;
  bool operator==(const RelayEndpoint&) const = default;
};

namespace NetHelper {
inline constexpr const char* kProgramName = "varnel-net";
// The build puts varnel-net in this folder of the build tree.
inline constexpr const char* kBuildFolder = "net";
// The configured path, VARNEL_NET_PATH, varnel-net beside the node's program, then, for a
// node run from its build tree, the build's net/varnel-net: the places looked, and the
// first that is an executable file.
platform::NodePaths::HelperSearch search(const std::optional<std::string>& configured,
                                         const std::map<std::string, std::string>& environment,
                                         const std::optional<std::filesystem::path>& nodeProgram);
// search()'s `found`.
std::optional<std::string> locate(const std::optional<std::string>& configured,
                                  const std::map<std::string, std::string>& environment,
                                  const std::optional<std::filesystem::path>& nodeProgram);
}  // namespace NetHelper

}  // namespace varnel::kit
