#include "node/kit/net/gateway.h"

#include <algorithm>

#include "base/text/case_mapping.h"
#include "base/text/whitespace.h"
#include "http/server/http_server.h"

namespace varnel::kit::Gateway {

namespace {

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percentEncode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (isUnreserved(c)) {
      out.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xF]);
  }
  return out;
}

std::string peerPath(std::string_view machine, std::string_view rest) {
  return "/peer/" + percentEncode(machine) + std::string(rest);
}

std::string queryString(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    out += out.empty() ? "?" : "&";
    out += percentEncode(key) + "=" + percentEncode(value);
  }
  return out;
}

std::string reason(int status, std::string_view body, std::string_view name) {
  const std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(body);
  if (trimmed.empty()) return std::string(name) + "에 닿지 못했어요 (HTTP " + std::to_string(status) + ")";
  if (status == 404 || status == 502) return std::string(trimmed);
  return unreachable(name, trimmed);
}

std::string unreachable(std::string_view name, std::string_view why) {
  return std::string(name) + "에 닿지 못했어요: " + std::string(why);
}

std::string machineName(const wire::WireNet& net, std::string_view machine) {
  auto name = net.machineName(machine);
  return name ? *name : std::string(kUnknownName);
}

bool isKnownPeer(const wire::WireNet& net, std::string_view machine) {
  if (machine.empty()) return false;
  return std::any_of(net.machines.begin(), net.machines.end(),
                     [machine](const wire::WireNet::Machine& listed) { return listed.id == machine; });
}

std::variant<Peer, Refusal> resolve(const wire::WireNet& net, const std::optional<NetWindow>& window,
                                    std::string_view machine) {
  if (!window) return Refusal{502, std::string(kNotJoined)};
  if (!isKnownPeer(net, machine)) return Refusal{kUnknownMachineStatus, std::string(kUnknownMachine)};
  return Peer{std::string(machine), machineName(net, machine), *window};
}

std::optional<std::string> fileAction(std::string_view rawAction) {
  if (rawAction.empty()) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  while (start <= rawAction.size()) {
    std::size_t end = rawAction.find('/', start);
    if (end == std::string_view::npos) end = rawAction.size();
    const std::string_view raw = rawAction.substr(start, end - start);
    if (raw.empty()) return std::nullopt;
    if (base::text::asciiLowercased(raw).find("%2f") != std::string::npos) return std::nullopt;
    auto decoded = http::percentDecode(raw);
    if (!decoded || decoded->empty() || *decoded == "." || *decoded == "..") return std::nullopt;
    if (!out.empty()) out += "/";
    out += percentEncode(*decoded);
    start = end + 1;
  }
  return out;
}

}  // namespace varnel::kit::Gateway
