#include "node/kit/server/file_route.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "base/async/spawn.h"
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

namespace {

// The body under way: its stream, and where in the file it stands.
struct BodyUnderWay {
  std::shared_ptr<http::ResponseStream> out;
  std::shared_ptr<base::UniqueFd> file;
  std::int64_t at = 0;
  std::int64_t left = 0;
  bool queued = false;  // a first segment went to the reactor
};
using OpenedRead = std::optional<std::variant<core::FileRouteAnswer, BodyUnderWay>>;

// What the page cache holds of `count` bytes from `at`, at most a segment.
std::uint64_t cachedOf(const base::UniqueFd& file, std::int64_t at, std::int64_t count) {
  return base::cachedLength(file.get(), static_cast<std::uint64_t>(at),
                            static_cast<std::uint64_t>(std::min(count, kFileSegment)));
}

// On the pool: checks and opens the file and starts the answer with what the page cache holds
// of its first segment, so the reactor gets the head and the file's bytes in one job straight
// from here.
OpenedRead openAndStart(const core::FileService& service, const core::FileRouteRequest& plain,
                        const core::FileReach& reach, const std::shared_ptr<http::HTTPConnection>& connection) {
  auto opened = core::FileRoutes::range(plain.query, plain.rangeHeader)
                    ? core::FileRoutes::openRanged(service, plain, reach)
                    : core::FileRoutes::openWhole(service, plain, reach);
  if (!opened) return std::nullopt;
  if (auto* answer = std::get_if<core::FileRouteAnswer>(&*opened)) return std::move(*answer);
  core::FileRoutes::RangeStream stream = std::get<core::FileRoutes::RangeStream>(std::move(*opened));
  BodyUnderWay started{.file = stream.range.file, .at = stream.range.start, .left = stream.range.count};
  const std::uint64_t length = static_cast<std::uint64_t>(started.left);
  const std::uint64_t cached = cachedOf(*started.file, started.at, started.left);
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
}

// On the task's executor: once the first segment is out, the rest of the answer, then its end.
base::Task<void> sendRest(base::BlockingPool& pool, base::PoolLane lane, BodyUnderWay started) {
  const std::shared_ptr<http::ResponseStream> out = std::move(started.out);
  if (!out) co_return;
  const std::shared_ptr<base::UniqueFd> file = std::move(started.file);
  std::int64_t at = started.at;
  std::int64_t left = started.left;
  if (started.queued) {
    auto draining = out->drained();
    if (!co_await draining) co_return;
  }
  while (left > 0) {
    // What the page cache holds goes from there to the socket (sendfile on the reactor), no
    // byte of it copied through the node; what it lacks is read here on the pool, as the
    // reactor must never wait for the disk.
    const std::uint64_t cached = cachedOf(*file, at, left);
    if (cached > 0) {
      auto sending = out->writeFile(file, static_cast<std::uint64_t>(at), cached);
      at += static_cast<std::int64_t>(cached);
      left -= static_cast<std::int64_t>(cached);
      if (!co_await sending) co_return;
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
    if (!more) co_return;
  }
  out->end();
}

}  // namespace

base::Task<bool> streamFileContent(FileArea& files, base::BlockingPool& pool, base::PoolLane lane,
                                   std::shared_ptr<http::HTTPConnection> connection,
                                   const http::HTTPServer::Request& request, core::FileReach reach) {
  const core::FileRouteRequest plain = plainRequest(request);
  auto opening = base::offThread(pool, lane, [service = files.service(), &plain, &reach, connection] {
    return openAndStart(service, plain, reach, connection);
  });
  auto opened = co_await opening;
  if (!opened) co_return false;
  if (auto* answer = std::get_if<core::FileRouteAnswer>(&*opened)) {
    connection->respond(responseOf(std::move(*answer)));
    co_return true;
  }
  auto sending = sendRest(pool, lane, std::get<BodyUnderWay>(std::move(*opened)));
  co_await sending;
  co_return true;
}

void startFileContent(FileArea& files, base::BlockingPool& pool, base::Executor& executor, base::PoolLane lane,
                      std::shared_ptr<http::HTTPConnection> connection, const http::HTTPServer::Request& request,
                      std::shared_ptr<void> held) {
  pool.run([service = files.service(), plain = plainRequest(request), connection = std::move(connection), &pool,
            &executor, lane, held = std::move(held)]() mutable {
    OpenedRead opened = openAndStart(service, plain, core::FileReach::screen(), connection);
    if (!opened) {
      // Not a read this route takes (the caller checked it names a path): the general answer.
      connection->respond(http::HTTPServer::Response::text("잘못된 요청", 400));
      return;
    }
    if (auto* answer = std::get_if<core::FileRouteAnswer>(&*opened)) {
      connection->respond(responseOf(std::move(*answer)));
      return;
    }
    BodyUnderWay& started = std::get<BodyUnderWay>(*opened);
    if (!started.out) return;
    if (started.queued && started.left == 0) {
      // The whole body is the reactor's: no turn of the executor is needed to its end, and
      // none wakes a thread beside the reactor's while it sends.
      started.out->keep(std::move(held));
      return;
    }
    base::spawn(executor, "file content", [&pool, lane, started = std::get<BodyUnderWay>(std::move(*opened)),
                                           held = std::move(held)]() mutable -> base::Task<void> {
      co_await sendRest(pool, lane, std::move(started));
    });
  }, base::Job(), lane);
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
