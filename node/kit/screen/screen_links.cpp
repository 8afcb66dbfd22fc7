// The screen stream and its readiness watch as the node makes them.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/detached_thread.h"
#include "node/kit/screen/screen_display.h"
#include "node/kit/screen/screen_helper_process.h"
#include "node/kit/screen/screen_readiness_watch.h"
#include "node/kit/screen/screen_stream.h"
#include "platform/autostart.h"
#include "platform/process/process_spawner.h"

namespace varnel::kit {

std::shared_ptr<ScreenStream> ScreenStream::create(Areas areas) {
  return create(Services{
      .locate =
          [path = areas.helperPath, environment = areas.environment] {
            return ScreenHelper::locate(path, environment, platform::Autostart::executablePath());
          },
      .launch =
          [spawner = areas.spawner, environment = areas.environment, log = areas.log](
              const std::string& path,
              ScreenTransport::Callbacks callbacks) -> base::Result<std::shared_ptr<ScreenTransport>> {
        auto launched = ScreenHelperProcess::launch(*spawner, path, environment, std::move(callbacks), log);
        if (launched.isError()) return launched.releaseError();
        return std::shared_ptr<ScreenTransport>(launched.releaseValue());
      },
      .timers = areas.timers,
      .offload =
          [](std::function<void()> work) {
            if (base::DetachedThread::start("screen-work", work).isError()) work();
          },
      .log = areas.log,
      .timing = {}});
}

std::shared_ptr<ScreenReadinessWatch> ScreenReadinessWatch::create(base::Executor& executor, base::BlockingPool& pool,
                                                                   platform::LogLines log, const ScreenStream& stream,
                                                                   std::map<std::string, std::string> environment,
                                                                   std::function<void()> publish) {
  return create(Services{
      .executor = executor,
      .pool = pool,
      .log = std::move(log),
      .helperFound = [locate = stream.locate()] { return locate().has_value(); },
      .displayReachable = [environment = std::move(environment)] { return ScreenDisplay::reachable(environment); },
      .publish = std::move(publish)});
}

}  // namespace varnel::kit
