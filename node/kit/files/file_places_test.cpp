// The places the node's file area serves and never serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "node/core/fileaccess/file_service.h"
#include "node/kit/files/file_area.h"
#include "platform/instance/node_paths.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// The usual roots come first, then the configured ones; the node's data and state, this run's
// agent settings and the agent's credentials and session records (in its configured folder
// and in the usual one) are hidden; a folder not given hides nothing.
TEST(FilePlaces, TheNodesOwnPlacesAreNeverServed) {
  const std::map<std::string, std::string> environment{{"HOME", "/home/ann"}};
  const FileArea::Places places = FileArea::places(environment, "/var/node", "/run/agent-settings",
                                                   "/opt/agent/projects", {"/srv/shared"});
  std::vector<std::string> roots = core::FileService::defaultRoots("/home/ann");
  roots.push_back("/srv/shared");
  EXPECT_EQ(places.roots, roots);
  // The state folder as the platform names it for that home (hidden when absolute).
  const fs::path state = platform::NodePaths::stateDirectoryFor(environment);
  std::vector<std::string> hidden{"/var/node"};
  if (state.is_absolute()) hidden.push_back(state.string());
  hidden.insert(hidden.end(), {
      "/run/agent-settings",
      "/home/ann/.claude/.credentials.json",
      "/home/ann/.claude/sessions",
      "/opt/agent/.credentials.json",
      "/opt/agent/sessions"});
  EXPECT_EQ(places.hidden, hidden);

  const FileArea::Places bare = FileArea::places(environment, "/var/node", fs::path(), "/opt/agent/projects", {});
  EXPECT_EQ(std::count(bare.hidden.begin(), bare.hidden.end(), std::string()), 0);
  EXPECT_EQ(bare.hidden.size(), hidden.size() - 1);
  EXPECT_EQ(bare.roots, core::FileService::defaultRoots("/home/ann"));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
