// The file area over the node's areas.
#include <memory>
#include <utility>

#include "node/kit/files/file_area.h"

namespace varnel::kit {

std::shared_ptr<FileArea> FileArea::create(Areas areas) {
  // The four callbacks below each hold a copy of this pointer, so the object stays alive as long
  // as one of them does, whatever becomes of areas. They call through it unchecked, so
  // areas.around must be non-null by the time a callback runs.
  std::shared_ptr<Around> around = std::move(areas.around);
  return create(Services{
      .executor = areas.executor,
      .pool = areas.pool,
      .clock = areas.clock,
      .log = areas.log,
      .dataFolder = std::move(areas.dataFolder),
      .roots = std::move(areas.places.roots),
      .hidden = std::move(areas.places.hidden),
      .sessionFolder = [around](const base::Uuid& session) { return around->sessionFolder(session); },
      .workspaceFolders = [around] { return around->workspaceFolders(); },
      .selfNode = areas.selfNode,
      .network = [around] { return around->network(); },
      .peerReaders = [around](const std::string& machine, bool includeAll) {
        return around->peerReaders(machine, includeAll);
      }});
}

}  // namespace varnel::kit
