/*
 * Turns a stream of log lines into restart decisions. Each call picks the message and the peer out
 * of one line, raises or erases that peer's count of timeouts, then weighs the count against a
 * threshold and the time of the last restart. The counts carry over between calls, so lines must
 * come in log order.
 */
#include "net/mesh/relay_repair.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

namespace varnel::net {

namespace {

// A dotted IPv4 address as one number in host order; 0 for anything else.
std::uint32_t addressValue(std::string_view text) {
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return 0;
  return ntohl(address.s_addr);
}

}  // namespace

RelayRepair::RelayRepair(Settings settings) : settings_(std::move(settings)) {}

std::optional<std::string_view> RelayRepair::field(std::string_view line, std::string_view key) {
  // A hit counts only as a whole key: at the line's start or after a blank, with '=' behind it.
  // For "msg" in `xmsg=1 msg=ok`, the hit at 1 is passed over and the one at 7 yields `ok`.
  for (std::size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
    const std::size_t valueAt = at + key.size();
    if ((at != 0 && line[at - 1] != ' ') || valueAt >= line.size() || line[valueAt] != '=') continue;
    std::string_view rest = line.substr(valueAt + 1);
    if (rest.starts_with('"')) {
      const std::size_t end = rest.find('"', 1);
      if (end == std::string_view::npos) return std::nullopt;
      return rest.substr(1, end - 1);
    }
    return rest.substr(0, rest.find(' '));
  }
  return std::nullopt;
}

bool RelayRepair::line(std::string_view line, const std::vector<MeshPeer>& peers,
                       base::Clock::SteadyTime now) {
  const std::optional<std::string_view> message = field(line, "msg");
  if (!message) return false;
  const bool timedOut = *message == "Handshake timed out";
  if (!timedOut && *message != "Handshake message received") return false;
  const std::optional<std::string_view> peer = field(line, "vpnIp");
  if (!peer) return false;
  const auto listed = std::find_if(peers.begin(), peers.end(),
                                   [&](const MeshPeer& p) { return p.address == *peer; });
  // An answered handshake, or a peer not listed online, counts again from nothing.
  if (!timedOut || listed == peers.end() || !listed->online) {
    if (auto known = timedOut_.find(*peer); known != timedOut_.end()) timedOut_.erase(known);
    return false;
  }
  int& count = timedOut_[std::string(*peer)];
  ++count;
  const int needed =
      settings_.timeouts + (addressValue(settings_.address) < addressValue(*peer) ? 1 : 0);
  if (count < needed) return false;
  // The count is kept here, so the next timeout after the spacing can ask at once.
  if (restartedAt_ && now - *restartedAt_ < settings_.spacing) return false;
  restartedAt_ = now;
  stuckPeer_ = std::string(*peer);
  timedOut_.clear();
  return true;
}

}  // namespace varnel::net
