#pragma once
// The mesh node of `varnel-net join`: enrolls this PC with an invite (or takes the device
// saved by an earlier join), runs nebula with the control server's settings, follows the
// node list by long polls, and opens the three doors of the PC: the local window on the
// loopback, the inbound listener at the node port and the tunnel port on the mesh address.
//
//   auto ran = runMeshNode(context, {.dir = dir, .hostname = "pc-a", .invite = code,
//                                    .secret = secret, .log = log, .onReady = report});
//
// Files in `dir` (0700): "control.json" ({"controlURL","localURL"}), "device.json" (the
// enrolled device, with its poll key: 0600), the device's key and certificates (see
// enroll_client.h) and "nebula.yml".
//
// Thread safety: runMeshNode blocks until the context ends, a door closes or the control-link
// watchdog asks for a restart; it starts and ends its own threads (node-list follow,
// watchdog, tunnel server).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/mesh/enroll_client.h"
#include "net/mesh/control_watch.h"
#include "net/run_context.h"
#include "net/window/local_window.h"

namespace varnel::net {

struct MeshReady {
  std::string local;  // the local window's bound host:port
  std::string id;
  std::string hostname;
  std::vector<std::string> ips;
};

struct MeshNodeOptions {
  std::filesystem::path dir;
  std::string hostname;
  std::string invite;
  std::string controlURL;  // replaces the saved one for this run only
  std::string nodeAddr = "127.0.0.1:7780";
  int nodePort = 7780;
  int tunnelPort = 7781;
  std::string localAddr = "127.0.0.1:0";
  std::string secret;
  std::string hardware;  // this PC's hardware tag digits, or empty
  std::string tunDevice = "varnel0";
  std::string nebulaProgram = "nebula";
  // The varnel-net program nebula runs under (NebulaEngineOptions::guard); empty: none.
  std::string nebulaGuard;
  LogFunction log;
  std::function<void(const MeshReady&)> onReady;
  // The control-link watchdog may end the run asking for a restart (the node that started
  // this join starts a fresh one).
  bool selfHeal = false;
  // Each change the watchdog reports, with its reason ("resumed" after a wake-up, else "").
  std::function<void(const ControlState&, std::string_view reason)> onControl;
  // The share client behind the local window's /shares and shared nodes' /peer/<node>/ws;
  // none: those are 404 and every /peer/ goes to a mesh peer.
  std::shared_ptr<ShareControl> shares;
};

// Why a run ended: `restart` when the watchdog asked for a fresh join.
struct MeshRunFailure {
  std::string text;
  bool restart = false;
};

base::Result<void, MeshRunFailure> runMeshNode(const RunContext& context,
                                               const MeshNodeOptions& options);

// Whether the control server at `controlURL` answers GET /health with 200 within 3 s.
bool controlAnswers(const std::string& controlURL);

// control.json: the control server's URLs as the invite carried them.
struct ControlFile {
  std::string controlURL;
  std::string localURL;
  bool operator==(const ControlFile&) const = default;
};
base::Result<void, std::string> saveControlFile(const std::filesystem::path& dir,
                                                const ControlFile& file);
base::Result<ControlFile, std::string> loadControlFile(const std::filesystem::path& dir);

// device.json: the enrolled device (its poll key and the server's key base64url), 0600.
base::Result<void, std::string> saveEnrolledDevice(const std::filesystem::path& dir,
                                                   const EnrolledDevice& device);
base::Result<EnrolledDevice, std::string> loadEnrolledDevice(const std::filesystem::path& dir);

// Which node-list answers are applied: none older than the last one applied, so that of two
// polls crossing, the later list stands; but after a failed poll any answer is, since the
// control server may have started anew and its versions count from the start again (its
// lists would otherwise be dropped until they passed the old count, and the link read as
// silent).
class NodeListOrder {
 public:
  void failed() { applied_ = -1; }
  bool apply(std::int64_t version) {
    if (version < applied_) return false;
    applied_ = version;
    return true;
  }

 private:
  std::int64_t applied_ = -1;
};

// The peer list behind every peer lookup: a copy at most `ttl` old, refreshed by one caller
// at a time; an older answer never replaces a newer one.
class PeerCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Read = std::function<base::Result<std::vector<WindowPeer>, std::string>()>;
  PeerCache(Read read, Clock now, std::chrono::milliseconds ttl = std::chrono::seconds(2));
  base::Result<std::vector<WindowPeer>, std::string> snapshot(bool fresh);
  void store(std::vector<WindowPeer> peers, std::chrono::steady_clock::time_point at);

 private:
  const Read read_;
  const Clock now_;
  const std::chrono::milliseconds ttl_;
  std::mutex fetch_;  // one refresh at a time; never taken while holding mutex_
  std::mutex mutex_;
  std::vector<WindowPeer> peers_;               // guarded by mutex_
  std::chrono::steady_clock::time_point at_{};  // guarded by mutex_; zero while empty
  bool stored_ = false;                         // guarded by mutex_
};

}  // namespace varnel::net
