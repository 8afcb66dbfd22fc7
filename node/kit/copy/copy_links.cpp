// The copies other PCs' nodes ask here, over the node's areas.
#include <memory>
#include <utility>

#include "node/kit/copy/local_copies.h"
#include "node/kit/net/net_supervisor.h"

namespace varnel::kit {

std::shared_ptr<LocalCopies> LocalCopies::create(Areas areas) {
  // Cleaned before the copies exist: no copy can start on a part file a run before left.
  auto partFiles = resumePartFiles(areas.dataFolder / "part-files-received.txt", areas.log);
  return create(Services{
      .executor = areas.executor,
      .log = areas.log,
      .clients = areas.clients,
      .shellsAllowed = std::move(areas.shellsAllowed),
      .home = std::move(areas.home),
      .selfNode = areas.selfNode,
      .network = [supervisor = areas.net] {
        auto held = supervisor.lock();
        return held ? held->current() : wire::WireNet::off();
      },
      .access = PeerFiles::through(areas.net, areas.secret),
      .files = std::move(areas.files),
      .runPull = [&pool = areas.pool, lane = base::PoolLane::of(base::Uuid::random())](std::function<void()> run) {
        pool.run(std::move(run), base::Job(), lane);
      },
      .partFiles = std::move(partFiles)});
}

}  // namespace varnel::kit
