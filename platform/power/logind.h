#pragma once
// Logind: the PC's power functions as systemd-logind offers them on the system D-Bus
// (org.freedesktop.login1): whether the PC may sleep, restart or power off, doing so, the
// inhibitor lock that keeps it awake, and locking the user's session.
//
// One interface, so that the node's power logic runs against a fake in tests and against a
// private bus with a stand-in logind in the real checks:
//
//   auto logind = Logind::system();                       // the system bus
//   auto canSleep = logind->can(LogindAction::Suspend);         // Result<bool>
//   auto lock = logind->inhibit("sleep:idle", "varnel-node", "…", "block");  // a descriptor
//
// Every call opens its own bus connection and closes it before returning (an inhibitor
// lock lives in the returned descriptor, not in the connection), so no connection is shared
// between threads.
//
// Thread safety: thread-safe. Every call blocks for one method call (bounded at 25 s;
// abilities() by its own bound).

#include <chrono>
#include <memory>
#include <string>

#include "base/files/unique_fd.h"
#include "base/result.h"

namespace varnel::platform {

enum class LogindAction { Suspend, Reboot, PowerOff };

// What logind answered "yes" for.
struct LogindAbilities {
  bool suspend = false;
  bool reboot = false;
  bool powerOff = false;
  bool operator==(const LogindAbilities&) const = default;
};

class Logind {
 public:
  virtual ~Logind() = default;

  // Can<Action>: true only for the answer "yes" ("challenge" would need someone at this
  // screen to type a password; "no" and "na" are refusals). Fails when the bus or logind
  // cannot be reached.
  virtual base::Result<bool> can(LogindAction action) = 0;
  // The three Can<Action> questions on one connection, sent together and answered within
  // `bound` in all (the connection's handshake included): a hung bus costs `bound`, not a
  // method timeout per question. An action whose question fails is false; fails when the
  // bus cannot be reached or the answers are not all in by then.
  virtual base::Result<LogindAbilities> abilities(std::chrono::milliseconds bound) = 0;
  // Suspend / Reboot / PowerOff without an interactive authorisation prompt.
  virtual base::Result<void> perform(LogindAction action) = 0;
  // Inhibit(what, who, why, mode): the lock holds while the descriptor stays open.
  virtual base::Result<base::UniqueFd> inhibit(const std::string& what, const std::string& who,
                                               const std::string& why,
                                               const std::string& mode) = 0;
  // LockSession("auto"): the caller's session, else the user's graphical one.
  virtual base::Result<void> lockSession() = 0;

  // logind on the system bus (sd_bus_open_system, which honours
  // DBUS_SYSTEM_BUS_ADDRESS).
  static std::shared_ptr<Logind> system();
  // logind on the bus at `address` ("unix:path=/tmp/…/bus"): the tests' private bus.
  static std::shared_ptr<Logind> atAddress(std::string address);
};

}  // namespace varnel::platform
