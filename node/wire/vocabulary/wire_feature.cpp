/*
 * Builds the ordered list of feature names a node announces and cuts it down for share guests.
 * helloOrder starts from a fixed table and appends names that depend on the given conditions;
 * guestSubset then filters such a list through toldToGuests, which looks names up in a second
 * table. Nothing here keeps state between calls.
 */
#include "node/wire/vocabulary/wire_feature.h"

#include <algorithm>
#include <array>

namespace varnel::wire::WireFeature {
namespace {

// The size is written out, so change it with the list: an extra name does not compile, but a
// missing one leaves an empty name at the end.
constexpr std::array<std::string_view, 49> kAlways = {
    shells,
    agentChat,
    nodeSettings,
    setupTerminal,
    presence,
    appToken,
    importWorkspaces,
    machineShells,
    account,
    power,
    externalSessions,
    idlePorts,
    screenVideoRelay,
    accountSession,
    terminalFont,
    powerSetup,
    externalTakeover,
    onboarding,
    sessionGroups,
    sessionNames,
    attachments,
    attachFolders,
    modelPicker,
    chatPrompts,
    focusDelta,
    liveReply,
    chatPaging,
    claudeUpdates,
    turnActivity,
    usageRefresh,
    subagentsFollowSessionMode,
    remoteSessions,
    terminalSizeVote,
    turnActivityBackground,
    thoughtSegments,
    taskList,
    remoteFiles,
    notices,
    feedback,
    screenReadiness,
    placedAttachments,
    promptSuggestion,
    remoteRun,
    remoteCopy,
    chatMemos,
    chatSearch,
    historySearch,
    sessionMute,
    sessionSharing,
};

// The guest policy's set: what a share guest's client needs to follow a chat.
constexpr std::array<std::string_view, 16> kGuest = {
    agentChat,       presence,     chatPrompts,  focusDelta,
    liveReply,       chatPaging,   turnActivity, turnActivityBackground,
    thoughtSegments, taskList,     notices,      promptSuggestion,
    chatSearch,      sessionNames, sessionMute,  sessionSharing,
};

}  // namespace

// Gives 50 names when no condition holds and 54 when the screen is servable, the input helper is
// present and the build is not packaged.
std::vector<std::string> helloOrder(const Conditions& conditions) {
  std::vector<std::string> names(kAlways.begin(), kAlways.end());
  names.emplace_back(promptPolish);
  if (conditions.screenServable) {
    names.emplace_back(screenVideo);
    names.emplace_back(screenMonitors);
  }
  if (conditions.inputSourceHelper) names.emplace_back(screenInputSource);
  if (conditions.screenServable && !conditions.packagedBuild) {
    names.emplace_back(screenSecureDesktop);
  }
  return names;
}

bool toldToGuests(std::string_view name) {
  return std::find(kGuest.begin(), kGuest.end(), name) != kGuest.end();
}

// Keeps the announced order and adds nothing, so a guest name absent from the input stays absent.
std::vector<std::string> guestSubset(std::span<const std::string> announced) {
  std::vector<std::string> names;
  for (const std::string& name : announced) {
    if (toldToGuests(name)) names.push_back(name);
  }
  return names;
}

}  // namespace varnel::wire::WireFeature
