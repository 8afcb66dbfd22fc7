#pragma once
// PortService: the forwarded ports of this PC. Each is a PortTunnel on 127.0.0.1 whose
// connections reach a port of another machine of the device network through varnel-net's
// local window. The list is kept in `ports.json` (with `allowIncoming`, whether other
// machines may reach this PC's own ports), reopened at start, swept of ports that are not
// kept once they had no connection for the idle limit, sent to every subscribed client on
// each change, and kept pointing at its machine when that machine registers again under a
// new id (by its hardware tag, else its name).
//
//   auto ports = PortService::create({.clock = clock, .log = log, .settingsFile = dir / "ports.json",
//                                     .network = ..., .hardware = ..., .window = ..., .secret = ...});
//   auto opened = ports->open("desk", 3000, "web", true);    // WirePort or a Korean failure
//   ports->list();  ports->close(id, std::nullopt);
//   ports->networkChanged(record);   // each new device-network record
//   ports->restore();                // at start (blocks: binds listeners)
//   ports->stop();                   // at the node's stop; ports.json stays as it is
//
// A `ports.json` that exists but cannot be read or decoded is moved aside (to
// "ports.json.unreadable-<time>") and incoming ports stay blocked for this run: the next
// save writes a new file and never the old one's place while it is still there. When it
// cannot be moved, nothing is saved this run.
//
// Threading contract: thread-safe. `operation` serialises open, close, restore and
// following; `lock_` guards the rest, held briefly and never across a tunnel's start or
// stop. Lock order: `operation`, then `lock_`, then `jobsLock_` (the service's thread
// queue), then a tunnel's own lock; the service's thread never takes `lock_` while it holds
// `jobsLock_`. No callback into another area (the network record, hardware tags, a client's
// send) runs under `lock_` or `jobsLock_`. Clients are sent their lists from the service's own
// thread, in the order the lists were made; the sweep and following run on threads of
// their own. Blocking calls (open, close, restore, stop) must not run on an executor.
// stop() (and the destructor) return only once no thread of the service or of its tunnels
// runs or will run anything of `Services`: the tunnels are stopped, the sweep, following
// and the tunnels' callbacks into the service have left (later ones are turned away), and
// the service's thread has sent the lists already made and ended. None of those threads
// holds a share of the service, so the owner's clock, log and window may go right after
// stop(); lists made after it are not sent.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/clock.h"
#include "base/date.h"
#include "base/result.h"
#include "base/uuid.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/net/net_records.h"
#include "node/kit/net/net_supervisor.h"
#include "node/kit/ports/port_tunnel.h"
#include "node/kit/ports/running_threads.h"
#include "node/wire/net/wire_net.h"
#include "node/wire/net/wire_port.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

// The supervisor asks it whether other machines may reach this PC's ports and tells it each
// new record (`NetSupervisor::IncomingPorts`).
class PortService : public std::enable_shared_from_this<PortService>, public NetSupervisor::IncomingPorts {
 public:
  struct Services {
    base::Clock& clock;
    platform::LogLines log;
    std::filesystem::path settingsFile;
    // The device network's record now, the machines' hardware tags by id, the local window
    // while `join` is ready, and this run's mesh secret.
    std::function<wire::WireNet()> network;
    std::function<std::map<std::string, std::string>()> hardware;
    std::function<std::optional<NetWindow>()> window;
    std::function<std::string()> secret;
    double idleLimit = 600;
    double sweepInterval = 30;
    double publishDelay = 0.2;
    double connectTimeout = 40;
    // Who may connect to the tunnels, and how the kernel is asked (PortTunnel's defaults
    // when left out).
    std::optional<uid_t> owner;
    std::function<std::optional<uid_t>(const platform::LoopbackEnds&)> peerOwner;
  };

  struct Failure {
    std::string message;
    bool operator==(const Failure&) const = default;
  };

  // One forwarded port as ports.json keeps it.
  struct Saved {
    base::Uuid id;
    std::string machine;
    std::optional<std::string> machineName;
    std::optional<std::string> machineHardware;
    std::int64_t port = 0;
    std::int64_t localPort = 0;
    std::optional<std::string> label;
    std::optional<bool> keep;
    bool operator==(const Saved&) const = default;
  };
  struct Settings {
    bool allowIncoming = true;
    std::vector<Saved> ports;
    bool operator==(const Settings&) const = default;
  };
  // ports.json's text (pretty, keys sorted) and back; nothing when it does not decode.
  static std::string encode(const Settings& settings);
  static std::optional<Settings> decode(std::string_view text);

  // The machine a typed id, name or host name means.
  static base::Result<wire::WireNet::Machine, Failure> resolve(const std::string& typed,
                                                             const std::vector<wire::WireNet::Machine>& machines);
  // The entry with the machine's name and (when the map has one) hardware tag.
  static Saved learned(Saved saved, const wire::WireNet::Machine& machine,
                       const std::map<std::string, std::string>& hardware);
  // The one other machine a saved port's target became: by hardware tag, else by name.
  static std::optional<wire::WireNet::Machine> successor(const Saved& saved,
                                                         const std::vector<wire::WireNet::Machine>& machines,
                                                         const std::map<std::string, std::string>& hardware);

  // Loads ports.json and starts the service's thread (its first sweep `sweepInterval` on).
  static std::shared_ptr<PortService> create(Services services);
  // The node's service (port_links.cpp): the record, hardware and window through the
  // supervisor, held weakly (off, none and none once it is gone), and this run's mesh secret.
  static std::shared_ptr<PortService> create(base::Clock& clock, platform::LogLines log,
                                             std::filesystem::path settingsFile, std::weak_ptr<NetSupervisor> net,
                                             std::string secret);
  ~PortService();
  PortService(const PortService&) = delete;
  PortService& operator=(const PortService&) = delete;

  base::Result<wire::WirePort, Failure> open(const std::string& machine, std::int64_t port,
                                             std::optional<std::string> label, bool keep);
  // True when a port with that id was closed.
  bool close(const base::Uuid& id, std::optional<std::string> reason);
  std::vector<wire::WirePort> list() const;
  bool allowsIncoming() const override;
  // The client gets the list now and on every change; clients gone since are let go.
  void subscribe(const std::shared_ptr<ClientConnection>& client);
  std::size_t subscriberCount() const;
  // Reopens the saved ports that have no tunnel.
  void restore();
  // Safe to call again (also waiting).
  void stop();
  // A new device-network record: the list is published (names may have changed) and,
  // when a target is gone or its facts changed, following runs on a thread of its own.
  void networkChanged(const wire::WireNet& record) override;
  // Closes the idle ports that are not kept (the service's thread calls it every
  // `sweepInterval`).
  void sweep();
  // What following needs to do now, and doing it (with `operation` held inside).
  bool needsFollow(const std::vector<wire::WireNet::Machine>& machines) const;
  void follow();

 private:
  explicit PortService(Services services);
  void load();
  void save();  // lock_ held
  wire::WirePort wireOf(const Saved& saved, const wire::WireNet& network) const;  // lock_ held
  std::vector<wire::WirePort> makeList(const wire::WireNet& network) const;    // lock_ held
  std::optional<base::Date> closesAt(const Saved& saved) const;                  // lock_ held
  void publish();
  void connectionsChanged();
  std::optional<std::string> target(const base::Uuid& id) const;
  std::shared_ptr<PortTunnel> makeTunnel(const base::Uuid& id, const std::string& machine, std::int64_t port,
                                         const std::vector<int>& preferred, const std::string& name);
  void post(std::function<void()> job);
  void run();
  base::Date now() const;

  Services services_;
  std::mutex operation_;
  mutable std::mutex lock_;
  Settings settings_;                                           // guarded by lock_
  bool saving_ = true;                                          // guarded by lock_
  std::map<base::Uuid, std::shared_ptr<PortTunnel>> tunnels_;   // guarded by lock_
  // A subscriber gets lists from the service's thread only once its first list was sent.
  struct Subscriber {
    std::weak_ptr<ClientConnection> client;
    bool ready = false;
  };
  std::map<base::Uuid, Subscriber> subscribers_;                // guarded by lock_
  std::optional<std::vector<wire::WirePort>> sent_;             // guarded by lock_
  bool publishPending_ = false;                                 // guarded by lock_
  std::uint64_t publishesBegun_ = 0;                            // guarded by lock_
  std::uint64_t publishPosted_ = 0;                             // guarded by lock_
  std::uint64_t listsMade_ = 0;                                 // guarded by lock_
  bool stopped_ = false;                                        // guarded by lock_
  base::Date startedAt_;

  // The service's thread: jobs in order, the coalesced publish and the sweep timer.
  std::mutex jobsLock_;
  std::condition_variable jobsChanged_;
  std::deque<std::function<void()>> jobs_;                      // guarded by jobsLock_
  std::optional<base::Clock::SteadyTime> publishAt_;            // guarded by jobsLock_
  base::Clock::SteadyTime sweepAt_;                             // guarded by jobsLock_
  bool ending_ = false;                                         // guarded by jobsLock_
  std::mutex joinLock_;                                         // held by the stop that joins thread_
  std::thread thread_;
  // The sweep, following and tunnel callbacks using the service: waited for by stop().
  const std::shared_ptr<RunningThreads> running_ = std::make_shared<RunningThreads>();
};

}  // namespace varnel::kit
