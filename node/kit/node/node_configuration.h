#pragma once
// What a node is made from (its folders and its start-up configuration) and the counts its
// owner asks it for: named by the node program, the server and the tests without the node
// itself (node.h).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/core/power/power_system.h"
#include "node/kit/agent/claude_token.h"
#include "node/kit/agent/usage_refresh.h"
#include "node/kit/fonts/terminal_font_catalog.h"
#include "node/kit/groups/session_groups_hub.h"
#include "node/kit/push/push_notifier.h"
#include "node/kit/shares/share_desk.h"
#include "platform/process/process_spawner.h"

namespace varnel::kit {

// The node's folders: its data folder, this run's agent-settings folder and the agent's
// projects folder.
struct NodeFolders {
  std::filesystem::path dataDirectory;
  std::filesystem::path settingsDirectory;
  std::filesystem::path claudeProjects;
};

// The start-up configuration, built once by `run` and never changed. Only fields some part
// of the node reads are here.
struct NodeConfiguration {
  std::optional<std::string> claudePath;
  Environment environment;
  std::pair<int, int> terminalSize{120, 40};
  std::vector<std::string> fileRoots;
  std::optional<std::string> netHelperPath;
  std::optional<std::string> screenHelperPath;
  std::optional<std::string> inputSourceHelperPath;
  UsageTiming usageTiming;
  double polishTimeout = 20;
  // The share sync's retry and reconciliation periods.
  ShareTiming shareTiming;
  // Where the terminal font is looked for; the system's sources when absent.
  std::optional<TerminalFontCatalog::Sources> terminalFonts;
  // The PC's power operations, made with the node's process spawner (the setup's helper
  // and ethtool run through it); absent: an inert stand-in that does nothing.
  std::function<core::PowerSystem(std::shared_ptr<platform::ProcessSpawner>)> power;
  // The push queue's debounce and pauses, and the session groups' staleness and polling.
  PushNotifier::Timing pushTiming;
  SessionGroupsHub::Timing sessionGroupsTiming;
};

}  // namespace varnel::kit
