#pragma once
// LocalRuns: the commands this PC runs for other PCs' nodes. Another node connects as a
// client through the device network and sends "run.start"; the command runs here as this
// user and its output goes back to that client as "run.output" messages, ending with one
// "run.exit". Refusals are answered with "run.exit" too (end refused or failed, an English
// reason), never with another kind of message.
//
//   auto runs = LocalRuns::create({.executor = node, .clients = hub, ...});
//   co_await runs->startRun(start, client);   // started or refused
//   runs->stopRun("R1", *client);             // that client's run only
//
// A run is accepted only from a client with a mesh peer identity (the route found a valid
// mesh mark on its request) while shells from other devices are allowed here. Each command
// is filed in its client's state (ClientState::runs) under the caller's run handle from
// the moment it is accepted (before the process is started off the actor, so a repeated
// handle never starts twice) until its end was sent. Each runs in a process container of
// its own: a stop ends every process it started, also those that left its process group.
//
// Thread safety: affine to the node actor. Each command's output is sent from its own pump
// thread straight to the client (client sends are thread-safe); the removal after its end
// hops back onto the actor while the desk stands.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/async/serial_executor.h"
#include "base/async/task.h"
#include "base/uuid.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/shell/command_run.h"
#include "node/wire/files/wire_run.h"
#include "platform/instance/log_lines.h"
#include "platform/process/process_containment.h"
#include "platform/process/process_spawner.h"

namespace varnel::kit {

class LocalRuns : public std::enable_shared_from_this<LocalRuns> {
 public:
  // The refusal texts, as the calling node shows them to its agent.
  static constexpr std::string_view kNotFromAPeer = "only another PC's node can run commands here";
  static constexpr std::string_view kShellsOff =
      "shells from other devices are turned off on this PC (its \"Open terminals\" setting)";
  static constexpr std::string_view kBadCommand = "the command is empty or too long";
  static constexpr std::size_t kCommandLimit = 8000;  // characters

  struct Services {
    base::SerialExecutor& executor;
    platform::LogLines log;
    // The connected clients and their states.
    ClientHub& clients;
    // Whether shells from other devices are allowed (the setting allowShells).
    std::function<bool()> shellsAllowed;
    // The node's configured environment: the command's, less the parent-session variables
    // and the hook token, and the home folder.
    std::map<std::string, std::string> environment;
    // Starts the commands; shared with their pumps.
    std::shared_ptr<platform::ProcessSpawner> spawner;
    // Each command's container.
    std::shared_ptr<platform::ProcessContainment> containment;
    // The output's flush interval and the grace for the output after the command ended.
    std::chrono::milliseconds flushInterval{150};
    std::chrono::milliseconds grace{2000};
  };

  static std::shared_ptr<LocalRuns> create(Services services);
  // The node's runs: each command's processes in a container of their own, so they end with
  // it, also those that left its process group.
  static std::shared_ptr<LocalRuns> create(base::SerialExecutor& executor, platform::LogLines log, ClientHub& clients,
                                           std::function<bool()> shellsAllowed,
                                           std::map<std::string, std::string> environment,
                                           std::shared_ptr<platform::ProcessSpawner> spawner);
  ~LocalRuns();

  // One "run.start" of a client: returns once the command runs or was refused.
  base::Task<void> startRun(wire::WireRunStart start, std::shared_ptr<ClientConnection> client);
  // "run.stop": that client's run with that handle ends with end stopped; another client's
  // handle, or an unknown one, is ignored.
  void stopRun(const std::string& run, const ClientConnection& client);
  // Every command of every client ends with end stopped (the node's stop, shells turned
  // off); each still sends its end record, which removes it.
  void stopAllLocalRuns();

  // The working folder of a run: absent or empty is `home`; "~" is home, "~/x" and "~\x"
  // are x under home; anything else is the path itself, made absolute against the current
  // folder, "." and ".." removed.
  static std::string workingFolder(const std::optional<std::string>& cwd, const std::string& home);

  // The command's part that lives in the client's state.
  class Run;

 private:
  explicit LocalRuns(Services services) : services_(std::move(services)) {}
  // Refuses with a "run.exit" record to that client.
  static void refuse(const ClientConnection& client, const std::string& run,
                     wire::WireRunExit::End end, std::string reason);

  Services services_;
  // Closed by the destructor on the actor: a pump that ends later posts nothing.
  struct Gate {
    std::mutex lock;
    bool open = true;
  };
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace varnel::kit
