// The node's gates over its areas: the sessions' side over the share book, the hub and the
// controls, and the dispatcher over the remote desk, each held weakly (the gates go before
// the areas, but a call that already took the dispatcher may outlive them).
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "node/kit/controls/session_controls.h"
#include "node/kit/gates/share_gates.h"
#include "node/kit/remote/remote_desk.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/shares/share_desk.h"

namespace varnel::kit {

namespace {

// Stops the build if the share desk's watch id is no longer std::int64_t, the id that create()
// hands out in Wired.
static_assert(std::is_same_v<ShareDesk::WatchID, std::int64_t>);

// Answers the gates' questions about a session by locking the area concerned for that one
// question. An area that is gone answers as if the session had no writer, were not hosted or had
// no known sender.
class AreaSessions final : public ShareGates::Sessions {
 public:
  AreaSessions(std::weak_ptr<ShareDesk> shares, std::weak_ptr<SessionHub> sessions,
               std::weak_ptr<SessionControls> controls)
      : shares_(std::move(shares)), sessions_(std::move(sessions)), controls_(std::move(controls)) {}

  bool hasWriter(const base::Uuid& session) const override {
    auto held = shares_.lock();
    return held && held->hasWriter(session);
  }
  bool hosted(const base::Uuid& session) const override {
    auto held = sessions_.lock();
    return held && held->host(session) != nullptr;
  }
  // The controls are asked only for a session the hub still hosts; for another one there is no
  // name to put on the card.
  std::optional<std::string> lastSender(const base::Uuid& session) const override {
    auto controls = controls_.lock();
    auto hub = sessions_.lock();
    if (!controls || !hub || !hub->host(session)) return std::nullopt;
    return controls->part(session).lastSender;
  }

 private:
  const std::weak_ptr<ShareDesk> shares_;
  const std::weak_ptr<SessionHub> sessions_;
  const std::weak_ptr<SessionControls> controls_;
};

// Reaches the remote desk for the gates without owning it, so a tools object held by a running
// call does not keep the desk alive.
class DeskTools final : public ShareGates::Tools {
 public:
  explicit DeskTools(std::weak_ptr<RemoteDesk> desk) : desk_(std::move(desk)) {}

  std::optional<std::string> machine(const base::WireJSON& arguments, const base::Uuid& caller) const override {
    auto held = desk_.lock();
    return held ? held->callMachine(arguments, caller) : std::nullopt;
  }
  // Hands on the weak pointer itself instead of a locked one, so nothing here holds the desk while
  // the call waits. RemoteDesk::call deals with a desk that has gone.
  base::Task<ShareGates::CallResult> run(std::string tool, base::WireJSON arguments, base::Uuid caller,
                                         ShareGates::HungUp hungUp) override {
    return RemoteDesk::call(desk_, std::move(tool), std::move(arguments), caller, std::move(hungUp));
  }

 private:
  const std::weak_ptr<RemoteDesk> desk_;
};

}  // namespace

std::shared_ptr<ShareGates::Tools> ShareGates::onDesk(std::weak_ptr<RemoteDesk> desk) {
  return std::make_shared<DeskTools>(std::move(desk));
}

// Builds the gates from the areas first and then hooks them to two events, since both callbacks
// need the finished object. The callbacks hold the gates weakly: the areas store them and would
// otherwise keep the gates alive.
ShareGates::Wired ShareGates::create(Areas areas) {
  auto gates = create(Services{.executor = areas.executor,
                               .clock = areas.clock,
                               .log = areas.log,
                               .sessions = std::make_shared<AreaSessions>(areas.shares, areas.sessions, areas.controls),
                               .tools = onDesk(areas.remote),
                               .marks = std::move(areas.marks),
                               .timing = {}});
  // A change in the share book can take a session's last writer away, and its open cards are then
  // refused. The watch id goes back to the caller in Wired.
  const ShareDesk::WatchID watch =
      areas.shares->watch([weak = std::weak_ptr<ShareGates>(gates)](ShareChange) -> base::Task<void> {
        if (auto held = weak.lock()) held->refuseWithoutWriter();
        co_return;
      });
  areas.sessions->onSessionEnded([weak = std::weak_ptr<ShareGates>(gates)](const base::Uuid& id) {
    if (auto held = weak.lock()) held->shareGatesCallerEnded(id);
  });
  return Wired{.gates = std::move(gates), .watch = watch};
}

}  // namespace varnel::kit
