#include "node/kit/hooks/hook_route.h"

#include "base/text/pieces.h"
#include "node/core/launch/hook_router.h"

namespace varnel::kit {

namespace {

using Response = http::HTTPServer::Response;

Response jsonAnswer(int status, std::string body) {
  Response response;
  response.status = status;
  response.headers["Content-Type"] = "application/json";
  response.body = std::move(body);
  return response;
}

// The answer to a held request nobody decided: 200, no headers, no body.
Response emptyAnswer() { return Response{200, {}, {}}; }

// Timers are set on the timers' own thread.
void after(http::IoReactor& timers, std::chrono::milliseconds delay, std::function<void()> job) {
  timers.post([&timers, delay, job = std::move(job)]() mutable {
    timers.addTimer(timers.now() + delay, std::move(job));
  });
}

void routeHook(const std::shared_ptr<HookLanes>& lanes, std::string_view runSecret,
               http::IoReactor& timers, const std::shared_ptr<http::HTTPConnection>& connection,
               core::HookRouter::Request routed, HookTiming timing);

core::RoutedMessage closedMessage(const base::Uuid& route, const base::Uuid& request) {
  return core::RoutedMessage{route, core::RoutedMessage::Payload::RequestClosed{}, request};
}

void hold(const std::shared_ptr<HookLanes>& lanes, http::IoReactor& timers,
          const std::shared_ptr<http::HTTPConnection>& connection, core::RoutedMessage message,
          std::chrono::seconds limit) {
  const base::Uuid requestID = base::Uuid::random();
  const base::Uuid route = message.routeID;
  lanes->push(message.holding(requestID), connection, nullptr);
  // Whoever ends the wait first answers (the connection answers once) and tells the node;
  // a second `requestClosed` for the same request finds nothing and does nothing.
  std::weak_ptr<HookLanes> weakLanes = lanes;
  std::weak_ptr<http::HTTPConnection> weakConnection = connection;
  auto settle = [weakLanes, weakConnection, route, requestID] {
    auto held = weakConnection.lock();
    if (!held || held->isFinished()) return;
    held->respond(emptyAnswer());
    if (auto owner = weakLanes.lock()) owner->push(closedMessage(route, requestID), nullptr, nullptr);
  };
  connection->onHangUp(settle);
  // The timer names the connection weakly: a request answered meanwhile costs the timer
  // entry only, and the node's `held` entry is what keeps an open one alive.
  after(timers, limit, std::move(settle));
}

}  // namespace

const http::HTTPServer::BodyCap& hookBodyCap() {
  static const http::HTTPServer::BodyCap cap{kMaxHookBody, jsonAnswer(413, {})};
  return cap;
}

bool isHookRoute(const http::HTTPServer::Request& request) { return isHookRoute(request.method, request.path); }

bool isHookRoute(std::string_view method, std::string_view path) {
  if (method != "POST") return false;
  auto pieces = base::text::nonEmptyPieces(path, '/');
  return !pieces.empty() && (pieces[0] == "hook" || pieces[0] == "statusline");
}

void openHook(const std::shared_ptr<HookLanes>& lanes, std::string_view runSecret,
              http::IoReactor& timers, base::BlockingPool& pool,
              const std::shared_ptr<http::HTTPConnection>& connection,
              http::HTTPServer::Request request, HookTiming timing) {
  if (request.body.size() > kMaxHookBody) {
    connection->respond(hookBodyCap().tooLarge);
    return;
  }
  core::HookRouter::Request routed{.method = std::move(request.method),
                                   .path = std::move(request.path),
                                   .headers = {},
                                   .body = std::move(request.body)};
  // The two maps differ in their comparison only: their nodes move over, no copy.
  routed.headers.merge(request.headers);
  if (routed.body.size() < kParseOnReactor) {
    routeHook(lanes, runSecret, timers, connection, std::move(routed), timing);
    return;
  }
  // Parsing megabytes takes the reactor for milliseconds per megabyte, and every other
  // connection with it. Only a caller with its session's token gets that far, and in its
  // session's lane of the pool. The lanes, the timers and the connection take any thread.
  const core::HookRouter::Admission admitted = core::HookRouter::admit(routed, runSecret);
  if (admitted.status != 0) {
    connection->respond(jsonAnswer(admitted.status, {}));
    return;
  }
  auto job = [lanes, secret = std::string(runSecret), &timers, connection,
              routed = std::make_shared<core::HookRouter::Request>(std::move(routed)), timing] {
    routeHook(lanes, secret, timers, connection, std::move(*routed), timing);
  };
  pool.run(std::move(job), base::Job(), base::PoolLane::of(admitted.route));
}

namespace {

void routeHook(const std::shared_ptr<HookLanes>& lanes, std::string_view runSecret,
               http::IoReactor& timers, const std::shared_ptr<http::HTTPConnection>& connection,
               core::HookRouter::Request routed, HookTiming timing) {
  const std::size_t bytes = routed.body.size();
  core::HookRouter::Routed answer = core::HookRouter::route(routed, runSecret);
  if (!answer.message) {
    connection->respond(jsonAnswer(answer.status, std::move(answer.body)));
    return;
  }
  if (core::HookRouter::holdsResponse(*answer.message)) {
    hold(lanes, timers, connection, std::move(*answer.message), timing.heldLimit);
    return;
  }
  // Shared by the node's answer and the timer's: whichever comes first sends it.
  auto quick = std::make_shared<const Response>(jsonAnswer(200, std::move(answer.body)));
  // The node's work that the answer does not wait for runs once the answer is written.
  const HookLanes::Room room = lanes->push(
      std::move(*answer.message), nullptr,
      [connection, quick](const HookLanes::FollowUp& after) { connection->respondThen(*quick, after); },
      bytes);
  // An idle node has handled it during the push and the agent has its answer: no timer.
  if (connection->isFinished()) return;
  // A full lane holds its agent until the node has the message: no quick answer.
  if (room == HookLanes::Room::Full) return;
  after(timers, timing.quickAnswer, [connection, quick] { connection->respond(*quick); });
}

}  // namespace

}  // namespace varnel::kit
