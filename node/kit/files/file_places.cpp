// The places the node's file area serves and hides.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "node/core/fileaccess/file_service.h"
#include "node/kit/files/file_area.h"
#include "platform/instance/node_paths.h"

namespace varnel::kit {

FileArea::Places FileArea::places(const std::map<std::string, std::string>& environment,
                                  const std::filesystem::path& dataFolder, const std::filesystem::path& settingsFolder,
                                  const std::filesystem::path& claudeProjects,
                                  const std::vector<std::string>& extraRoots) {
  const std::filesystem::path home = platform::NodePaths::homeFor(environment);
  Places places{.roots = core::FileService::defaultRoots(home.string()), .hidden = {}};
  places.roots.insert(places.roots.end(), extraRoots.begin(), extraRoots.end());
  // The projects folder's parent is taken as the agent's configured folder: /opt/agent/projects
  // gives /opt/agent, whose credentials and sessions are hidden below.
  const std::filesystem::path agentConfig = claudeProjects.parent_path();
  // An empty or relative path is dropped by the absolute check, so an empty settingsFolder adds no
  // entry. Nothing removes duplicates: with claudeProjects at .claude/projects under home, the
  // last two places repeat the two before them.
  for (const std::filesystem::path& place :
       {dataFolder, platform::NodePaths::stateDirectoryFor(environment), settingsFolder,
        home / ".claude" / ".credentials.json", home / ".claude" / "sessions", agentConfig / ".credentials.json",
        agentConfig / "sessions"})
    if (place.is_absolute()) places.hidden.push_back(place.string());
  return places;
}

}  // namespace varnel::kit
