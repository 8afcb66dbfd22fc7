#pragma once
// The node's folders on Linux: the data folder (VARNEL_NODE_DIR, else
// $XDG_DATA_HOME/varnel-node, else ~/.local/share/varnel-node; 0700), this run's private
// agent-settings folder, the agent's projects folder, and the data folder's lock that
// keeps a second node off it (two nodes on one folder would lose each other's writes).
//
// Thread safety: no state; every call blocks on file I/O.

#include <filesystem>

#include "base/result.h"
#include "node/kit/claude_token.h"
#include "node/kit/node.h"

namespace varnel::kit {

std::filesystem::path dataDirectory(const Environment& environment);
// Creates the data folder (0700) and this run's settings folder (0700, created new, under
// $XDG_RUNTIME_DIR when set, else the temporary folder).
base::Result<NodeFolders> standardFolders(const Environment& environment);
// Takes `node.lock` in the data folder for the life of the process (an flock released by
// the kernel when the process ends, also by kill -9). Fails with EWOULDBLOCK while
// another process holds it.
base::Result<int> lockDataDirectory(const std::filesystem::path& dataDirectory);

}  // namespace varnel::kit
