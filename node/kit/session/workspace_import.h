#pragma once
// Workspace import: the workspaces of a list kept elsewhere (another install's
// workspaces.json) whose folders exist on this PC join the hub's list, what is new starts,
// and the list is saved. The admin route's `import` runs it on the hub's executor.
//
//   auto result = co_await importWorkspaces({executor, hub, dataDirectory, log}, list);
//
// Lifetime: the hub is held weakly across the folder check and the write; once it is gone
// the import answers what it had (nothing, before the hub took the list).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async/executor.h"
#include "base/async/task.h"
#include "node/core/workspace/workspace_list.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

class SessionHub;

struct WorkspaceImportResult {
  std::int64_t workspaces = 0;  // new workspaces
  std::int64_t sessions = 0;    // new sessions, in new and existing workspaces
  std::int64_t skipped = 0;     // imported workspaces whose folder is not on this PC
  // Why workspaces.json could not be written; nothing when it was (or nothing was new).
  std::optional<std::string> saveFailure;
  bool operator==(const WorkspaceImportResult&) const = default;
};

// Where the import runs and what it writes to: the hub's executor (the executor outlives
// the call), the hub, the data folder holding workspaces.json, and the log its lines go to.
struct WorkspaceImportPlace {
  base::Executor& executor;
  std::weak_ptr<SessionHub> hub;
  std::filesystem::path dataDirectory;
  platform::LogLines log;
};

// Adds the workspaces and sessions of `imported` that the hub does not have (sessions lose
// any "opened by" mark: imported sessions were opened by no one here).
base::Task<WorkspaceImportResult> importWorkspaces(WorkspaceImportPlace place,
                                                   core::WorkspaceList imported);

}  // namespace varnel::kit
