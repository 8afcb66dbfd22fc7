#include "node/kit/hooks/hook_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "base/async/blocking_pool.h"
#include "base/async/serial_executor.h"
#include "base/testing/eventually.h"
#include "http/client/http_client.h"
#include "http/io/socket.h"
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
  // One thread, so that a test can keep it busy and see what waits for it.
  base::BlockingPool pool{clock, {.maxThreads = 1}};
  std::string secret = "run-secret";
  base::Uuid route = base::Uuid::random();
  HookTiming timing;
  std::mutex lock;
  std::vector<RoutedMessage> seen;                           // guarded by lock
  std::vector<std::shared_ptr<http::HTTPConnection>> held;  // guarded by lock
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool nodeBusy = false;
  HookLanes::Bound bound;
  HookLanes::FollowUp followUp;  // what the "node" leaves for after each answer
  std::shared_ptr<HookLanes> lanes;
  std::unique_ptr<http::HTTPServer> server;
  std::uint16_t port = 0;

  explicit RouteFixture(HookTiming t = {}, HookLanes::Bound b = HookLanes::Bound{}) : timing(t), bound(b) {
    lanes = HookLanes::create(
        executor,
        [this](RoutedMessage message, std::shared_ptr<http::HTTPConnection> connection) {
          std::lock_guard guard(lock);
          seen.push_back(std::move(message));
          if (connection) held.push_back(std::move(connection));
          return followUp;
        },
        bound);
    server = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{}, [this](auto connection, auto request) {
          if (isHookRoute(request))
            return openHook(lanes, secret, *timers, pool, connection, std::move(request), timing);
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

// A big body is read as JSON off the reactor: while the pool is busy, a big hook waits for
// it and a small one is still answered; a big one without its token and one past the
// hooks' bound are refused unread.
TEST(HookRoute, BigBodiesAreReadOffTheReactorAndBounded) {
  RouteFixture f;
  const auto stopWith = [](std::size_t bytes) {
    std::string body = R"({"hook_event_name":"Stop","session_id":"s","pad":")";
    body.append(bytes > body.size() + 2 ? bytes - body.size() - 2 : 0, 'x');
    return body + R"("})";
  };
  const std::string big = stopWith(kParseOnReactor);
  ASSERT_GE(big.size(), kParseOnReactor);
  ASSERT_LT(big.size(), kMaxHookBody);

  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  f.pool.run([opened] { opened.wait(); });
  // Opened on every path, so that the pool's job ends before the fixture.
  std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> opener(
      &open, [](std::promise<void>* p) { p->set_value(); });
  auto socket = http::Socket::connect("127.0.0.1", f.port).value();
  const std::string token = core::HookToken::forRoute(f.secret, f.route);
  ASSERT_TRUE(socket
                  ->write("POST /hook/" + f.route.text() + " HTTP/1.1\r\nHost: x\r\n" +
                          "X-Varnel-Token: " + token + "\r\nContent-Length: " +
                          std::to_string(big.size()) + "\r\n\r\n" + big)
                  .isOk());
  ASSERT_TRUE(eventually([&] { return f.pool.counts().queued == 1; }));
  EXPECT_EQ(f.post("/hook/" + f.route.text(), kStop).status, 200);  // the reactor is free
  // Without its session's token a big body is refused unread, not queued for the pool.
  const auto stranger =
      HTTPClient::send("127.0.0.1", f.port, "POST", "/hook/" + f.route.text(),
                       {{"X-Varnel-Token", "wrong"}}, big, test_support::kPatienceSeconds);
  ASSERT_TRUE(stranger.isOk());
  EXPECT_EQ(stranger.value().status, 401);
  EXPECT_EQ(f.pool.counts().queued, 1u);
  EXPECT_FALSE(socket->waitReadable(0));
  EXPECT_EQ(f.seenCount(), 1u);

  opener.reset();
  ASSERT_TRUE(socket->waitReadable(test_support::kPatienceSeconds));
  const std::string answer = socket->read(65536).value().value_or("");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 100);
  EXPECT_TRUE(eventually([&] { return f.seenCount() == 2; }));

  const auto refused = f.post("/hook/" + f.route.text(), stopWith(kMaxHookBody + 1));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(f.seenCount(), 2u);
}

// A full lane is back-pressure, not a drop: with the node busy, a hook that finds its
// session's lane full gets no quick answer, so its agent waits; another session's hook is
// still answered quickly, and once the node has the held-back hook its agent is answered.
TEST(HookRoute, AHookThatFindsItsLaneFullWaitsForTheNode) {
  RouteFixture f(HookTiming{.quickAnswer = std::chrono::milliseconds(0)},
                 HookLanes::Bound{.messages = 1});
  f.keepNodeBusy();
  EXPECT_EQ(f.post("/hook/" + f.route.text(), kStop).status, 200);  // the lane had room

  // The second hook of the session, on a socket of its own that the test can look at.
  auto socket = http::Socket::connect("127.0.0.1", f.port).value();
  const std::string token = core::HookToken::forRoute(f.secret, f.route);
  ASSERT_TRUE(socket
                  ->write("POST /hook/" + f.route.text() + " HTTP/1.1\r\nHost: x\r\n" +
                          "X-Varnel-Token: " + token + "\r\nContent-Length: " +
                          std::to_string(kStop.size()) + "\r\n\r\n" + kStop)
                  .isOk());
  ASSERT_TRUE(eventually([&] { return f.lanes->queued(f.route) == 2; }));

  // Another session's hook, pushed after it: its quick answer's timer was set after the one
  // the held-back hook would have had, and the timers fire in order.
  const base::Uuid otherRoute = base::Uuid::random();
  const auto other = HTTPClient::send(
      "127.0.0.1", f.port, "POST", "/hook/" + otherRoute.text(),
      {{"X-Varnel-Token", core::HookToken::forRoute(f.secret, otherRoute)}}, kStop,
      test_support::kPatienceSeconds);
  ASSERT_TRUE(other.isOk());
  EXPECT_EQ(other.value().status, 200);
  EXPECT_FALSE(socket->waitReadable(0)) << "answered while the node had not taken it";
  EXPECT_EQ(f.seenCount(), 0u);

  f.release.set_value();
  f.nodeBusy = false;
  ASSERT_TRUE(socket->waitReadable(test_support::kPatienceSeconds));
  const std::string answer = socket->read(65536).value().value_or("");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(eventually([&] { return f.seenCount() == 3; }));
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

// What the node leaves for after the answer (its read of the agent's transcript) does not
// hold the answer back: while it is held, the agent of an idle node has its answer (no
// quick-answer timer could give it); it then runs once, as the node's work.
TEST(HookRoute, TheAnswerDoesNotWaitForTheNodesFollowUp) {
  RouteFixture f(HookTiming{.quickAnswer = std::chrono::hours(1)});
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> ran{0};
  std::atomic<bool> onNode{false};
  {
    std::lock_guard guard(f.lock);
    f.followUp = [&f, &ran, &onNode, opened] {
      onNode = f.executor.isCurrent();
      opened.wait_for(test_support::kPatience);
      ++ran;
    };
  }
  // Opened on every path, so that the follow-up ends before the fixture.
  std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> opener(
      &open, [](std::promise<void>* p) { p->set_value(); });
  auto answer = std::async(std::launch::async, [&f] { return f.post("/hook/" + f.route.text(), kStop); });
  const bool answered = answer.wait_for(test_support::kPatience) == std::future_status::ready;
  const int ranWhileHeld = ran.load();
  opener.reset();
  EXPECT_TRUE(answered);
  EXPECT_EQ(ranWhileHeld, 0);
  EXPECT_EQ(answer.get().status, 200);
  EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
  EXPECT_TRUE(onNode.load());
  EXPECT_EQ(f.seenCount(), 1u);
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
