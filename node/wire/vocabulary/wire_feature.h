#pragma once
// WireFeature: the capability names that a node, its clients and the nodes of the
// user's other PCs exchange, so that each side uses only what the other side
// understands. A node lists its names in the hello's `features`; a client
// announces its own with "screen.features"; a node looks for a name in another
// node's hello before a cross-machine operation. Names compare as exact,
// case-sensitive texts; a name one side does not know is ignored by it.
//
//   hello.features = WireFeature::helloOrder({.screenServable = true});
//   guestHello.features = WireFeature::guestSubset(*hello.features);
//
// Each constant's text is its own name, except `importWorkspaces`, whose wire
// text is "import". "screen", "fullDiskAccess" and "screenClipboard" belong to
// the vocabulary but this node never announces or tests them.
//
// Thread safety: constants and pure functions; safe from any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::wire {

namespace WireFeature {

inline constexpr std::string_view shells = "shells";
inline constexpr std::string_view agentChat = "agentChat";
inline constexpr std::string_view nodeSettings = "nodeSettings";
inline constexpr std::string_view setupTerminal = "setupTerminal";
inline constexpr std::string_view presence = "presence";
inline constexpr std::string_view appToken = "appToken";
inline constexpr std::string_view importWorkspaces = "import";
inline constexpr std::string_view screen = "screen";
inline constexpr std::string_view machineShells = "machineShells";
inline constexpr std::string_view account = "account";
inline constexpr std::string_view accountSession = "accountSession";
inline constexpr std::string_view power = "power";
inline constexpr std::string_view powerSetup = "powerSetup";
inline constexpr std::string_view externalSessions = "externalSessions";
inline constexpr std::string_view sessionMute = "sessionMute";
inline constexpr std::string_view sessionSharing = "sessionSharing";
inline constexpr std::string_view externalTakeover = "externalTakeover";
inline constexpr std::string_view onboarding = "onboarding";
inline constexpr std::string_view sessionGroups = "sessionGroups";
inline constexpr std::string_view idlePorts = "idlePorts";
inline constexpr std::string_view screenVideo = "screenVideo";
inline constexpr std::string_view screenVideoRelay = "screenVideoRelay";
inline constexpr std::string_view screenMonitors = "screenMonitors";
inline constexpr std::string_view screenSecureDesktop = "screenSecureDesktop";
inline constexpr std::string_view terminalFont = "terminalFont";
inline constexpr std::string_view sessionNames = "sessionNames";
inline constexpr std::string_view attachments = "attachments";
inline constexpr std::string_view attachFolders = "attachFolders";
inline constexpr std::string_view modelPicker = "modelPicker";
inline constexpr std::string_view fullDiskAccess = "fullDiskAccess";
inline constexpr std::string_view chatPrompts = "chatPrompts";
inline constexpr std::string_view focusDelta = "focusDelta";
inline constexpr std::string_view liveReply = "liveReply";
inline constexpr std::string_view chatPaging = "chatPaging";
inline constexpr std::string_view claudeUpdates = "claudeUpdates";
inline constexpr std::string_view turnActivity = "turnActivity";
inline constexpr std::string_view usageRefresh = "usageRefresh";
inline constexpr std::string_view subagentsFollowSessionMode = "subagentsFollowSessionMode";
inline constexpr std::string_view screenInputSource = "screenInputSource";
inline constexpr std::string_view screenClipboard = "screenClipboard";
inline constexpr std::string_view screenReadiness = "screenReadiness";
inline constexpr std::string_view remoteSessions = "remoteSessions";
inline constexpr std::string_view terminalSizeVote = "terminalSizeVote";
inline constexpr std::string_view turnActivityBackground = "turnActivityBackground";
inline constexpr std::string_view thoughtSegments = "thoughtSegments";
inline constexpr std::string_view taskList = "taskList";
inline constexpr std::string_view remoteFiles = "remoteFiles";
inline constexpr std::string_view notices = "notices";
inline constexpr std::string_view feedback = "feedback";
inline constexpr std::string_view placedAttachments = "placedAttachments";
inline constexpr std::string_view promptSuggestion = "promptSuggestion";
inline constexpr std::string_view remoteRun = "remoteRun";
inline constexpr std::string_view remoteCopy = "remoteCopy";
inline constexpr std::string_view chatMemos = "chatMemos";
inline constexpr std::string_view chatSearch = "chatSearch";
inline constexpr std::string_view promptPolish = "promptPolish";
inline constexpr std::string_view historySearch = "historySearch";

// What decides the names a node announces beyond the fixed ones.
struct Conditions {
  // The node can serve its screen: the screen helper is found and, where the
  // screen needs operating-system permissions, the readiness can serve.
  bool screenServable = false;
  // The keyboard input-source helper program is found.
  bool inputSourceHelper = false;
  // The node runs as a packaged (store) build.
  bool packagedBuild = false;
  bool operator==(const Conditions&) const = default;
};

// The hello's `features` list in its fixed order: the 49 fixed names,
// "promptPolish", then "screenVideo" and "screenMonitors" (screen servable),
// "screenInputSource" (helper found), "screenSecureDesktop" (screen servable and
// not a packaged build).
std::vector<std::string> helloOrder(const Conditions& conditions);

// True for the 16 names a share guest may be told of.
bool toldToGuests(std::string_view name);

// The names of `announced` that a share guest may be told of, in the same order.
std::vector<std::string> guestSubset(std::span<const std::string> announced);

}  // namespace WireFeature

}  // namespace varnel::wire
