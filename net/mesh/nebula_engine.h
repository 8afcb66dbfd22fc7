#pragma once
// NebulaEngine: the MeshEngine on Debian's `nebula`, run as a supervised child process.
// The caller writes the configuration file (nebulaConfigYAML) and the credentials; the
// engine starts `nebula -config <file>`, forwards its log lines, reports up once nebula
// says its interface is active, restarts it when it dies (waits of 1 s doubling to 30 s) and
// when a device listed online stays unreachable through a broken relay (RelayRepair),
// re-reads the configuration on reload() (SIGHUP: a changed blocklist cuts a device off
// without touching other tunnels) and ends it on close().
//
//   auto engine = NebulaEngine::create(spawner, {.configPath = dir / "config.yml", ...});
//   TRY(engine->up(std::chrono::seconds(20)));
//   engine->reload();
//
// Thread safety: thread-safe. One supervising thread of its own, ended by close() (and
// by the destructor).

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/clock.h"
#include "net/mesh/mesh_engine.h"
#include "net/mesh/relay_repair.h"
#include "platform/process/process_spawner.h"

namespace varnel::net {

struct NebulaEngineOptions {
  std::string program = "nebula";
  // varnel-net, which then starts nebula under its guard (nebula_guard.h) so nebula ends
  // with this process however it ends; empty: nebula is this process's child directly.
  std::string guard;
  std::filesystem::path configPath;
  std::string id;        // this device's node id (its certificate's name)
  std::string hostname;
  std::string address;   // this device's mesh IPv4; empty for a lighthouse without a device
  // Removed by logout(): the device's key and certificate.
  std::vector<std::filesystem::path> credentials;
  std::function<void(std::string_view)> log;  // one line of nebula's (or ours) per call
  const base::Clock* clock = nullptr;          // the system's when null
  std::chrono::seconds repairSpacing{120};     // RelayRepair's least time between restarts
};

class NebulaEngine final : public MeshEngine {
 public:
  static std::unique_ptr<NebulaEngine> create(platform::ProcessSpawner& spawner,
                                              NebulaEngineOptions options);
  ~NebulaEngine() override;

  // `parent` (an environ array) without the secrets `join` may have been handed in its own
  // environment: nebula needs none of them, and a child's environment is readable in /proc.
  static std::vector<std::string> childEnvironment(const char* const* parent);

  // Makes nebula re-read its configuration (certificates, blocklist, firewall).
  void reload();
  // The peers the control server's node list names; counts one node-list answer.
  void setPeers(std::vector<MeshPeer> peers);
  // Whether the control link (the node-list long-poll) is open.
  void setControlLink(bool open);
  // The running nebula's process id (for tests that end it from outside).
  std::optional<int> childPid() const;
  // How many times nebula was started (1 after up, more after restarts).
  int starts() const;

  base::Result<void, std::string> up(std::chrono::milliseconds deadline) override;
  MeshStatus status() const override;
  std::optional<MeshPeer> whois(const std::string& address) const override;
  http::SocketResult<std::shared_ptr<http::Socket>> listen(std::uint16_t port) override;
  http::SocketResult<std::shared_ptr<http::Socket>> dial(const std::string& address,
                                                        std::uint16_t port) override;
  MeshHealth health() const override;
  base::Result<void, std::string> logout() override;
  void close() override;

  // The record of the child this engine runs (nebula, or its guard), beside its
  // configuration: "<pid> <start ticks>". nebula's file capability clears the parent-death
  // signal its start sets, so a nebula without a guard outlives a killed parent, holding the
  // TUN device and the mesh address; the next start ends the process the record names
  // first, and only while both numbers still match (a reused pid is another program's).
  static std::filesystem::path recordPath(const std::filesystem::path& configPath);

 private:
  NebulaEngine(platform::ProcessSpawner& spawner, NebulaEngineOptions options);
  void supervise();
  void logLine(std::string_view line) const;
  // Starts nebula again for the supervisor; false when it is closing or nebula cannot start.
  bool relaunch();
  // Ends nebula, to be started again, when RelayRepair says the line shows a stuck peer.
  void repairIfStuck(std::string_view line);
  // Starts nebula; the child or the error text.
  base::Result<platform::Child, std::string> launch();
  // Ends the nebula a killed join left running, when the record still names it.
  void endStaleNebula();

  platform::ProcessSpawner& spawner_;
  const NebulaEngineOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<platform::Child> child_;  // guarded by mutex_: the running nebula
  bool active_ = false;                   // guarded by mutex_: its interface is active
  bool closing_ = false;                  // guarded by mutex_
  bool started_ = false;                  // guarded by mutex_
  int starts_ = 0;                        // guarded by mutex_
  std::string lastError_;                 // guarded by mutex_
  std::vector<MeshPeer> peers_;           // guarded by mutex_
  bool controlLink_ = false;              // guarded by mutex_
  std::int64_t messages_ = 0;             // guarded by mutex_
  RelayRepair repair_;                    // guarded by mutex_
  bool repairing_ = false;                // guarded by mutex_: nebula was ended to be started anew
  std::thread supervisor_;
};

}  // namespace varnel::net
