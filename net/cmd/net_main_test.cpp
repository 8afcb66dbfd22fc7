#include "net/cmd/net_main.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process/child_launch.h"
#include "platform/process/process_spawner.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

struct RunOutput {
  int code = -1;
  std::string out;
  std::string err;
};

RunOutput run(const std::vector<std::string>& arguments) {
  RunOutput result;
  NetIO io{[&](std::string_view t) { result.out += t; }, [&](std::string_view t) { result.err += t; }};
  result.code = runNet(arguments, io);
  return result;
}

TEST(NetMain, DispatchTable) {
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string out;
    std::string errContains;
  };
  const Case cases[] = {
      {{}, kExitUsage, "", "사용법: varnel-net"},
      {{"version"}, kExitOK, "varnel-net 1.30.0\n", ""},
      {{"frobnicate"}, kExitUsage, "", "알 수 없는 명령: frobnicate\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    RunOutput r = run(c.arguments);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
  }
}

TEST(NetMain, TheProgramExitsWithTheCommandsCode) {
  auto spawner = platform::ProcessSpawner::create();
  ASSERT_TRUE(spawner.isOk());
  struct Case {
    std::vector<std::string> arguments;
    int code;
  };
  for (const Case& c : {Case{{}, 2}, Case{{"version"}, 0}, Case{{"nope"}, 2}, Case{{"relay"}, 1}}) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    auto child = spawner.value()->launch({.program = VARNEL_NET_PROGRAM,
                                          .arguments = c.arguments,
                                          .output = platform::StreamMode::Pipe,
                                          .errorToOutput = true});
    ASSERT_TRUE(child.isOk());
    auto done = platform::ChildLaunch::finish(
        child.value(), {.reading = child.value().takeOutput(), .timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(done.isOk());
    EXPECT_EQ(done.value().status(), c.code) << done.value().output;
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
