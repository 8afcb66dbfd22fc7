#include "node/wire/files/wire_run.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

TEST(WireRunStart, CwdIsOptional) {
  const WireRunStart start{
      .run = "r1", .command = "git status", .timeout = 30, .callerMachineName = "Desk"};
  auto text = encodeWire(start);
  ASSERT_TRUE(text.isOk());
  EXPECT_EQ(text.value(),
            R"({"callerMachineName":"Desk","command":"git status","run":"r1","timeout":30})");
  EXPECT_EQ(decodeWire<WireRunStart>(text.value()).value(), start);

  WireRunStart inFolder = start;
  inFolder.cwd = "C:/work/app";
  EXPECT_EQ(decodeWire<WireRunStart>(encodeWire(inFolder).value()).value(), inFolder);
}

TEST(WireRunStart, RequiredKeys) {
  const char* cases[] = {
      R"({"command":"c","timeout":1,"callerMachineName":"m"})",
      R"({"run":"r","timeout":1,"callerMachineName":"m"})",
      R"({"run":"r","command":"c","callerMachineName":"m"})",
      R"({"run":"r","command":"c","timeout":1})",
      R"({"run":"r","command":"c","timeout":"600","callerMachineName":"m"})",
      R"({"run":"r","command":"c","timeout":1,"callerMachineName":"m","cwd":3})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(decodeWire<WireRunStart>(json).isError());
  }
  EXPECT_EQ(WireRunStart::defaultTimeout, 600);
  EXPECT_EQ(WireRunStart::maxTimeout, 3600);
}

TEST(WireRunExit, EndNamingNoCaseIsFailed) {
  struct Case {
    const char* json;
    bool ok;
    WireRunExit::End end;
  };
  using E = WireRunExit::End;
  const Case cases[] = {
      {R"({"run":"r","end":"exited","code":0})", true, E::Exited},
      {R"({"run":"r","end":"timedOut"})", true, E::TimedOut},
      {R"({"run":"r","end":"stopped"})", true, E::Stopped},
      {R"({"run":"r","end":"refused","error":"꺼져 있어요"})", true, E::Refused},
      {R"({"run":"r","end":"crashed"})", true, E::Failed},
      {R"({"run":"r"})", false, {}},
      {R"({"run":"r","end":1})", false, {}},
      {R"({"end":"exited"})", false, {}},
      {R"({"run":"r","end":"exited","code":"1"})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = decodeWire<WireRunExit>(c.json);
    ASSERT_EQ(read.isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read.value().end, c.end);
    }
  }
}

TEST(WireRunExit, AbsentFieldsHaveNoKeys) {
  auto exited = decodeWire<WireRunExit>(R"({"run":"r","end":"exited"})");
  ASSERT_TRUE(exited.isOk());
  EXPECT_EQ(exited.value().code, std::nullopt);
  EXPECT_EQ(
      encodeWire(WireRunExit{.run = "r", .end = WireRunExit::End::Exited, .code = -1}).value(),
      R"({"code":-1,"end":"exited","run":"r"})");
  EXPECT_EQ(encodeWire(WireRunExit{.run = "r", .end = WireRunExit::End::TimedOut}).value(),
            R"({"end":"timedOut","run":"r"})");
}

}  // namespace
}  // namespace varnel::wire
