/*
 * Resolves typed text to one forwarded port by trying a whole id, then a local port number, then
 * an id prefix. The first kind that matches wins, and only the prefix step can be ambiguous.
 */
#include "node/kit/ports/port_finder.h"

#include <charconv>

#include "base/text/case_mapping.h"
#include "base/text/whitespace.h"

namespace varnel::kit {

namespace {

std::optional<std::int64_t> localPortNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "1a2b9" stops after the 1 and is left for the prefix search.
  if (failed != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

base::Result<wire::WirePort, PortFindFailure> findPort(const std::string& typed,
                                                       const std::vector<wire::WirePort>& ports) {
  const std::string key(base::text::trimmingWhitespaceAndNewlines(typed));
  if (auto id = base::Uuid::parse(key))
    for (const auto& port : ports)
      if (port.id == *id) return port;
  // Digits that match no local port fall through, since an id may also begin with digits.
  if (auto number = localPortNumber(key)) {
    for (const auto& port : ports)
      if (port.localPort == *number) return port;
  }
  const std::string lower = base::text::asciiLowercased(key);
  std::vector<const wire::WirePort*> found;
  if (lower.size() >= 4)
    for (const auto& port : ports)
      if (port.id.lowerText().starts_with(lower)) found.push_back(&port);
  // The pointers refer into `ports`, so the match is copied out before returning.
  if (found.size() == 1) return *found.front();
  if (found.empty()) return PortFindFailure{"그런 포트 연결이 없어요: " + key};
  return PortFindFailure{"'" + key + "'로 시작하는 포트 연결이 여럿이에요"};
}

std::string shortPortID(const wire::WirePort& port) { return port.id.lowerText().substr(0, 8); }

}  // namespace varnel::kit
