/*
 * Runs whole requests through HookRouter::route and checks status, body and message. The post()
 * helper makes a request that passes the token check for kRoute, and each test changes the part it
 * is about. Refusals, accepted paths and the holding of permission requests are covered with small
 * bodies, and the last test feeds in recorded agent hooks.
 */
#include "node/core/launch/hook_router.h"

#include <gtest/gtest.h>

#include <fstream>

#include "node/core/launch/hook_token.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::Uuid;
using base::WireJSON;

constexpr std::string_view kSecret = "run-secret";
const Uuid kRoute = Uuid::parse("5d2c1b0a-9f8e-4d7c-8b6a-594837261504").value();
// Computed from kRoute during start-up; constants of one file are initialized in the order they
// are written, so this must stay below it.
const std::string kToken = HookToken::forRoute(kSecret, kRoute);
const std::string kRouteText = kRoute.lowerText();
const std::string kStopBody = R"({"session_id":"s1","hook_event_name":"Stop"})";

// The default token is right for kRoute only. Passing std::nullopt leaves the header out, which is
// a different case from sending a wrong token.
HookRouter::Request post(std::string path, std::string body,
                         std::optional<std::string> token = kToken) {
  HookRouter::Request request{"POST", std::move(path), {}, std::move(body)};
  if (token) request.headers["x-varnel-token"] = *token;
  return request;
}

TEST(HookRouter, Refusals) {
  const Uuid other = Uuid::random();
  struct Case {
    const char* name;
    HookRouter::Request request;
    int status;
  };
  HookRouter::Request get = post("/hook/" + kRouteText, kStopBody);
  // Token, path and body stay valid, so only the method can cause the 405.
  get.method = "GET";
  // The order of the checks shows in the statuses: a missing token on an unknown path gives 401
  // and not 404, and "/hook" alone gives 401 because it names no route to make a token for. The
  // cases with 404 or 400 carry the right token, or they would stop at 401.
  const Case cases[] = {
      {"GET", get, 405},
      {"no token on an unknown path", post("/nothing/here", "", std::nullopt), 401},
      {"wrong token", post("/hook/" + kRouteText, kStopBody, "x"), 401},
      {"the token of another session",
       post("/hook/" + kRouteText, kStopBody, HookToken::forRoute(kSecret, other)), 401},
      {"the token under another run secret",
       post("/hook/" + kRouteText, kStopBody, HookToken::forRoute("other-run", kRoute)), 401},
      {"no route in the path", post("/hook", kStopBody), 401},
      {"three pieces", post("/hook/" + kRouteText + "/more", kStopBody), 404},
      {"capital H", post("/Hook/" + kRouteText, kStopBody), 404},
      {"unknown first piece", post("/mcp/" + kRouteText, kStopBody), 404},
      {"hook without an event name", post("/hook/" + kRouteText, "{}"), 400},
      {"status line that is not JSON", post("/statusline/" + kRouteText, "{"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HookRouter::Routed routed = HookRouter::route(c.request, kSecret);
    EXPECT_EQ(routed.status, c.status);
    EXPECT_EQ(routed.body, "");
    EXPECT_FALSE(routed.message);
  }
}

TEST(HookRouter, RoutesHooksAndStatusLines) {
  // The second path has doubled and trailing slashes and the id as text() writes it: empty pieces
  // are dropped, so it still comes down to "hook" and the same route.
  for (const std::string& path : {"/hook/" + kRouteText, "//hook//" + kRoute.text() + "/"}) {
    SCOPED_TRACE(path);
    const HookRouter::Routed routed = HookRouter::route(post(path, kStopBody), kSecret);
    // ASSERT, because the lines below dereference the message, which a refusal does not have.
    ASSERT_EQ(routed.status, 200);
    EXPECT_EQ(routed.body, "");
    ASSERT_TRUE(routed.message);
    EXPECT_EQ(routed.message->routeID, kRoute);
    EXPECT_FALSE(routed.message->requestID);
    const auto* hook = routed.message->payload.as<RoutedMessage::Payload::Hook>();
    ASSERT_TRUE(hook);
    EXPECT_TRUE(hook->envelope.event.is<HookEvent::Stop>());
    EXPECT_FALSE(HookRouter::holdsResponse(*routed.message));
  }
  // An event name the node does not know is still routed, as Other; only a body without a name is
  // refused (see Refusals).
  const auto unknown = HookRouter::route(
      post("/hook/" + kRouteText, R"({"session_id":"s","hook_event_name":"Brand"})"), kSecret);
  ASSERT_EQ(unknown.status, 200);
  EXPECT_TRUE(unknown.message->payload.as<RoutedMessage::Payload::Hook>()
                  ->envelope.event.is<HookEvent::Other>());

  // A status line needs no particular members: an empty object is enough.
  const auto status = HookRouter::route(post("/statusline/" + kRouteText, "{}"), kSecret);
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.message->payload,
            RoutedMessage::Payload(RoutedMessage::Payload::StatusLine{WireJSON::object()}));
  EXPECT_FALSE(HookRouter::holdsResponse(*status.message));
}

TEST(HookRouter, HoldsPermissionRequestsOnly) {
  const std::string permission =
      R"({"session_id":"s","hook_event_name":"PermissionRequest","tool_name":"Bash",)"
      R"("tool_input":{"command":"ls"}})";
  const std::string preTool =
      R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Bash",)"
      R"("tool_input":{"command":"ls"},"tool_use_id":"t1"})";
  const auto held = HookRouter::route(post("/hook/" + kRouteText, permission), kSecret);
  ASSERT_EQ(held.status, 200);
  EXPECT_TRUE(HookRouter::holdsResponse(*held.message));
  const Uuid request = Uuid::random();
  // holding() returns a copy with the id set and leaves the routed message as it was.
  EXPECT_EQ(held.message->holding(request).requestID, request);
  const auto pre = HookRouter::route(post("/hook/" + kRouteText, preTool), kSecret);
  ASSERT_EQ(pre.status, 200);
  EXPECT_FALSE(HookRouter::holdsResponse(*pre.message));
  // The empty braces make the default payload, RequestClosed. A request id alone does not make a
  // message one to hold; the payload decides.
  EXPECT_FALSE(HookRouter::holdsResponse(RoutedMessage{kRoute, {}, request}));
}

// Every hook body the real agent posted in the recorded sessions is routed.
TEST(HookRouter, RoutesEveryRecordedHook) {
  const std::string folder = std::string(VARNEL_SHARED_DIR) + "/testdata/claude-code/hooks/";
  int routed = 0;
  for (const char* file : {"03-bash-hooks.jsonl", "07-askuserquestion.jsonl", "10-plan-mode.jsonl",
                           "15-compact-switch.jsonl"}) {
    std::ifstream in(folder + file);
    // Without this stop a file that cannot be opened would just yield no lines and pass unnoticed.
    ASSERT_TRUE(in) << folder + file;
    std::string line;
    while (std::getline(in, line)) {
      const auto record = WireJSON::parse(line);
      ASSERT_TRUE(record.isOk());
      // Each line is a record with the hook under "body"; it is written out again as JSON, so the
      // router sees the same values but not necessarily the recorded bytes.
      const auto body = base::writeJson(*record.value()["body"]);
      const auto answer = HookRouter::route(post("/hook/" + kRouteText, body.value()), kSecret);
      EXPECT_EQ(answer.status, 200) << line;
      ++routed;
    }
  }
  // Keeps the test from passing on nearly empty recordings: the four files together must give at
  // least 21 hooks.
  EXPECT_GT(routed, 20);
}

}  // namespace
}  // namespace varnel::core
