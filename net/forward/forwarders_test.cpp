/*
 * Tests the URL check, the error replies and the event stream parser as plain functions, then the
 * forwarders end to end against an HTTP server in the same process. A test sets answer_, calls
 * run() with a forwarder word and its standard input, and checks the exit code and captured
 * output. Resetting server_ plays the stopped node: port_ keeps its value, so url() still names
 * the address that no longer answers.
 */
#include "net/forward/forwarders.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "http/server/http_connection.h"
#include "http/server/http_server.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

using http::HTTPServer;

TEST(ForwardTargets, OnlyLoopbackHttpWithAPort) {
  // The rules broken, in order: no port, https, the IPv6 loopback, a user name, a trailing dot
  // after localhost, port 0, port 65536 (one above the 16-bit maximum) and an address that is not
  // loopback.
  const char* refused[] = {"http://127.0.0.1/x",      "https://127.0.0.1:80/x",
                           "http://[::1]:80/x",       "http://u@127.0.0.1:80/x",
                           "http://localhost.:80/x",  "http://127.0.0.1:0/x",
                           "http://127.0.0.1:65536/", "http://10.0.0.1:80/"};
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    auto target = forwardTarget({url});
    ASSERT_TRUE(target.isError());
    EXPECT_EQ(
        target.error(),
        std::string("only http://127.0.0.1:<port>/… or http://localhost:<port>/… is allowed: \"") +
            url + "\"");
  }
  // The path and query must come back undecoded: %20 does not become a space.
  EXPECT_EQ(forwardTarget({"http://localhost:7780/api/hook/ab?x=1%20"}).value(),
            (ForwardTarget{"localhost", 7780, "/api/hook/ab?x=1%20"}));
  EXPECT_EQ(forwardTarget({}).error(), "usage: <url> (http://127.0.0.1:<port>/…)");
}

TEST(ForwardReplies, UnreachableRepliesAnswerOnlyRequests) {
  EXPECT_EQ(
      unreachableReplies(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", "down").value(),
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"Varnel node unreachable: down"}})");
  // The second member has no id, so it is a notification and gets no reply. The third has an
  // explicit null id, which still counts as a request: three members give two replies, in order.
  EXPECT_EQ(
      unreachableReplies(R"([{"id":1,"method":"a"},{"method":"n"},{"id":null,"method":"b"}])", "x")
          .value(),
      R"([{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Varnel node unreachable: x"}},)"
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Varnel node unreachable: x"}}])");
  EXPECT_FALSE(unreachableReplies(R"({"method":"notify"})", "x").has_value());
  EXPECT_FALSE(unreachableReplies("not json", "x").has_value());
  // Two data lines of one event are joined by a line feed, and the event line adds nothing to the
  // data.
  EXPECT_EQ(eventData("event: message\ndata: {\"a\":1}\n\ndata: {\"b\":\ndata: 2}\n\n"),
            (std::vector<std::string>{"{\"a\":1}", "{\"b\":\n2}"}));
}

// A node stand-in: answers each POST with the queued answer and keeps what it got.
class ForwardNode : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HTTPServer>(HTTPServer::Options{},
                                           [this](auto connection, HTTPServer::Request request) {
                                             std::lock_guard guard(lock_);
                                             got_.push_back(request);
                                             connection->respond(answer_);
                                           });
    port_ = server_->start().value();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/route?id=1"; }
  struct Ran {
    int code;
    std::string out;
    std::string err;
  };
  Ran run(const std::string& word, const std::string& input, const std::string& target) {
    std::string out;
    std::string err;
    // mcp-forward may write from several threads, so both sinks share one mutex, and the final
    // copy of out and err is taken under it too.
    std::mutex sinks;
    NetIO io{[&](std::string_view t) {
               std::lock_guard guard(sinks);
               out += t;
             },
             [&](std::string_view t) {
               std::lock_guard guard(sinks);
               err += t;
             }};
    std::istringstream in(input);
    const int code = runForward(word, {target}, in, io, "tok", 2);
    std::lock_guard guard(sinks);
    return {code, out, err};
  }
  std::unique_ptr<HTTPServer> server_;
  std::uint16_t port_ = 0;
  std::mutex lock_;
  HTTPServer::Response answer_;           // guarded by lock_
  std::vector<HTTPServer::Request> got_;  // guarded by lock_
};

TEST_F(ForwardNode, HookForwardWritesOnlyAJsonObjectAnswer) {
  // The white space around the object goes and one line feed is added, but the space after the
  // colon stays: the answer is trimmed, not written anew.
  answer_ = HTTPServer::Response::text("  \n{\"decision\": \"block\"}\n ", 200);
  Ran ran = run("hook-forward", "{\"hook\":1}", url());
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "{\"decision\": \"block\"}\n");
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].body, "{\"hook\":1}");
  EXPECT_EQ(got_[0].headers["x-varnel-token"], "tok");
  EXPECT_EQ(got_[0].target, "/route?id=1");
  // Even valid JSON is dropped when it is not an object, so the array leaves the output empty too.
  for (const char* body : {"plain text", "[1,2]"}) {
    answer_ = HTTPServer::Response::text(body, 200);
    EXPECT_EQ(run("hook-forward", "{}", url()).out, "");
  }
  answer_ = HTTPServer::Response::text("no", 404);
  ran = run("hook-forward", "{}", url());
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "varnel-net hook-forward: Varnel node unreachable: HTTP 404 Not Found\n");
}

TEST_F(ForwardNode, StatusForwardAlwaysWritesOneLineFeed) {
  answer_ = HTTPServer::Response::text("ignored", 200);
  EXPECT_EQ(run("status-forward", "{}", url()).out, "\n");
  // A stopped node still gives exit code 0 and the line feed; the refused target further down
  // gives 2 and no output.
  server_.reset();
  Ran down = run("status-forward", "{}", url());
  EXPECT_EQ(down.code, 0);
  EXPECT_EQ(down.out, "\n");
  Ran bad = run("status-forward", "{}", "http://127.0.0.1/x");
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
}

TEST_F(ForwardNode, McpForwardRelaysRepliesAndEventsAndAnswersForADownNode) {
  answer_ = HTTPServer::Response{200,
                                 {{"Content-Type", "text/event-stream"}},
                                 "data: {\"id\": 1}\n\ndata: {\"id\":\ndata: 2}\n\n"};
  // The second event's data spans two lines but must leave as the single line {"id":2}, since each
  // line of output is one message.
  Ran events = run("mcp-forward", "{\"id\":1,\"method\":\"m\"}\n", url());
  EXPECT_EQ(events.out, "{\"id\":1}\n{\"id\":2}\n");
  answer_ =
      HTTPServer::Response::json(base::WireJSON::parse("{\"id\":3, \"result\":{}}").value(), 200);
  EXPECT_EQ(run("mcp-forward", "\n{\"id\":3,\"method\":\"m\"}\n", url()).out,
            "{\"id\":3,\"result\":{}}\n");
  server_.reset();
  // The request is owed an error reply and the notification none, hence the single line feed. Only
  // the start is compared because the error text after it can vary.
  Ran down = run("mcp-forward", "{\"id\":7,\"method\":\"m\"}\n{\"method\":\"note\"}", url());
  EXPECT_EQ(down.code, 0);
  EXPECT_TRUE(down.out.starts_with(
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"Varnel node unreachable: )"))
      << down.out;
  EXPECT_EQ(std::count(down.out.begin(), down.out.end(), '\n'), 1);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
