#pragma once
// PowerDesk: the node's power area. It answers the clients' "power.*" messages (wake another
// PC, the three power settings, the elevated setup, sleep, restart, shut down), builds the
// power record of the node state, keeps the PC awake as the setting asks, runs the power
// loop (this PC's LAN every 30 s, the readiness check at start, on a LAN change and at least
// every 600 s, the lock after an automatic sign-in once after the first check), and serves
// GET /api/power/info.
//
//   auto desk = PowerDesk::create({.executor = actor, .pool = pool, .hub = hub, ...});
//   desk->command(command, client);          // a "power.*" message
//   auto record = desk->makePower();         // for the node state
//   desk->startLoop();                       // at the node's start; stopLoop() at its stop
//
// Thread safety: affine to the executor in its services (the node actor). Blocking work
// (adapters, checks, logind, wake packets, the setup) runs on the pool; background tasks hold
// the desk weakly and the hub strongly, and reply to the client they captured (a client that
// left gets nothing).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/spawn.h"
#include "base/async/task.h"
#include "node/core/power/power_hub.h"
#include "node/core/power/wake_book.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/settings/node_settings.h"
#include "node/wire/message/power_command.h"
#include "node/wire/state/wire_power.h"
#include "platform/instance/log_lines.h"

namespace varnel::platform {
class IdentityStore;
}  // namespace varnel::platform

namespace varnel::kit {

class PowerDesk : public std::enable_shared_from_this<PowerDesk> {
 public:
  struct Services {
    base::Executor& executor;
    base::BlockingPool& pool;
    base::Clock& clock;
    platform::LogLines log;
    // Shared by the node and the desk's background work: a setup (minutes, behind the admin
    // prompt) or a loop pass (a check takes seconds) that ends after the node is gone still
    // writes its outcome to a live hub.
    std::shared_ptr<core::PowerHub> hub;
    // Where power-lock.json lives.
    std::filesystem::path dataFolder;
    // The node's settings now, and a change of the power settings (written in its turn).
    std::function<const NodeSettings&()> settings;
    std::function<base::Task<BooksDesk::PowerSettingsChange>(std::function<void(NodeSettings&)>)>
        changeSettings;
    // This PC's name, and a machine's name in the device network (none: unknown there).
    std::function<std::string()> nodeName;
    std::function<std::optional<std::string>(const std::string&)> machineName;
    // The wake information of other PCs; none where the node keeps no wake book.
    core::WakeBook* wakeBook = nullptr;
    // A session with a running agent is working.
    std::function<bool()> anySessionWorking;
    // Marks the node state changed and schedules a publish.
    std::function<void()> publish;
    // Seconds the loop waits between passes, and between a notice and a power action.
    base::Clock::Duration loopPeriod = std::chrono::seconds(30);
    base::Clock::Duration checkPeriod = std::chrono::seconds(600);
    base::Clock::Duration actionDelay = std::chrono::seconds(1);
    base::Clock::Duration wakeRetryPause = std::chrono::milliseconds(200);
  };

  static std::shared_ptr<PowerDesk> create(Services services);

  // What the desk reads of areas its folder does not reach: a machine's name in the device
  // network (none: unknown there), whether a session with a running agent is working, and
  // the node's state mark.
  class Around {
   public:
    virtual ~Around() = default;
    virtual std::optional<std::string> machineName(const std::string& machine) const = 0;
    virtual bool anySessionWorking() const = 0;
    virtual void stateChanged() = 0;
  };
  // The desk over the node's areas: the settings and their change from the books (held
  // weakly: the defaults, and no change, once the desk is gone), this PC's name from the
  // identity (held weakly), the rest through `around`.
  struct Areas {
    base::Executor& executor;
    base::BlockingPool& pool;
    base::Clock& clock;
    platform::LogLines log;
    std::shared_ptr<core::PowerHub> hub;
    std::filesystem::path dataFolder;
    std::weak_ptr<BooksDesk> books;
    std::weak_ptr<platform::IdentityStore> identity;
    core::WakeBook* wakeBook = nullptr;
    std::shared_ptr<Around> around;
  };
  static std::shared_ptr<PowerDesk> create(Areas areas);

  // A "power.*" message from an authenticated client.
  void command(const wire::PowerCommand& command, const std::shared_ptr<ClientConnection>& client);
  // The node state's power record, read now.
  wire::WirePower makePower() const;
  // Decides keep-awake from the setting and the sessions; switches only on a change.
  void updateKeepAwake();
  // Starts the power loop (replacing a running one) and stops it.
  void startLoop();
  void stopLoop();
  // GET /api/power/info: this PC's LAN as last read.
  std::vector<wire::WireLAN> lan() const { return services_.hub->lan(); }

 private:
  explicit PowerDesk(Services services) : services_(std::move(services)) {}

  struct SetupAutoLogin {
    std::optional<std::string> password;  // enable; none: disable
    bool lockOnStart = true;
  };

  void changeSettings(const std::shared_ptr<ClientConnection>& client,
                      std::function<void(NodeSettings&)> edit);
  void perform(core::PowerAction action, const std::shared_ptr<ClientConnection>& client);
  void wake(const std::string& machine, const std::shared_ptr<ClientConnection>& client);
  void runSetup(std::optional<SetupAutoLogin>&& request,
                const std::shared_ptr<ClientConnection>& client);
  void finishSetup(const wire::WirePower::SetupResult& result,
                   const std::shared_ptr<ClientConnection>& client);
  // The lock after an automatic sign-in, made to run off the actor.
  std::function<void()> autoLoginLock() const;
  static base::Task<void> loop(std::weak_ptr<PowerDesk> weak);

  Services services_;
  std::optional<bool> keepAwakeWanted_;
  base::SpawnHandle loopTask_;
};

}  // namespace varnel::kit
