/*
 * Drives portAdminAnswer directly, without an HTTP server, against a real PortService built on a
 * temporary folder, a manual clock and a fixed one-machine network. One test runs a table of
 * refused requests and compares status and text; the other opens two ports, lists them and closes
 * one. Each test builds its own fixture, so no ports carry over between them.
 */
#include "node/kit/server/port_route.h"

#include <gtest/gtest.h>

#include "base/json/wire_json.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

struct RouteFixture {
  RouteFixture() {
    wire::WireNet net;
    // The network reports itself joined with a single machine, "desk", so an open for any other
    // name is refused by the service.
    net.phase = wire::WireNet::Phase::Joined;
    net.machines = {{.id = "nodekey:b", .name = "desk"}};
    ports = PortService::create({.clock = clock,
                                 .settingsFile = folder.path() / "ports.json",
                                 .network = [net] { return net; },
                                 .window = [] { return std::optional<NetWindow>(); }});
  }
  ~RouteFixture() {
    ports->stop();
    // The weak pointer watches the service after the fixture drops its own reference. Waiting for
    // it to expire makes the test fail if something still holds the service, and gives it time to
    // go before the folder and clock are destroyed.
    const std::weak_ptr<PortService> gone = ports;
    ports.reset();
    EXPECT_TRUE(test_support::eventually([&] { return gone.expired(); }));
  }
  http::HTTPServer::Response ask(const std::string& method, std::optional<std::string> action,
                                 const std::string& body = "") {
    return portAdminAnswer(*ports, method, action, body);
  }
  // Members are destroyed in reverse order, so the folder that holds ports.json outlives the clock
  // and the ports pointer.
  test_support::TempFolder folder{"varnel-port-route"};
  base::ManualClock clock;
  std::shared_ptr<PortService> ports;
};

TEST(PortRoute, RefusalsAnswerWithTheirStatusAndText) {
  RouteFixture f;
  struct Case {
    std::string method;
    std::optional<std::string> action;
    std::string body;
    int status;
    std::string text;
  };
  // The 400 rows fail in the route's own body checks; the 409 rows have a well-formed body and are
  // refused by the service. No row opens a port, so the rows share one fixture and "abc" has
  // nothing to match.
  const std::vector<Case> cases = {
      {"POST", "open", R"({"machine":"desk"})", 400, "기기(machine)와 포트(port)가 필요해요"},
      {"POST", "open", R"({"machine":"desk","port":"3000"})", 400, "기기(machine)와 포트(port)가 필요해요"},
      {"POST", "open", "not json", 400, "기기(machine)와 포트(port)가 필요해요"},
      {"POST", "open", R"({"machine":"nowhere","port":3000})", 409, "기기 네트워크에 그런 기기가 없어요: nowhere"},
      {"POST", "open", R"({"machine":"desk","port":70000})", 409, "포트는 1~65535예요: 70000"},
      {"POST", "close", R"({})", 400, "닫을 포트 연결(id)이 필요해요"},
      {"POST", "close", R"({"id":"abc"})", 404, "그런 포트 연결이 없어요: abc"},
      {"GET", "open", "", 404, "없는 API예요"},
      {"POST", std::nullopt, "", 404, "없는 API예요"},
      {"DELETE", "close", "", 404, "없는 API예요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.action.value_or("-") + " " + c.body);
    const auto answer = f.ask(c.method, c.action, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.text);
  }
}

TEST(PortRoute, OpenListAndCloseByLocalPortWithDefaultDates) {
  RouteFixture f;
  const auto kept = f.ask("POST", "open", R"({"machine":"desk","port":3000,"label":"web"})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  const auto opened = base::decodeJson<wire::WirePort>(kept.body, base::CodingOptions{}).value();
  // The request left keep out, so this checks the default of true.
  EXPECT_TRUE(opened.keep);
  EXPECT_EQ(opened.label, std::optional<std::string>("web"));
  const auto idle = f.ask("POST", "open", R"({"machine":"desk","port":4000,"keep":false})");
  ASSERT_EQ(idle.status, 200);
  // closesAt goes out as seconds since 2001, as the command line reads it.
  const auto record = base::WireJSON::parse(idle.body).value();
  const double closesAt = *record["closesAt"]->numberValue();
  // The bounds pin the unit: 7e8 seconds after 2001 falls in early 2023, while the same moment in
  // milliseconds would be 7e11, far above 1e10.
  EXPECT_LT(closesAt, 1e10);
  EXPECT_GT(closesAt, 7e8);
  const auto listed = f.ask("GET", std::nullopt);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(base::WireJSON::parse(listed.body).value().arrayValue()->size(), 2u);
  // The local port is sent as a JSON string, as in {"id":"3000"}, because close reads id only as a
  // string.
  const auto closed = f.ask("POST", "close", R"({"id":")" + std::to_string(opened.localPort) + R"("})");
  ASSERT_EQ(closed.status, 200);
  EXPECT_EQ(base::decodeJson<wire::WirePort>(closed.body, base::CodingOptions{}).value().id, opened.id);
  // Only the port opened with keep false is left.
  EXPECT_EQ(f.ports->list().size(), 1u);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
