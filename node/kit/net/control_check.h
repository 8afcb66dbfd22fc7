#pragma once
// ControlCheck: the owner's check of whether this PC could be the device network's control
// PC. It runs `varnel-net check-control --json` (with "--keep 2m" when asked to keep the
// probe address open), reads the first line as the report, and tells the owners every step
// as a `WireControlCheck`: running, reported (kept open while a "needsConfirmation" check
// waits), ended. One check at a time: asking while one runs repeats the state.
//
//   auto check = ControlCheck::create(services);   // on the node's actor
//   check->check(true);                             // the owners hear "running"
//   check->stop();                                  // at node stop: 1 s grace, not awaited
//
// Refused (the last report stays shown) while this PC runs the control server (it uses the
// same port), when the helper is missing, or when it cannot be started.
//
// Threading contract: on `executor` (the node's actor) only; the child's events are read
// by a task on it that holds the check weakly.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/serial_executor.h"
#include "node/kit/net/net_child.h"
#include "node/wire/state/wire_control_report.h"

namespace varnel::kit {

class ClientHub;
class NetSupervisor;

class ControlCheck : public std::enable_shared_from_this<ControlCheck> {
 public:
  static constexpr std::string_view kControlRunning =
      "이 기기가 제어 PC로 도는 동안에는 조사할 수 없어요. 같은 포트를 써요.";
  static constexpr std::string_view kHelperMissing = NetChild::kHelperMissing;
  static constexpr std::string_view kUnreadable = "조사 결과를 읽지 못했어요";

  struct Services {
    base::SerialExecutor& executor;
    base::BlockingPool& pool;
    NetChild::Services children;
    std::function<std::optional<std::string>()> locateHelper;
    std::vector<std::string> environment;  // "KEY=VALUE"
    // This PC runs the control server now.
    std::function<bool()> controlRunning;
    // Sends the state to the owners.
    std::function<void(const wire::WireControlCheck&)> tell;
  };

  static std::shared_ptr<ControlCheck> create(Services services);
  // The node's check (control_links.cpp): the helper found where the network's is, whether
  // the supervisor runs the control server, the owners told through the clients hub (both
  // held weakly).
  struct Areas {
    base::SerialExecutor& executor;
    base::BlockingPool& pool;
    NetChild::Services children;
    // The helper's configured place; the usual places when absent.
    std::optional<std::string> helperPath;
    std::map<std::string, std::string> environment;
    std::weak_ptr<NetSupervisor> net;
    std::weak_ptr<ClientHub> clients;
  };
  static std::shared_ptr<ControlCheck> create(Areas areas);

  void check(bool keep);
  const wire::WireControlCheck& state() const { return state_; }
  // A check still running is stopped (1 s of grace) and not awaited.
  void stop();

 private:
  explicit ControlCheck(Services services) : services_(std::move(services)) {}
  void refuse(std::string error);
  void reported(std::optional<wire::WireControlReport> report, bool keep);
  void ended(int code);
  static base::Task<void> run(std::weak_ptr<ControlCheck> weak, std::string helper, bool keep);

  Services services_;
  bool starting_ = false;
  std::shared_ptr<NetChild> process_;
  wire::WireControlCheck state_;
};

}  // namespace varnel::kit
