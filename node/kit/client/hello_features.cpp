/*
 * Filters the wire's ordered feature list by a table of served names. `featuresNotServed` takes
 * the widest list the wire can give and keeps what the table lacks; `helloFeatureList` then takes
 * the list for the node's real conditions and drops whatever is in that set. The table's own order
 * has no effect, since the order of the result comes from `helloOrder`. A name the wire gains but
 * the table does not is hidden until it is added here.
 */
#include "node/kit/client/hello_features.h"

#include <algorithm>
#include <iterator>

namespace varnel::kit {

namespace {

// The names whose subsystems the node serves. Hidden: the secure
// desktop (there is none on Linux) and the input-source switch. The screen's own
// names still follow the hello's conditions (a screen that can be served); its relay to
// another PC (`/screen?machine=`) needs none here.
constexpr std::string_view kServedFeatures[] = {
    wire::WireFeature::shells,           wire::WireFeature::agentChat,
    wire::WireFeature::nodeSettings,     wire::WireFeature::setupTerminal,
    wire::WireFeature::presence,         wire::WireFeature::appToken,
    wire::WireFeature::importWorkspaces, wire::WireFeature::machineShells,
    wire::WireFeature::power,            wire::WireFeature::externalSessions,
    wire::WireFeature::screenVideoRelay,
    wire::WireFeature::terminalFont,     wire::WireFeature::powerSetup,
    wire::WireFeature::externalTakeover, wire::WireFeature::onboarding,
    wire::WireFeature::sessionNames,     wire::WireFeature::attachments,
    wire::WireFeature::attachFolders,    wire::WireFeature::modelPicker,
    wire::WireFeature::chatPrompts,      wire::WireFeature::focusDelta,
    wire::WireFeature::liveReply,        wire::WireFeature::chatPaging,
    wire::WireFeature::claudeUpdates,    wire::WireFeature::turnActivity,
    wire::WireFeature::usageRefresh,     wire::WireFeature::subagentsFollowSessionMode,
    wire::WireFeature::terminalSizeVote, wire::WireFeature::turnActivityBackground,
    wire::WireFeature::thoughtSegments,  wire::WireFeature::taskList,
    wire::WireFeature::notices,          wire::WireFeature::promptSuggestion,
    wire::WireFeature::chatMemos,        wire::WireFeature::chatSearch,
    wire::WireFeature::historySearch,    wire::WireFeature::sessionMute,
    wire::WireFeature::promptPolish,     wire::WireFeature::screenReadiness,
    wire::WireFeature::screenVideo,      wire::WireFeature::screenMonitors,
    wire::WireFeature::idlePorts,        wire::WireFeature::remoteRun,
    wire::WireFeature::remoteCopy,       wire::WireFeature::remoteFiles,
    wire::WireFeature::account,          wire::WireFeature::accountSession,
    wire::WireFeature::sessionSharing,   wire::WireFeature::remoteSessions,
    wire::WireFeature::sessionGroups,    wire::WireFeature::feedback};

}  // namespace

std::set<std::string, std::less<>> featuresNotServed() {
  // Both conditions are on so that names depending on them are judged too. With one off, its
  // unserved names would be missing from the set, and could then be announced once the condition
  // holds.
  const wire::WireFeature::Conditions every{.screenServable = true, .inputSourceHelper = true};
  std::set<std::string, std::less<>> hidden;
  for (std::string& name : wire::WireFeature::helloOrder(every))
    if (std::find(std::begin(kServedFeatures), std::end(kServedFeatures), name) ==
        std::end(kServedFeatures))
      hidden.insert(std::move(name));
  // Empty when the table covers every name the wire lists.
  return hidden;
}

std::vector<std::string> helloFeatureList(const wire::WireFeature::Conditions& conditions,
                                          const std::set<std::string, std::less<>>& hidden) {
  std::vector<std::string> names;
  // Survivors keep their order: a list of a, b, c with b hidden gives a, c. Hidden names that
  // these conditions do not produce simply never match, so one hidden set serves under any
  // conditions.
  for (std::string& name : wire::WireFeature::helloOrder(conditions))
    if (!hidden.contains(name)) names.push_back(std::move(name));
  return names;
}

}  // namespace varnel::kit
