#include "node/kit/server/file_route.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "base/files/checked_files.h"
#include "http/server/response_stream.h"
#include "node/core/fileaccess/file_routes.h"

namespace varnel::kit {

namespace {

// What one read of a streamed range holds in memory, where the file is read from the disk.
// Each piece costs the actor and the reactor a wake-up each; at 256 KiB those halved a
// loopback read on a busy machine, and ten parallel readers stay near +10 MiB of node memory
// at this size.
constexpr std::int64_t kStreamPiece = 512 << 10;
// What one check of the page cache covers and one file segment queues: a whole range, so a
// range costs the actor one turn. A segment holds no memory, but a page evicted between the
// check and its sending (a client that stalls, memory pressure) is read from the disk by the
// reactor (a socket's room at a time), so a segment stays about ten milliseconds of sending
// on loopback. Each segment costs a turn of the actor and of the reactor between them: a
// 64 MiB whole read went from 0.75-0.83x nginx's rate to 0.82-0.92x with 32 MiB against 8.
constexpr std::int64_t kFileSegment = 32 << 20;

core::FileRouteRequest plainRequest(const http::HTTPServer::Request& request) {
  core::FileRouteRequest plain{.method = request.method,
                               .query = {request.query.begin(), request.query.end()},
                               .body = request.body};
  if (auto range = request.headers.find("range"); range != request.headers.end()) plain.rangeHeader = range->second;
  return plain;
}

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

base::Task<bool> streamFileContent(FileArea& files, base::BlockingPool& pool, base::PoolLane lane,
                                   std::shared_ptr<http::HTTPConnection> connection,
                                   const http::HTTPServer::Request& request, core::FileReach reach) {
  const core::FileRouteRequest plain = plainRequest(request);
  // The body under way: its stream, and where in the file it stands.
  struct Started {
    std::shared_ptr<http::ResponseStream> out;
    std::shared_ptr<base::UniqueFd> file;
    std::int64_t at = 0;
    std::int64_t left = 0;
    bool queued = false;  // a first segment went to the reactor
  };
  // The pool job that checks and opens the file also starts the answer with what the page
  // cache holds of its first segment: the reactor gets the head and the file's bytes in one
  // job straight from here, not after a turn of this task's executor.
  auto opening = base::offThread(pool, lane, [service = files.service(), &plain, &reach, connection]()
                                     -> std::optional<std::variant<core::FileRouteAnswer, Started>> {
    auto opened = core::FileRoutes::range(plain.query, plain.rangeHeader)
                      ? core::FileRoutes::openRanged(service, plain, reach)
                      : core::FileRoutes::openWhole(service, plain, reach);
    if (!opened) return std::nullopt;
    if (auto* answer = std::get_if<core::FileRouteAnswer>(&*opened)) return std::move(*answer);
    core::FileRoutes::RangeStream stream = std::get<core::FileRoutes::RangeStream>(std::move(*opened));
    Started started{.file = stream.range.file, .at = stream.range.start, .left = stream.range.count};
    const std::uint64_t length = static_cast<std::uint64_t>(started.left);
    const std::uint64_t cached =
        base::cachedLength(started.file->get(), static_cast<std::uint64_t>(started.at),
                           static_cast<std::uint64_t>(std::min(started.left, kFileSegment)));
    if (cached == 0) {
      started.out = connection->respondStream(responseOf(std::move(stream.head)), length,
                                              http::HTTPConnection::BodyFollows::Yes);
      return started;
    }
    started.out = connection->respondStream(
        responseOf(std::move(stream.head)), length,
        http::FileSegment{.file = started.file, .offset = static_cast<std::uint64_t>(started.at), .count = cached});
    started.at += static_cast<std::int64_t>(cached);
    started.left -= static_cast<std::int64_t>(cached);
    started.queued = true;
    return started;
  });
  auto opened = co_await opening;
  if (!opened) co_return false;
  if (auto* answer = std::get_if<core::FileRouteAnswer>(&*opened)) {
    connection->respond(responseOf(std::move(*answer)));
    co_return true;
  }
  Started started = std::get<Started>(std::move(*opened));
  const std::shared_ptr<http::ResponseStream> out = std::move(started.out);
  if (!out) co_return true;
  const std::shared_ptr<base::UniqueFd> file = std::move(started.file);
  std::int64_t at = started.at;
  std::int64_t left = started.left;
  if (started.queued) {
    auto draining = out->drained();
    if (!co_await draining) co_return true;
  }
  while (left > 0) {
    // What the page cache holds goes from there to the socket (sendfile on the reactor), no
    // byte of it copied through the node; what it lacks is read here on the pool, as the
    // reactor must never wait for the disk.
    const std::uint64_t cached =
        base::cachedLength(file->get(), static_cast<std::uint64_t>(at),
                           static_cast<std::uint64_t>(std::min(left, kFileSegment)));
    if (cached > 0) {
      auto sending = out->writeFile(file, static_cast<std::uint64_t>(at), cached);
      at += static_cast<std::int64_t>(cached);
      left -= static_cast<std::int64_t>(cached);
      if (!co_await sending) co_return true;
      continue;
    }
    const std::int64_t size = std::min(left, kStreamPiece);
    std::string spare = out->takeSpare();
    // Into a buffer the connection has sent already, once one is back.
    auto reading = base::offThread(pool, lane, [file, at, size, buffer = std::move(spare)]() mutable -> base::Result<std::string> {
      auto read = base::readAtInto(file->get(), static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(size), buffer);
      if (read.isError()) return read.releaseError();
      return std::move(buffer);
    });
    // A named awaiter: GCC 12 destroys a temporary one in a loop before the pool job ends.
    auto piece = co_await reading;
    // A file that shrank or failed: end() below cuts the connection short of its length.
    if (piece.isError() || piece.value().empty()) break;
    at += static_cast<std::int64_t>(piece.value().size());
    left -= static_cast<std::int64_t>(piece.value().size());
    const bool more = co_await out->write(piece.releaseValue());
    if (!more) co_return true;
  }
  out->end();
  co_return true;
}

base::Task<http::HTTPServer::Response> fileRoute(FileArea& files, base::BlockingPool& pool, base::PoolLane lane,
                                                 const http::HTTPServer::Request& request, std::string action,
                                                 core::FileReach reach) {
  const core::FileRouteRequest plain = plainRequest(request);
  if (action == "attachments") {
    std::optional<std::filesystem::path> folder;
    if (auto session = core::FileRoutes::attachmentSession(plain)) folder = files.sessionFolder(*session);
    auto answering = base::offThread(pool, lane, [store = files.sharedStore(), &plain, folder, now = files.now()] {
      return core::FileRoutes::attachments(*store, plain, folder, now);
    });
    co_return responseOf(co_await answering);
  }
  auto answering = base::offThread(pool, lane, [service = files.service(), &plain, action, &reach] {
    return core::FileRoutes::files(service, action, plain, reach);
  });
  co_return responseOf(co_await answering);
}

}  // namespace varnel::kit
