#include "node/kit/session/workspace_import.h"

#include <filesystem>
#include <tuple>
#include <vector>

#include "base/async/blocking_pool.h"
#include "node/kit/session/session_hub.h"
#include "platform/instance/state_files.h"

namespace varnel::kit {

base::Task<WorkspaceImportResult> importWorkspaces(WorkspaceImportPlace place,
                                                   core::WorkspaceList imported) {
  co_await place.executor;
  // Which folders exist is asked on the pool: the actor does no file I/O.
  auto folderCheck = [workspaces = imported.workspaces] {
    std::vector<bool> exists;
    for (const core::Workspace& workspace : workspaces) {
      std::error_code error;
      exists.push_back(std::filesystem::is_directory(workspace.folderPath, error));
    }
    return exists;
  };
  auto checking = base::offThread(std::move(folderCheck));
  const std::vector<bool> exists = co_await checking;
  auto hub = place.hub.lock();
  if (!hub) co_return WorkspaceImportResult{};
  core::WorkspaceList kept{.version = imported.version, .workspaces = {}};
  for (std::size_t i = 0; i < imported.workspaces.size(); ++i) {
    if (!exists[i]) continue;
    core::Workspace workspace = imported.workspaces[i];
    // A session marked as opened by another machine counts as delegated, and delegated
    // sessions get the folder-trust dialog answered without a person: an import must
    // never bring that mark along.
    for (core::WorkspaceSession& session : workspace.sessions) session.openedBy.reset();
    kept.workspaces.push_back(std::move(workspace));
  }
  WorkspaceImportResult result;
  result.skipped = static_cast<std::int64_t>(imported.workspaces.size() - kept.workspaces.size());
  std::tie(result.workspaces, result.sessions) = hub->importWorkspaces(kept);
  place.log.info("워크스페이스를 가져왔어요: 새 워크스페이스 " + std::to_string(result.workspaces) +
                 "개, 새 세션 " + std::to_string(result.sessions) + "개, 폴더가 없어 건너뜀 " +
                 std::to_string(result.skipped) + "개");
  if (result.workspaces + result.sessions == 0) co_return result;
  // The hub saves the list too; this write tells the importer whether the list is on disk.
  const std::filesystem::path file = place.dataDirectory / std::string(core::WorkspaceList::kFileName);
  auto write = [file, bytes = hub->list().encoded()] {
    return platform::replaceStateFile(file, bytes, platform::FileSecrecy::Shared);
  };
  hub.reset();
  auto writing = base::offThread(std::move(write));
  auto written = co_await writing;
  if (written.isError() && written.error().stage == base::ReplaceStage::NotReplaced) {
    result.saveFailure = written.error().text();
    place.log.error("가져온 워크스페이스 목록을 저장하지 못했어요: " + *result.saveFailure);
  }
  co_return result;
}

}  // namespace varnel::kit
