#include "node/kit/hooks/hook_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "base/async/serial_executor.h"
#include "base/testing/eventually.h"
#include "http/http_client.h"
#include "node/core/launch/hook_token.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using core::RoutedMessage;
using http::HTTPClient;
using test_support::eventually;

// The route on a server of its own, with lanes whose "node" only records what reached it
// (and, when told, is kept busy by other work).
struct RouteFixture {
  base::SystemClock clock;
  base::SerialExecutor executor{"hooks-test", clock};
  std::unique_ptr<http::IoReactor> timers = http::IoReactor::create().value();
  std::string secret = "run-secret";
  base::Uuid route = base::Uuid::random();
  HookTiming timing;
  std::mutex lock;
  std::vector<RoutedMessage> seen;                           // guarded by lock
  std::vector<std::shared_ptr<http::HTTPConnection>> held;  // guarded by lock
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool nodeBusy = false;
  std::shared_ptr<HookLanes> lanes = HookLanes::create(
      executor, [this](RoutedMessage message, std::shared_ptr<http::HTTPConnection> connection) {
        std::lock_guard guard(lock);
        seen.push_back(std::move(message));
        if (connection) held.push_back(std::move(connection));
      });
  std::unique_ptr<http::HTTPServer> server;
  std::uint16_t port = 0;

  explicit RouteFixture(HookTiming t = {}) : timing(t) {
    server = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{}, [this](auto connection, auto request) {
          if (isHookRoute(request)) return openHook(lanes, secret, *timers, connection, request, timing);
          connection->respond(http::HTTPServer::Response::text("x", 404));
        });
    port = server->start().value();
  }
  ~RouteFixture() {
    if (nodeBusy) release.set_value();
    server.reset();
    timers->stop();
  }
  HTTPClient::Response post(const std::string& path, const std::string& body) {
    return HTTPClient::send("127.0.0.1", port, "POST", path,
                            {{"X-Varnel-Token", core::HookToken::forRoute(secret, route)}}, body,
                            test_support::kPatienceSeconds)
        .value();
  }
  // Occupies the node's executor with a job of its own until `release` is set.
  void keepNodeBusy() {
    nodeBusy = true;
    std::promise<void> started;
    executor.post([this, &started] {
      started.set_value();
      released.wait();
    });
    started.get_future().wait();
  }
  std::size_t seenCount() {
    std::lock_guard guard(lock);
    return seen.size();
  }
};

const std::string kStop = R"({"hook_event_name":"Stop","session_id":"s"})";
const std::string kAsk =
    R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"Bash","tool_input":{}})";

TEST(HookRoute, OnlyPostsToHookAndStatusLineAreHookRoutes) {
  struct Case {
    const char* method;
    const char* path;
    bool routed;
  } cases[] = {{"POST", "/hook/x", true},  {"POST", "/statusline/x", true},
               {"GET", "/hook/x", false},  {"POST", "/mcp/x", false},
               {"POST", "/", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::HTTPServer::Request request{.method = c.method, .path = c.path};
    EXPECT_EQ(isHookRoute(request), c.routed);
  }
}

TEST(HookRoute, ASlowNodeStillAnswersTheAgentAndAppliesLater) {
  RouteFixture f;
  f.keepNodeBusy();
  const auto response = f.post("/hook/" + f.route.text(), kStop);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(f.seenCount(), 0u);  // answered while the node was busy
  f.release.set_value();
  f.nodeBusy = false;
  EXPECT_TRUE(eventually([&] { return f.seenCount() == 1; }));
}

// An idle node handles the hook while the request is still on the reactor: the answer comes
// once the node has it, without the quick answer's timer.
TEST(HookRoute, AnIdleNodeAnswersOnceItHasTheHook) {
  RouteFixture f(HookTiming{.quickAnswer = std::chrono::hours(1)});
  for (const std::string& path : {"/hook/" + f.route.text(), "/statusline/" + f.route.text()}) {
    SCOPED_TRACE(path);
    const std::size_t before = f.seenCount();
    const auto response = f.post(path, path.starts_with("/hook") ? kStop : R"({"model":{}})");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(f.seenCount(), before + 1);
  }
}

TEST(HookRoute, AHeldRequestRunningOutOfTimeIsAnsweredEmptyAndClosed) {
  RouteFixture f(HookTiming{.heldLimit = std::chrono::seconds(0)});
  const auto response = f.post("/hook/" + f.route.text(), kAsk);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(response.headers.empty() || !response.headers.contains("content-type"));
  ASSERT_TRUE(eventually([&] { return f.seenCount() == 2; }));
  std::lock_guard guard(f.lock);
  ASSERT_TRUE(f.seen[0].requestID.has_value());
  EXPECT_EQ(f.seen[1].requestID, f.seen[0].requestID);
  EXPECT_TRUE(f.seen[1].payload.is<RoutedMessage::Payload::RequestClosed>());
}

TEST(HookRoute, AHeldRequestIsAnsweredByWhoeverHoldsIt) {
  RouteFixture f;
  auto waiting = std::async(std::launch::async,
                            [&] { return f.post("/hook/" + f.route.text(), kAsk); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(f.lock);
    return f.held.size() == 1;
  }));
  {
    std::lock_guard guard(f.lock);
    f.held[0]->respond(http::HTTPServer::Response::text("decided"));
  }
  EXPECT_EQ(waiting.get().body, "decided");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
