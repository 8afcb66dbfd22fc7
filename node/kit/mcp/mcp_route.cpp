/*
 * Serves one HTTP request to the MCP endpoint. `serve` runs its checks in a fixed order (token,
 * method, body size, session), and each refusal responds and returns. What passes goes to
 * `answerMessages`, spawned as a separate root, which feeds the body to `MCPServer::respond` and
 * tool calls to the host. From then on only that task responds; `serve` merely waits on the shared
 * `MCPExchange` until it is finished.
 */
#include "node/kit/mcp/mcp_route.h"

#include <atomic>
#include <chrono>

#include "base/async/spawn.h"
#include "base/async/waiters.h"
#include "node/core/launch/hook_token.h"

namespace varnel::kit::MCPRoute {

using HTTPResponse = http::HTTPServer::Response;

namespace {

// Between the route and the task that runs a POST's messages.
struct MCPExchange {
  // Set before `done` is notified, so a waiter that wakes and reads it sees the end.
  std::atomic<bool> finished{false};
  base::Waiters<int> done;
};

// A free coroutine with by-value parameters: its frame owns the host and the name across the
// await, whatever happens to the lambda that started it.
base::Task<MCPServer::CallResult> callOnHost(std::shared_ptr<MCPHost> host, std::string name,
                                             base::WireJSON arguments, base::Uuid session,
                                             std::weak_ptr<http::HTTPConnection> connection) {
  MCPHost::HungUp hungUp = [connection] {
    // An expired connection counts as hung up, so the test stays valid however long the tool keeps
    // it.
    auto open = connection.lock();
    return !open || open->hasHungUp();
  };
  base::Task<MCPServer::CallResult> running =
      host->call(std::move(name), std::move(arguments), session, std::move(hungUp));
  co_return co_await running;
}

base::Task<void> answerMessages(std::shared_ptr<http::HTTPConnection> connection,
                                std::string body, std::vector<MCPServer::Tool> tools,
                                std::shared_ptr<MCPHost> host, base::Uuid session,
                                std::string version, std::shared_ptr<MCPExchange> exchange) {
  // `respond` takes the body, tools, version and `call` by reference or view; all of them live in
  // this frame until the await below ends.
  std::weak_ptr<http::HTTPConnection> weak = connection;
  MCPServer::Call call = [host, session, weak](std::string name, base::WireJSON arguments) {
    return callOnHost(host, std::move(name), std::move(arguments), session, weak);
  };
  base::Task<std::optional<std::string>> responding =
      MCPServer::respond(body, tools, version, call);
  std::optional<std::string> answer = co_await responding;
  if (answer) {
    HTTPResponse response;
    response.status = 200;
    response.headers["Content-Type"] = "application/json";
    response.body = std::move(*answer);
    connection->respond(response);
  } else {
    connection->respond(HTTPResponse{.status = 202});
  }
  exchange->finished = true;
  exchange->done.notify(0);
}

// The token is derived again from the parsed id, not from the path's text, so the spelling of the
// route id does not matter.
bool admitted(const http::HTTPServer::Request& request, const std::optional<base::Uuid>& route,
              const MCPHost& host) {
  if (!route) return false;
  const auto token = request.headers.find("x-varnel-token");
  if (token == request.headers.end()) return false;
  return core::HookToken::matches(core::HookToken::forRoute(host.runSecret(), *route),
                                  token->second);
}

}  // namespace

bool matches(const std::vector<std::string>& segments) {
  return segments.size() == 2 && segments[0] == "mcp";
}

base::Task<void> serve(std::shared_ptr<http::HTTPConnection> connection,
                       http::HTTPServer::Request request, std::string routeID,
                       std::shared_ptr<MCPHost> host, std::string version) {
  const std::optional<base::Uuid> route = base::Uuid::parse(routeID);
  if (!admitted(request, route, *host)) {
    connection->respond(HTTPResponse::text(kForbidden, 401));
    co_return;
  }
  // Answered before the host is asked for the session, so a DELETE with a valid token gets 200
  // even for a session the host does not serve.
  if (request.method == "DELETE") {
    connection->respond(HTTPResponse{.status = 200});
    co_return;
  }
  if (request.method != "POST") {
    connection->respond(HTTPResponse{.status = 405, .headers = {{"Allow", "POST, DELETE"}}});
    co_return;
  }
  if (request.body.size() > kMaxBodyBytes) {
    connection->respond(HTTPResponse::text(kTooLarge, 413));
    co_return;
  }
  base::Task<std::optional<std::vector<MCPServer::Tool>>> listing = host->tools(*route);
  std::optional<std::vector<MCPServer::Tool>> tools = co_await listing;
  if (!tools) {
    connection->respond(HTTPResponse::text(kNoSession, 404));
    co_return;
  }

  // The messages run as a root of their own so that the agent's hang-up can cancel them.
  base::Executor& executor = *base::Executor::current();
  auto exchange = std::make_shared<MCPExchange>();
  base::SpawnHandle running = base::spawn(
      executor, answerMessages, connection, std::move(request.body), std::move(*tools), host,
      *route, std::move(version), exchange);
  // The callback holds its own copy of the handle, so it can cancel the task even after this
  // coroutine has returned.
  connection->onHangUp([running] { running.cancel(); });
  while (!exchange->finished) {
    // The count is read before `finished` is tested again: a notification arriving between that
    // test and the wait is newer than `since` and ends the wait at once. The hour is no limit on a
    // call; when it passes, the loop waits again.
    const std::int64_t since = exchange->done.notifiedCount();
    if (exchange->finished) break;
    base::Waiters<int>::Awaiter waiting = exchange->done.wait(
        0, executor.clock().steadyNow() + std::chrono::hours(1), base::WaitOptions{.since = since});
    const base::WaitEnd end = co_await waiting;
    // This route's own root ends (the node is going away): leave the answer to the task.
    if (end == base::WaitEnd::Cancelled || end == base::WaitEnd::Closed) break;
  }
}

}  // namespace varnel::kit::MCPRoute
