#include "node/kit/server/file_route.h"

#include <utility>

#include "node/core/fileaccess/file_routes.h"

namespace varnel::kit {

namespace {

http::HTTPServer::Response responseOf(core::FileRouteAnswer answer) {
  http::HTTPServer::Response response;
  response.status = answer.status;
  for (auto& [name, value] : answer.headers) response.headers[name] = std::move(value);
  response.body = std::move(answer.body);
  return response;
}

}  // namespace

bool isFileRouteAction(const std::string& action) {
  return action == "content" || action == "folder" || action == "tree" || action == "attachments";
}

base::Task<http::HTTPServer::Response> fileRoute(FileArea& files, base::BlockingPool& pool,
                                                 const http::HTTPServer::Request& request, std::string action) {
  core::FileRouteRequest plain{.method = request.method,
                               .query = {request.query.begin(), request.query.end()},
                               .body = request.body};
  if (auto range = request.headers.find("range"); range != request.headers.end()) plain.rangeHeader = range->second;
  if (action == "attachments") {
    std::optional<std::filesystem::path> folder;
    if (auto session = core::FileRoutes::attachmentSession(plain)) folder = files.sessionFolder(*session);
    auto answering = base::offThread(pool, [store = files.sharedStore(), &plain, folder, now = files.now()] {
      return core::FileRoutes::attachments(*store, plain, folder, now);
    });
    co_return responseOf(co_await answering);
  }
  auto answering = base::offThread(pool, [service = files.service(), &plain, action] {
    return core::FileRoutes::files(service, action, plain, core::FileReach::screen());
  });
  co_return responseOf(co_await answering);
}

}  // namespace varnel::kit
