#pragma once
// MeshEngine: the seam between varnel-net and the mesh VPN that carries the device network.
// The real engine is nebula run as a supervised child (NebulaEngine); tests use
// FakeMeshEngine. Everything above the seam (join, the local window, the control watchdog)
// speaks only to this interface.
//
//   auto engine = NebulaEngine::create(...);
//   TRY(engine->up(std::chrono::seconds(30)));
//   MeshStatus status = engine->status();           // own name, addresses, peers
//   auto peer = engine->whois("100.64.0.3");          // who holds a mesh address
//   auto listener = TRY(engine->listen(7780));        // TCP on this device's mesh address
//
// Thread safety: implementations are thread-safe; up() and close() block.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/io/socket.h"

namespace varnel::net {

// One device of the mesh as this device knows it (from the control server's node list).
struct MeshPeer {
  std::uint64_t id = 0;
  std::string name;       // the device's name ("hostname" it reported)
  std::string address;    // its mesh IPv4
  std::string hardware;   // its hardware tag digits, or empty
  std::string window;     // the public half of its window key (base64url), or empty
  std::string os;         // the system it reported when it enrolled ("Linux", "Windows")
  bool online = false;
  bool operator==(const MeshPeer&) const = default;
};

struct MeshStatus {
  bool running = false;
  std::string id;                      // this device's node id (its certificate name)
  std::string hostname;
  std::vector<std::string> addresses;  // this device's mesh IPv4 addresses
  std::vector<MeshPeer> peers;
  bool operator==(const MeshStatus&) const = default;
};

// What the control-link watchdog samples: whether the link to the control server is open,
// and how many node-list answers have arrived (-1 when the engine keeps no count).
struct MeshHealth {
  bool inMapPoll = false;
  std::int64_t messages = -1;
  bool operator==(const MeshHealth&) const = default;
};

class MeshEngine {
 public:
  virtual ~MeshEngine() = default;
  // Brings the device onto the mesh; fails with a Korean text when it is not up by the
  // deadline or the engine cannot start. Blocks.
  virtual base::Result<void, std::string> up(std::chrono::milliseconds deadline) = 0;
  virtual MeshStatus status() const = 0;
  // The peer holding a mesh address; nothing when none does.
  virtual std::optional<MeshPeer> whois(const std::string& address) const = 0;
  // A TCP listener on this device's mesh address.
  virtual http::SocketResult<std::shared_ptr<http::Socket>> listen(std::uint16_t port) = 0;
  // A TCP connection to a mesh address. Blocks for the connect.
  virtual http::SocketResult<std::shared_ptr<http::Socket>> dial(const std::string& address,
                                                                std::uint16_t port) = 0;
  virtual MeshHealth health() const = 0;
  // Leaves the mesh for good: the device's credentials are removed, so it must enroll again.
  virtual base::Result<void, std::string> logout() = 0;
  // Stops the engine; idempotent. Blocks until it has stopped.
  virtual void close() = 0;
};

}  // namespace varnel::net
