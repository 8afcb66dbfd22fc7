// HTTPServer::onExecutor: handlers written as coroutines, each request's run spawned on an
// executor, its connection finished (500 "응답 없음" when left unanswered) once it returns.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/async/executor.h"
#include "base/async/spawn.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"

namespace varnel::http {

namespace {

base::Task<void> runHandler(HTTPServer::TaskHandler handler, std::shared_ptr<HTTPConnection> connection,
                            HTTPServer::Request request) {
  const std::string name = request.method + " " + request.path;
  std::string failure;
  try {
    base::Task<void> task = handler(connection, std::move(request));
    co_await task;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "(not a std::exception)";
  }
  // A handler that failed has not answered: finish() answers 500 "응답 없음".
  if (!failure.empty()) {
    if (auto* executor = base::Executor::current())
      executor->reportFailure("HTTP handler \"" + name + "\" ended by an exception: " + failure);
  }
  connection->finish();
}

}  // namespace

HTTPServer::Handler HTTPServer::onExecutor(base::Executor& executor, TaskHandler handler) {
  return [&executor, handler = std::move(handler)](std::shared_ptr<HTTPConnection> connection, Request request) {
    base::spawn(executor, runHandler, handler, std::move(connection), std::move(request));
  };
}

}  // namespace varnel::http
