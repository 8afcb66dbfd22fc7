/*
 * Turns JSON text, URLs and environment values into the small records the supervisor works with,
 * and back into text or program arguments. The decoders share the read helpers below, which treat
 * an absent or null member as unset and a member of the wrong type as the failure of the whole
 * record. Ports go through one strict decimal parser, and each caller sets its own range. The
 * address functions chain: the settings give a listen address, and the listen address gives the
 * URL this PC uses to reach its own server. Nothing here keeps state between calls.
 */
#include "node/kit/net/net_records.h"

#include <charconv>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/text/case_mapping.h"
#include "platform/instance/node_paths.h"

namespace varnel::kit {

namespace {

using base::WireJSON;

// A member's text: nothing when absent or null, false (the record fails) for another type.
bool readText(const WireJSON& object, std::string_view key, std::optional<std::string>& out) {
  const WireJSON* value = object[key];
  if (!value || value->isNull()) return true;
  if (!value->isString()) return false;
  out = *value->stringValue();
  return true;
}

bool readFlag(const WireJSON& object, std::string_view key, std::optional<bool>& out) {
  const WireJSON* value = object[key];
  if (!value || value->isNull()) return true;
  if (!value->isBool()) return false;
  out = *value->boolValue();
  return true;
}

bool readWhole(const WireJSON& object, std::string_view key, std::optional<std::int64_t>& out) {
  const WireJSON* value = object[key];
  if (!value || value->isNull()) return true;
  // integerValue() does the type check here: where it gives nothing, the member does not hold a
  // usable whole number and the record fails.
  out = value->integerValue();
  return out.has_value();
}

// Strict: from_chars accepts no sign and no leading space for an unsigned value, and reports
// overflow, so "-1" and "4294967296" fail. The end check refuses a tail: "80x" stops at the x and
// gives nothing.
std::optional<std::uint32_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<NetSettings> NetSettings::decode(std::string_view text) {
  auto parsed = WireJSON::parse(text);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const WireJSON& object = parsed.value();
  std::optional<std::string> controlURL, scope;
  NetSettings settings;
  if (!readText(object, "controlURL", controlURL) || !readText(object, "listen", settings.listen) ||
      !readText(object, "stun", settings.stun) || !readText(object, "scope", scope))
    return std::nullopt;
  // controlURL is the one required member; the other three may be absent.
  if (!controlURL || controlURL->empty()) return std::nullopt;
  settings.controlURL = std::move(*controlURL);
  if (scope) {
    // A scope that is named but unknown fails the record, while an absent one stays unset and is
    // left to the reader's default.
    settings.scope = base::enumFromRaw<wire::WireNet::Scope>(*scope);
    if (!settings.scope) return std::nullopt;
  }
  return settings;
}

// The members go out in the order they are set here. An empty string means the writing failed.
std::string NetSettings::encode() const {
  WireJSON object = WireJSON::object();
  object.set("controlURL", WireJSON::string(controlURL));
  if (listen) object.set("listen", WireJSON::string(*listen));
  if (stun) object.set("stun", WireJSON::string(*stun));
  if (scope) object.set("scope", WireJSON::string(std::string(base::rawValue(*scope))));
  auto text = base::writeJson(object, {.keyOrder = base::KeyOrder::AsWritten});
  return text.isOk() ? text.releaseValue() : std::string();
}

// With no `listen`, an https URL without a port gives ":443". "auto" and "public" contain no
// "://", so they imply nothing and end at ":8443".
std::string NetSettings::listenOf(const NetSettings& settings) {
  if (settings.listen) return *settings.listen;
  if (auto implied = ControlAddress::listen(settings.controlURL)) return *implied;
  return ":8443";
}

std::optional<std::string> ControlAddress::listen(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string scheme = base::text::asciiLowercased(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  // Cuts the path, query and fragment. When none is there the search gives npos, and substr then
  // keeps the whole rest.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User information goes before the port is looked for, or the colon between a user and a
  // password could be taken for the port's.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  std::optional<std::uint32_t> port;
  const auto bracket = rest.rfind(']');
  const auto portColon = rest.rfind(':');
  // A colon counts as the port's only after the closing bracket of an IPv6 host. In "[::1]" the
  // last colon is inside, so there is no port; in "[::1]:8443" it follows the bracket and the port
  // is 8443.
  if (portColon != std::string_view::npos && (bracket == std::string_view::npos || portColon > bracket)) {
    host = rest.substr(0, portColon);
    const std::string_view digits = rest.substr(portColon + 1);
    // A colon with nothing after it means the scheme's default port; anything there that is not
    // decimal fails the URL.
    if (!digits.empty()) {
      port = decimal(digits);
      if (!port) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  if (!port) port = scheme == "https" ? 443 : 80;
  return ":" + std::to_string(*port);
}

std::optional<std::string> ControlAddress::selfURL(std::string_view listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = decimal(listen.substr(colon + 1));
  // Port 0 is refused as well, because no client can connect to it.
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  std::string host(listen.substr(0, colon));
  // A wildcard is an address to listen on, not one to connect to, so it becomes the loopback
  // address: "[::]:8443" splits at its last colon into "[::]" and 8443 and ends up at 127.0.0.1.
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") host = "127.0.0.1";
  return "http://" + host + ":" + std::to_string(*port);
}

std::optional<HelperLine> HelperLine::decode(std::string_view text) {
  auto parsed = WireJSON::parse(text);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const WireJSON& o = parsed.value();
  HelperLine line;
  // The chain stops at the first member of the wrong type. The members read up to then are in
  // `line`, which is dropped whole below.
  const bool read = readText(o, "event", line.event) && readText(o, "message", line.message) &&
                    readText(o, "relay", line.relay) && readText(o, "local", line.local) &&
                    readText(o, "id", line.id) && readText(o, "hostname", line.hostname) &&
                    readText(o, "url", line.url) && readText(o, "localURL", line.localURL) &&
                    readFlag(o, "mapped", line.mapped) && readFlag(o, "loopback", line.loopback) &&
                    readFlag(o, "online", line.online) && readFlag(o, "resumed", line.resumed) &&
                    readWhole(o, "slept", line.slept);
  if (!read) return std::nullopt;
  return line;
}

RelayEndpoint RelayEndpoint::fromEnvironment(const std::map<std::string, std::string>& environment) {
  const auto value = [&](const char* name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    // A view into the map's own text: trimming moves its ends, and the text is copied once, on
    // return.
    std::string_view text = found->second;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    return std::string(text);
  };
  return RelayEndpoint{.url = value(kURLVariable), .serviceKey = value(kServiceKeyVariable)};
}

std::vector<std::string> RelayEndpoint::joinArguments() const {
  std::vector<std::string> arguments;
  if (url) arguments.push_back("--relay-url=" + *url);
  if (serviceKey) arguments.push_back("--relay-service-key=" + *serviceKey);
  return arguments;
}

std::optional<NetWindow> NetWindow::parse(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = decimal(text.substr(colon + 1));
  // The bound makes the cast to 16 bits lossless. The host is kept as written, brackets included.
  if (!port || *port > 65535) return std::nullopt;
  return NetWindow{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(*port)};
}

platform::NodePaths::HelperSearch NetHelper::search(const std::optional<std::string>& configured,
                                                   const std::map<std::string, std::string>& environment,
                                                   const std::optional<std::filesystem::path>& nodeProgram) {
  return platform::NodePaths::findHelper(configured, environment, "VARNEL_NET_PATH", kProgramName,
                                         kBuildFolder, nodeProgram);
}

std::optional<std::string> NetHelper::locate(const std::optional<std::string>& configured,
                                             const std::map<std::string, std::string>& environment,
                                             const std::optional<std::filesystem::path>& nodeProgram) {
  return search(configured, environment, nodeProgram).found;
}

}  // namespace varnel::kit
