#include "node/kit/net/gateway.h"

#include <gtest/gtest.h>

#include "node/kit/net/test_window.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

TEST(Gateway, PathsAndQueriesKeepOnlyTheUnreservedSet) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain id", Gateway::peerPath("abc", "/ws"), "/peer/abc/ws"},
      {"a space and a slash in the id", Gateway::peerPath("a b/c", "/ws"), "/peer/a%20b%2Fc/ws"},
      {"unreserved kept", Gateway::peerPath("A-z_0.9~", ""), "/peer/A-z_0.9~"},
      {"no query", Gateway::queryString({}), ""},
      {"sorted by key, both encoded",
       Gateway::queryString({{"path", "/홈/a b"}, {"length", "8388608"}, {"offset", "0"}}),
       "?length=8388608&offset=0&path=%2F%ED%99%88%2Fa%20b"},
      {"reserved in keys and values", Gateway::queryString({{"a&b", "c=d?"}}), "?a%26b=c%3Dd%3F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Gateway, FailureTextsNameTheMachine) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {404, " 없는 경로예요\n", "없는 경로예요"},
      {502, "그 기기는 꺼져 있어요", "그 기기는 꺼져 있어요"},
      {500, " \r\n", "사무실 PC에 닿지 못했어요 (HTTP 500)"},
      {404, "", "사무실 PC에 닿지 못했어요 (HTTP 404)"},
      {409, "바빠요\n", "사무실 PC에 닿지 못했어요: 바빠요"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(Gateway::reason(c.status, c.body, "사무실 PC"), c.want);
  }
}

TEST(Gateway, OnlyAListedMachineBecomesAWindowPath) {
  const wire::WireNet net = testing::joinedNetwork({{"nodekey:b", "B"}, {"nodekey:c", ""}});
  const NetWindow window{"127.0.0.1", 4100};
  struct Case {
    const char* name;
    wire::WireNet net;
    std::optional<NetWindow> window;
    std::string machine;
    std::variant<Gateway::Peer, Gateway::Refusal> want;
  };
  const std::vector<Case> cases = {
      {"listed", net, window, "nodekey:b", Gateway::Peer{"nodekey:b", "B", window}},
      {"no window", net, std::nullopt, "nodekey:b", Gateway::Refusal{502, "기기 네트워크에 들어가 있지 않아요"}},
      {"not listed", net, window, "nodekey:x", Gateway::Refusal{404, std::string(Gateway::kUnknownMachine)}},
      {"a path in the id", net, window, "../logout", Gateway::Refusal{404, std::string(Gateway::kUnknownMachine)}},
      {"empty", net, window, "", Gateway::Refusal{404, std::string(Gateway::kUnknownMachine)}},
      {"another case", net, window, "NODEKEY:B", Gateway::Refusal{404, std::string(Gateway::kUnknownMachine)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Gateway::resolve(c.net, c.window, c.machine), c.want);
  }
  EXPECT_EQ(Gateway::machineName(net, "nodekey:b"), "B");
  EXPECT_EQ(Gateway::machineName(net, "nodekey:x"), "다른 기기");
}

TEST(Gateway, AFileActionCannotClimbOutOfTheFileRoutes) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"content", "content"},
      {"tree", "tree"},
      {"a%20b", "a%20b"},
      {"a b", "a%20b"},
      {"x/y", "x/y"},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"../../logout", std::nullopt},
      {"content/../../logout", std::nullopt},
      {"%2E%2E", std::nullopt},
      {"%2e", std::nullopt},
      {"..%2Flogout", std::nullopt},
      {"a%2fb", std::nullopt},
      {"", std::nullopt},
      {"content/", std::nullopt},
      {"a//b", std::nullopt},
      {"%zz", std::nullopt},
      {"a?b", "a%3Fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(Gateway::fileAction(c.raw), c.want);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
