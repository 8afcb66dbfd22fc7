// The groups' source through the device network's remembered sign-in, and the node's hub.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/kit/groups/session_groups_hub.h"
#include "node/kit/net/net_supervisor.h"

namespace varnel::kit {

// The closures share only the weak pointer and lock it on each call, so the hub does not keep the
// supervisor alive between calls. The locked pointer stays in the coroutine until the awaited task
// ends, so the supervisor lasts through a request already under way.
SessionGroupsHub::Source SessionGroupsHub::through(std::weak_ptr<NetSupervisor> net) {
  return Source{.account = [net]() -> base::Task<std::optional<std::string>> {
                  auto supervisor = net.lock();
                  if (!supervisor) co_return std::nullopt;
                  auto asking = supervisor->signedInEmail();
                  co_return co_await asking;
                },
                .fetch = [net]() -> base::Task<Outcome<wire::WireSessionGroups>> {
                  auto supervisor = net.lock();
                  // The hub asks for the account first, so this covers a supervisor that went away
                  // between the two calls; the hub shows it as SignedOut.
                  if (!supervisor) co_return AccountFailure{AccountFailure::Kind::SignIn};
                  auto asking = supervisor->sessionGroups();
                  co_return co_await asking;
                },
                .save = [net](std::vector<wire::WireSessionGroups::Group> groups,
                              std::int64_t baseVersion) -> base::Task<Outcome<AccountService::GroupsSave>> {
                  auto supervisor = net.lock();
                  if (!supervisor) co_return AccountFailure{AccountFailure::Kind::SignIn};
                  auto asking = supervisor->saveSessionGroups(std::move(groups), baseVersion);
                  co_return co_await asking;
                }};
}

SessionGroupsHub::Made SessionGroupsHub::create(base::SerialExecutor& node, std::weak_ptr<NetSupervisor> net,
                                                 Timing timing) {
  Made made;
  made.executor = std::make_unique<base::SerialExecutor>("groups", node.clock());
  made.executor->useBlockingPool(*node.blockingPool());
  // The hub keeps a reference to the heap object behind `made.executor`, not to the unique_ptr, so
  // moving Made out leaves that reference valid.
  made.hub = create(Services{.executor = *made.executor, .source = through(std::move(net)), .timing = timing});
  return made;
}

}  // namespace varnel::kit
