// The groups' source through the device network's remembered sign-in.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/kit/groups/session_groups_hub.h"
#include "node/kit/net/net_supervisor.h"

namespace varnel::kit {

SessionGroupsHub::Source SessionGroupsHub::through(std::weak_ptr<NetSupervisor> net) {
  return Source{.account = [net]() -> base::Task<std::optional<std::string>> {
                  auto supervisor = net.lock();
                  if (!supervisor) co_return std::nullopt;
                  auto asking = supervisor->signedInEmail();
                  co_return co_await asking;
                },
                .fetch = [net]() -> base::Task<Outcome<wire::WireSessionGroups>> {
                  auto supervisor = net.lock();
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

}  // namespace varnel::kit
