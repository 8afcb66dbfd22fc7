/*
 * Assembles the hello from two sources: facts the caller passes in, and choices fixed by the
 * core's tables of models, permission modes and effort levels. Nothing is looked up at run time
 * beyond these, so equal facts give an equal hello.
 */
#include "node/kit/client/wire_builders.h"

#include "node/core/terminal/mode_line.h"
#include "node/core/terminal/session_defaults.h"
#include "node/core/terminal/slash_commands.h"
#include "platform/instance/node_info.h"

namespace varnel::kit {

// Takes the facts by value so their strings and lists can be moved into the hello instead of
// copied.
wire::WireHello makeHello(HelloFacts facts) {
  wire::WireHello hello;
  hello.nodeID = facts.nodeID;
  hello.name = std::move(facts.name);
  hello.os = std::string(platform::NodeInfo::os);
  hello.version = std::string(platform::NodeInfo::version);
  hello.protocolVersion = platform::NodeInfo::protocolVersion;
  hello.home = std::move(facts.home);
  hello.roots = std::move(facts.roots);
  // Clients get the choices in the table's order, so reordering the table reorders what they see.
  for (core::ModelChoice choice : core::ModelChoices::allCases)
    hello.models.push_back({.value = std::string(core::ModelChoices::rawValue(choice)),
                            .title = std::string(core::ModelChoices::title(choice)),
                            .detail = std::string(core::ModelChoices::detail(choice)),
                            .command = core::ModelChoices::command(choice)});
  // Goes through the selectable modes, not all modes, and leaves detail and command unset.
  for (core::PermissionMode mode : core::ModeLine::selectable)
    hello.permissionModes.push_back({.value = std::string(core::PermissionModes::rawValue(mode)),
                                     .title = std::string(core::ModeLine::title(mode))});
  for (core::EffortLevel level : core::EffortLevels::allCases)
    hello.efforts.push_back({.value = std::string(core::EffortLevels::rawValue(level)),
                             .title = std::string(core::EffortLevels::title(level)),
                             .command = core::EffortLevels::command(level)});
  // Stays none when the caller gave no features, which differs from an empty list.
  hello.features = std::move(facts.features);
  hello.modelCatalog = std::move(facts.catalog);
  return hello;
}

}  // namespace varnel::kit
