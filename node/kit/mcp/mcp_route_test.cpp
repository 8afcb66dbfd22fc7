/*
 * Tests the endpoint over real loopback HTTP, with a `FakeHost` behind it in place of the node.
 * Requests go from the test's thread to an `HTTPServer`, which hands them to `serveOrRefuse` on a
 * serial executor, and from there through `MCPRoute::serve` and the real `MCPServer`. Expected
 * bodies are compared as exact text, which works because answers are written compactly with sorted
 * keys. The hang-up test uses a raw socket, since it has to close the connection in the middle of
 * a call.
 */
#include "node/kit/mcp/mcp_route.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/async/sleep.h"
#include "base/testing/eventually.h"
#include "base/testing/loopback_client.h"
#include "http/client/http_client.h"
#include "node/core/launch/hook_token.h"
#include "node/kit/mcp/mcp_catalogue.h"
#include "node/kit/server/node_server.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using base::WireJSON;
using http::HTTPClient;

// A host with one session and two tools: "echo" answers at once, "slow" waits until it
// is cancelled (or a minute passes) and records what it saw.
class FakeHost final : public MCPHost {
 public:
  const std::string& runSecret() const override { return secret; }
  base::Task<std::optional<std::vector<MCPServer::Tool>>> tools(base::Uuid session) override {
    // Any other session gives nothing, which the route turns into 404.
    if (session != known) co_return std::nullopt;
    co_return std::vector<MCPServer::Tool>{
        {"echo", "Echo.", MCPServer::objectSchema(WireJSON::object(), {})},
        {"slow", "Slow.", MCPServer::objectSchema(WireJSON::object(), {})}};
  }
  base::Task<MCPServer::CallResult> call(std::string name, WireJSON arguments,
                                         base::Uuid session, HungUp hungUp) override {
    if (name == "slow") {
      slowStarted = true;
      // The sleep ends early when the task running the POST is cancelled. The minute bounds the
      // test should that never happen, and `slowCancelled` then stays false.
      const base::SleepEnd end = co_await base::sleepFor(std::chrono::seconds(60));
      slowSawHangUp = hungUp();
      slowCancelled = end == base::SleepEnd::Cancelled;
      // Set last: the test waits for this flag and then reads the other two, which must already
      // hold their final values.
      slowEnded = true;
      co_return MCPServer::CallResult{"slow finished", false};
    }
    // A missing or non-string "text" is echoed as an empty string. The session id in front shows
    // which session the route passed on.
    const WireJSON* text = arguments["text"];
    co_return MCPServer::CallResult{
        session.lowerText() + ":" + (text && text->stringValue() ? *text->stringValue() : ""),
        false};
  }

  std::string secret = "the-run-secret";
  base::Uuid known = base::Uuid::random();
  // Atomic because the call writes them on the executor while the test's thread polls them.
  std::atomic<bool> slowStarted{false}, slowEnded{false}, slowCancelled{false},
      slowSawHangUp{false};
};

class MCPRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{},
        http::HTTPServer::onExecutor(
            executor, [host = host](std::shared_ptr<http::HTTPConnection> connection,
                                    http::HTTPServer::Request request) {
              return serveOrRefuse(host, std::move(connection), std::move(request));
            }));
    port = server->start().value();
  }
  static base::Task<void> serveOrRefuse(std::shared_ptr<FakeHost> host,
                                        std::shared_ptr<http::HTTPConnection> connection,
                                        http::HTTPServer::Request request) {
    // Kept in the coroutine's frame. `segments[1]` below is valid only because `matches` has
    // required exactly two segments.
    const std::vector<std::string> segments = pathSegments(request.path);
    if (!MCPRoute::matches(segments)) {
      connection->respond(http::HTTPServer::Response::text("none", 404));
      co_return;
    }
    co_await MCPRoute::serve(std::move(connection), std::move(request), segments[1], host,
                             "1.30.0");
  }

  std::string tokenFor(const base::Uuid& route) {
    return core::HookToken::forRoute(host->secret, route);
  }
  HTTPClient::Response send(const std::string& method, const std::string& target,
                            const std::string& body, std::map<std::string, std::string> headers) {
    // A transport failure is recorded, and a default response is returned so that the caller's own
    // checks still run instead of reading a missing value.
    auto response = HTTPClient::send("127.0.0.1", port, method, target, headers, body,
                                     test_support::kPatienceSeconds);
    EXPECT_TRUE(response.isOk()) << method << " " << target;
    return response.isOk() ? response.value() : HTTPClient::Response{};
  }
  // A POST from the known session with its right token, for the tests that are not about
  // admission.
  HTTPClient::Response post(const std::string& body) {
    return send("POST", "/mcp/" + host->known.lowerText(), body,
                {{"X-Varnel-Token", tokenFor(host->known)}, {"Content-Type", "application/json"},
                 {"Accept", "application/json, text/event-stream"}});
  }

  // Declaration order matters: members are destroyed in reverse, so the server goes before the
  // executor it dispatches to, and the executor before the clock it was given.
  base::SystemClock clock;
  base::SerialExecutor executor{"mcp-route", clock};
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::unique_ptr<http::HTTPServer> server;
  std::uint16_t port = 0;
};

TEST_F(MCPRouteTest, AdmissionNeedsTheSessionsOwnToken) {
  const base::Uuid other = base::Uuid::random();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    const char* name;
    std::string route;
    std::optional<std::string> token;
    int status;
  };
  std::string right = tokenFor(host->known);
  std::string oneOff = right;
  // Changes only the last character and always to a different one: '0' becomes '1', anything else
  // becomes '0'. The length stays right, so only the comparison itself can refuse it.
  oneOff.back() = oneOff.back() == '0' ? '1' : '0';
  // The two spellings of the route id share one token, because it is derived from the parsed UUID.
  // The last case separates the two checks: its token fits its route, so it passes admission and
  // fails only at the host's session lookup.
  const Case cases[] = {
      {"its own token", host->known.lowerText(), right, 200},
      {"upper-case route id", host->known.text(), right, 200},
      {"no token", host->known.lowerText(), std::nullopt, 401},
      {"empty token", host->known.lowerText(), "", 401},
      {"last digit wrong", host->known.lowerText(), oneOff, 401},
      {"the run secret itself", host->known.lowerText(), host->secret, 401},
      {"another session's token", host->known.lowerText(), tokenFor(other), 401},
      {"a route that is no UUID", "not-a-uuid", right, 401},
      // A token good for a session the host does not serve gets through admission only.
      {"an unknown session with its token", other.lowerText(), tokenFor(other), 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers;
    // An absent token sends no header at all, unlike the empty one, which sends the header with no
    // value.
    if (c.token) headers["X-Varnel-Token"] = *c.token;
    HTTPClient::Response response = send("POST", "/mcp/" + c.route, ping, headers);
    EXPECT_EQ(response.status, c.status);
    // One body for each status in the table; `at` throws for a status not listed here instead of
    // comparing with an empty text.
    const std::map<int, std::string> bodies = {
        {401, "권한이 없어요"}, {404, "없는 세션이에요"}, {200, R"({"id":1,"jsonrpc":"2.0","result":{}})"}};
    EXPECT_EQ(response.body, bodies.at(c.status));
  }
}

TEST_F(MCPRouteTest, MethodsAndStatuses) {
  const std::map<std::string, std::string> token = {{"X-Varnel-Token", tokenFor(host->known)}};
  const std::string target = "/mcp/" + host->known.lowerText();

  // The CLI asks for an event stream with GET; the endpoint never streams.
  HTTPClient::Response get = send("GET", target, "", {{"X-Varnel-Token", tokenFor(host->known)},
                                                       {"Accept", "text/event-stream"}});
  EXPECT_EQ(get.status, 405);
  // The client's response headers are looked up by lower-case name.
  EXPECT_EQ(get.headers["allow"], "POST, DELETE");
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(send("PUT", target, "{}", token).status, 405);
  HTTPClient::Response deleted = send("DELETE", target, "", token);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "");
  // DELETE checks only the token: nothing is torn down.
  const base::Uuid other = base::Uuid::random();
  EXPECT_EQ(send("DELETE", "/mcp/" + other.lowerText(), "",
                 {{"X-Varnel-Token", tokenFor(other)}}).status,
            200);

  HTTPClient::Response initialized =
      post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // A message without an id is a notification, so there is no answer to carry: 202, no body and no
  // content type.
  EXPECT_EQ(initialized.status, 202);
  EXPECT_EQ(initialized.body, "");
  EXPECT_EQ(initialized.headers.count("content-type"), 0u);

  HTTPClient::Response discover =
      post(R"({"jsonrpc":"2.0","id":0,"method":"server/discover","params":{}})");
  EXPECT_EQ(discover.status, 200);
  EXPECT_EQ(discover.headers["content-type"], "application/json");
  // An unknown method is a JSON-RPC error inside a 200, not an HTTP error; the same holds for the
  // unparsable body below, whose id is null because none could be read.
  EXPECT_NE(discover.body.find("-32601"), std::string::npos);

  HTTPClient::Response garbage = post("this is not json");
  EXPECT_EQ(garbage.status, 200);
  EXPECT_EQ(garbage.body, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");

  HTTPClient::Response echoed = post(
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"},"_meta":{"claudecode/toolUseId":"toolu_1"}}})");
  EXPECT_EQ(echoed.status, 200);
  // The answer joins the session id and the text, here "<id>:hi". It proves that the arguments and
  // the route's session both reached the host, and that the extra "_meta" member did no harm.
  EXPECT_EQ(echoed.body, R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":")" +
                             host->known.lowerText() + R"(:hi","type":"text"}],"isError":false}})");

  // Bounded bodies: refused before they are parsed.
  const std::string big(MCPRoute::kMaxBodyBytes + 1, ' ');
  // One byte past the bound. The spaces would be a parse error with status 200 if they were
  // parsed, so 413 shows that the size was checked first.
  HTTPClient::Response tooBig = post(big);
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(tooBig.body, "요청이 너무 커요");
  // Blanks before a message are valid JSON. The bound is 1048576, so this is 1048536 spaces plus
  // 24 bytes of message: 1048560, just inside.
  std::string fits(MCPRoute::kMaxBodyBytes - 40, ' ');
  fits += R"({"id":1,"method":"ping"})";
  EXPECT_EQ(post(fits).status, 200);
}

// A batch is bounded before any of it runs: a body of a megabyte of small questions must
// not build an answer many times its size. An empty batch is an error, not silence.
TEST_F(MCPRouteTest, BatchesAreBoundedAndNeverEmpty) {
  // A body of n messages takes n * (message size + 1) + 1 bytes: the messages, n - 1 commas and
  // two brackets.
  const auto batchOf = [](std::size_t count, const std::string& message) {
    std::string body = "[";
    for (std::size_t i = 0; i < count; ++i) body += (i ? "," : "") + message;
    return body + "]";
  };
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string invalid =
      R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
  const std::string tooLarge =
      R"({"error":{"code":-32600,"message":"Batch too large"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> answer;  // none: an array of kMaxBatch answers
  };
  // The megabyte case fills the body bound. `list` has 46 bytes, so (1048576 - 2) / 47 gives 22310
  // questions and a body of 1048571 bytes.
  const Case cases[] = {
      {"empty", "[]", invalid},
      {"one past the bound", batchOf(MCPServer::kMaxBatch + 1, list), tooLarge},
      {"a megabyte of questions", batchOf((MCPRoute::kMaxBodyBytes - 2) / (list.size() + 1), list),
       tooLarge},
      {"at the bound", batchOf(MCPServer::kMaxBatch, list), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps each case within the route's own bound, so that the refusal seen comes from the batch
    // check and not from a 413.
    ASSERT_LE(c.body.size(), MCPRoute::kMaxBodyBytes);
    HTTPClient::Response response = post(c.body);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers["content-type"], "application/json");
    if (c.answer) {
      EXPECT_EQ(response.body, *c.answer);
      continue;
    }
    auto answers = base::WireJSON::parse(response.body);
    ASSERT_TRUE(answers.isOk());
    ASSERT_NE(answers.value().arrayValue(), nullptr);
    // Each question in the batch has an id, so none is left out of the answer.
    EXPECT_EQ(answers.value().arrayValue()->size(), MCPServer::kMaxBatch);
  }
}

// The CLI closes the connection at once when the person presses Escape during a call,
// then posts notifications/cancelled. The call is cancelled, other requests go on
// meanwhile, and nothing is left behind.
TEST_F(MCPRouteTest, AHangUpCancelsTheRunningCall) {
  const int fd = test_support::connectLoopback(port, 65536);
  ASSERT_GE(fd, 0);
  const std::string body =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"slow","arguments":{}}})";
  const std::string request = HTTPClient::requestHead(
      "POST", "/mcp/" + host->known.lowerText(), "127.0.0.1",
      {{"X-Varnel-Token", tokenFor(host->known)}, {"Content-Type", "application/json"}}, body) + body;
  // The head and the body go out in one write; a short write would leave the server waiting for
  // the rest.
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Closing before the tool runs would test something else, so the hang-up waits until the call is
  // known to be inside its sleep.
  ASSERT_TRUE(test_support::eventually([&] { return host->slowStarted.load(); }));

  // The actor is free while the call waits.
  EXPECT_EQ(post(R"({"id":1,"method":"ping"})").status, 200);
  // Still asleep after the ping was answered: the two requests overlapped on the one serial
  // executor.
  EXPECT_FALSE(host->slowEnded);

  ::close(fd);
  ASSERT_TRUE(test_support::eventually([&] { return host->slowEnded.load(); }));
  // Tells a cancelled sleep from one that ran its full minute.
  EXPECT_TRUE(host->slowCancelled);
  EXPECT_TRUE(host->slowSawHangUp);
  HTTPClient::Response cancelled = post(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":"aborted"}})");
  // This notification comes after the call has already ended and is merely accepted; the closed
  // connection did the cancelling.
  EXPECT_EQ(cancelled.status, 202);
  // Polled, because the server may notice closed connections a little later than the client does.
  EXPECT_TRUE(test_support::eventually([&] { return server->openConnections() == 0; }));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
