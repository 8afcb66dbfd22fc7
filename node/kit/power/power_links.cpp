// The power desk over the node's areas.
#include <memory>
#include <string>
#include <utility>

#include "node/kit/power/power_desk.h"
#include "platform/instance/node_identity.h"

namespace varnel::kit {

namespace {

// The answer once the books desk is gone: nothing changed and no failure, so the caller has no
// error to report.
base::Task<BooksDesk::PowerSettingsChange> settingsUnchanged() {
  co_return BooksDesk::PowerSettingsChange{.changed = false, .failure = std::nullopt};
}

}  // namespace

std::shared_ptr<PowerDesk> PowerDesk::create(Areas areas) {
  // Held weakly by the callbacks below, so the power desk does not keep the books desk alive.
  // `around` is shared instead and lives as long as the callbacks do.
  const std::weak_ptr<BooksDesk> books = areas.books;
  std::shared_ptr<Around> around = std::move(areas.around);
  return create(Services{
      .executor = areas.executor,
      .pool = areas.pool,
      .clock = areas.clock,
      .log = areas.log,
      .hub = std::move(areas.hub),
      .dataFolder = std::move(areas.dataFolder),
      // The reference stays valid while the books desk does (the node drops it last, off its
      // actor).
      .settings = [books, defaults = std::make_shared<const NodeSettings>()]() -> const NodeSettings& {
        // A reference is returned, so the fallback settings must live in the closure; a local
        // default would dangle as soon as the call ended.
        auto desk = books.lock();
        return desk ? desk->settings() : *defaults;
      },
      .changeSettings =
          [books](std::function<void(NodeSettings&)> edit) -> base::Task<BooksDesk::PowerSettingsChange> {
            auto desk = books.lock();
            if (!desk) return settingsUnchanged();
            return desk->changePowerSettings(std::move(edit));
          },
      .nodeName = [identity = std::move(areas.identity)] {
        auto store = identity.lock();
        // Once the identity store is gone the name is empty.
        return store ? store->current().name : std::string{};
      },
      .machineName = [around](const std::string& machine) { return around->machineName(machine); },
      .wakeBook = areas.wakeBook,
      .anySessionWorking = [around] { return around->anySessionWorking(); },
      .publish = [around] { around->stateChanged(); }});
}

}  // namespace varnel::kit
