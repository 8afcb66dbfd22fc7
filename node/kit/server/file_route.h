#pragma once
// The node's file routes for a paired device: /api/files/content, /folder and /tree through
// the file area's file service, and /api/files/attachments through its attachment store.
// Every file operation runs on the blocking pool, in the caller's `lane`; only the session's folder
// is looked up on the node's actor, and a streamed answer's pieces that the page cache holds are
// copied there (a read that never waits for the disk).
//
//   auto answering = fileRoute(files, pool, lane, request, "content");
//   co_return co_await answering;
//
// Thread safety: call on the node's actor (where the file area lives), but startFileContent.

#include <memory>
#include <string>

#include "base/async/blocking_pool.h"
#include "base/async/executor.h"
#include "base/async/task.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "node/kit/files/file_area.h"

namespace varnel::kit {

// The actions served here ("content", "folder", "tree", "attachments").
bool isFileRouteAction(const std::string& action);

// A GET of /api/files/content, of a byte range or of the whole file, streamed from the file in
// small pieces, so a connection holds little memory whatever its speed. False (nothing
// answered) for a request without a path, which `fileRoute` then answers. `reach` is the
// peer reach of another PC's request in the shell scope (its copies), else the screen's.
base::Task<bool> streamFileContent(FileArea& files, base::BlockingPool& pool, base::PoolLane lane,
                                   std::shared_ptr<http::HTTPConnection> connection,
                                   const http::HTTPServer::Request& request, core::FileReach reach);

// streamFileContent's way for a paired device's read of this PC's file, taken on the reactor
// (the request names a path; the reach is the screen's): the file's checks, its open and its
// first segment's queueing in one pool job in `lane`, whose bytes the reactor takes straight
// from there, then the rest of the answer on `executor`. `held` is kept until the answer is
// sent or cut. Any thread.
void startFileContent(FileArea& files, base::BlockingPool& pool, base::Executor& executor, base::PoolLane lane,
                      std::shared_ptr<http::HTTPConnection> connection, const http::HTTPServer::Request& request,
                      std::shared_ptr<void> held);

base::Task<http::HTTPServer::Response> fileRoute(FileArea& files, base::BlockingPool& pool, base::PoolLane lane,
                                                 const http::HTTPServer::Request& request, std::string action,
                                                 core::FileReach reach);

}  // namespace varnel::kit
