// The desk's ways to the device network: the supervisor's, held weakly, and the answers of a
// PC in no network.
#include <memory>
#include <string>
#include <utility>

#include "base/async/blocking_pool.h"
#include "node/kit/copy/local_copies.h"
#include "node/kit/files/file_area.h"
#include "node/kit/net/gateway.h"
#include "node/kit/net/net_supervisor.h"
#include "node/kit/remote/remote_desk.h"
#include "node/kit/session/session_hub.h"

namespace varnel::kit {

namespace {

base::Task<PeerProbe> unansweredProbe() {
  co_return PeerProbe{std::nullopt, std::nullopt, std::nullopt, std::string(PeerProbe::kNoAnswer)};
}

base::Task<PeerSession::Opened> notJoined() {
  co_return Gateway::Unreachable{std::string(Gateway::kNotJoined), std::nullopt};
}

// Each step takes what it reaches by value: the desk (and this way with it) may go while a
// step waits; the supervisor is held for the step once it began.
base::Task<PeerProbe> probeThrough(std::weak_ptr<NetSupervisor> net, std::string machine, double timeout,
                                   base::Executor& executor) {
  auto held = net.lock();
  if (!held) co_return PeerProbe{std::nullopt, std::nullopt, std::nullopt, std::string(PeerProbe::kNoAnswer)};
  auto probing = PeerProbe::run(*held, std::move(machine), timeout, executor);
  co_return co_await probing;
}

base::Task<PeerSession::Opened> openThrough(std::weak_ptr<NetSupervisor> net, std::string machine, double timeout) {
  auto held = net.lock();
  if (!held) co_return Gateway::Unreachable{std::string(Gateway::kNotJoined), std::nullopt};
  auto opening = PeerSession::open(*held, std::move(machine), timeout);
  co_return co_await opening;
}

class SupervisorNetwork final : public RemoteDesk::Network {
 public:
  SupervisorNetwork(std::weak_ptr<NetSupervisor> net, std::string secret, base::Executor& executor)
      : net_(std::move(net)), secret_(std::move(secret)), executor_(executor) {}

  wire::WireNet record() const override {
    auto held = net_.lock();
    return held ? held->current() : wire::WireNet::off();
  }
  std::string selfMachine() const override { return record().id.value_or(""); }
  base::Task<PeerProbe> probe(std::string machine, double timeout) override {
    return probeThrough(net_, std::move(machine), timeout, executor_);
  }
  base::Task<PeerSession::Opened> openPeer(std::string machine, double timeout) override {
    return openThrough(net_, std::move(machine), timeout);
  }
  PeerFiles::Access access() const override { return PeerFiles::through(net_, secret_); }

 private:
  const std::weak_ptr<NetSupervisor> net_;
  const std::string secret_;
  base::Executor& executor_;
};

// The transfers over the file area: its service's grants reach the file routes at once (the
// service's sets are shared by its copies); a pull is made only while the area stands.
class AreaTransfers final : public RemoteDesk::Transfers {
 public:
  AreaTransfers(const std::shared_ptr<FileArea>& files, base::BlockingPool& pool)
      : area_(files), service_(files->service()), pool_(pool), lane_(base::PoolLane::of(base::Uuid::random())) {}

  void grant(const std::string& transfer, const std::string& machine,
             const std::vector<std::string>& paths) override {
    service_.sending().set(transfer, machine, paths);
  }
  void runPull(std::function<void()> run) override { pool_.run(std::move(run), base::Job(), lane_); }
  std::variant<std::shared_ptr<core::AttachmentPull>, std::string> makePull(
      const wire::ClientMessage::AttachFromMachine& request, core::AttachmentPull::Report report) override {
    auto held = area_.lock();
    if (!held) return std::string("Varnel Code on this PC is stopping");
    return held->agentPull(request, std::move(report));
  }

 private:
  const std::weak_ptr<FileArea> area_;
  // A copy of the area's service: its sets are shared, so a grant reaches the file routes.
  const core::FileService service_;
  base::BlockingPool& pool_;
  const base::PoolLane lane_;
};

}  // namespace

base::Task<PeerProbe> RemoteDesk::Network::probe(std::string machine, double timeout) {
  (void)machine;
  (void)timeout;
  return unansweredProbe();
}

base::Task<PeerSession::Opened> RemoteDesk::Network::openPeer(std::string machine, double timeout) {
  (void)machine;
  (void)timeout;
  return notJoined();
}

std::shared_ptr<RemoteDesk::Network> RemoteDesk::through(std::weak_ptr<NetSupervisor> net, std::string secret,
                                                         base::Executor& executor) {
  return std::make_shared<SupervisorNetwork>(std::move(net), std::move(secret), executor);
}

}  // namespace varnel::kit

namespace varnel::kit {

std::shared_ptr<RemoteDesk> RemoteDesk::create(Areas areas) {
  SessionHub& sessions = *areas.sessions;
  auto desk = create(Services{.executor = areas.executor,
                              .clock = areas.clock,
                              .sessions = sessions,
                              .network = through(areas.net, std::move(areas.secret), areas.executor),
                              .here = std::move(areas.here),
                              .environment = std::move(areas.environment),
                              .marks = std::move(areas.marks),
                              .log = areas.log,
                              .transfers = std::make_shared<AreaTransfers>(areas.files, areas.pool),
                              .partFiles = resumePartFiles(
                                  areas.dataFolder / "part-files-fetched.txt", areas.log),
                              .files = areas.files->service()});
  sessions.onSessionEnded([weak = std::weak_ptr<RemoteDesk>(desk),
                           hub = std::weak_ptr<SessionHub>(areas.sessions)](const base::Uuid& id) {
    auto remote = weak.lock();
    auto held = hub.lock();
    if (!remote) return;
    remote->remoteCallerEnded(id, held && held->host(id) ? Hosting::Stays : Hosting::Gone);
  });
  return desk;
}

}  // namespace varnel::kit
