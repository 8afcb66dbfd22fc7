#pragma once
// PathWatch: whether this PC still has a way to each other PC while the control link is
// down. The control PC carries the device network's lighthouse and relay, so with its link
// gone a PC is reached only over a tunnel nebula already holds, and a request to a PC that
// has none would wait out every dial (30 s and more) before it fails. While the link reads
// down, each PC the node list last had online is asked for a TCP connection to its node
// port over the mesh, all at once within a short limit: an answer (a connection, or a refusal
// that came back through the tunnel) is a way; silence is none. The verdicts hold until
// the next look; the link up forgets them all (the lighthouse and the relay answer again,
// and the node list says again who is online).
//
//   PathWatch paths([](const std::vector<std::string>& addresses) {
//     return meshPathsAnswer(addresses, 7780, std::chrono::milliseconds(1500));
//   });
//   paths.linkRead(health.inMapPoll, engine.status().peers);   // from the watchdog's sample
//   if (paths.noPath(peer.id)) ...                              // refuse at once
//
// Thread safety: linkRead belongs to one thread (the watchdog's); noPath may be called from
// any.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/mesh/mesh_engine.h"

namespace varnel::net {

class PathWatch {
 public:
  // For each address, whether it answered; the same length and order.
  using Probe = std::function<std::vector<bool>(const std::vector<std::string>& addresses)>;
  explicit PathWatch(Probe probe);

  // One reading of the control link with the peers as the node list last gave them. Down:
  // looks at every peer listed online that has an address (blocks for the probe).
  void linkRead(bool online, const std::vector<MeshPeer>& peers);
  // Whether the latest look found no way to the peer with this id.
  bool noPath(std::uint64_t id) const;

 private:
  const Probe probe_;
  mutable std::mutex mutex_;
  std::set<std::uint64_t> unreachable_;  // guarded by mutex_
};

// Opens a TCP connection to each address at `port`, all at once, and says which answered
// within `limit`: connected, or refused (a reset came back, so a way exists). Connections
// are closed at once.
std::vector<bool> meshPathsAnswer(const std::vector<std::string>& addresses, std::uint16_t port,
                                  std::chrono::milliseconds limit);

}  // namespace varnel::net
