#include "node/core/chat/remote_run.h"

#include <gtest/gtest.h>

#include "node/core/chat/chat_item.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::WireJSON;

WireJSON json(std::string_view text) {
  auto parsed = WireJSON::parse(text);
  EXPECT_TRUE(parsed.isOk()) << text;
  return parsed.isOk() ? parsed.value() : WireJSON();
}

TEST(RemoteRun, ToolNames) {
  EXPECT_EQ(RemoteRun::runTool, "mcp__varnel__varnel_run");
  EXPECT_EQ(RemoteRun::waitTool, "mcp__varnel__varnel_run_wait");
  EXPECT_EQ(RemoteRun::stopTool, "mcp__varnel__varnel_run_stop");
  EXPECT_TRUE(RemoteRun::isTool("mcp__varnel__varnel_run_stop"));
  EXPECT_FALSE(RemoteRun::isTool("mcp__varnel__VARNEL_RUN"));
  EXPECT_FALSE(RemoteRun::isTool("varnel_run"));
}

TEST(RemoteRun, ParsesAnswers) {
  auto done = RemoteRun::Result::parse(
      R"({"command":"make","elapsed":12,"exitCode":2,"machine":"Desk","output":"x","run":"r1","state":"done","truncatedBytes":500,"next":"n"})");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (RemoteRun::Result{.state = RemoteRun::Result::State::Done,
                                      .run = "r1",
                                      .machine = "Desk",
                                      .command = "make",
                                      .exitCode = 2,
                                      .elapsed = 12,
                                      .output = "x",
                                      .truncated = 500,
                                      .next = "n"}));
  EXPECT_TRUE(done->isFailure());

  auto sparse = RemoteRun::Result::parse(
      R"({"state":"stopped","machine":"M","command":"c","elapsed":"3","run":4})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->elapsed, 0);
  EXPECT_EQ(sparse->run, std::nullopt);
  EXPECT_EQ(sparse->output, "");
  EXPECT_FALSE(sparse->isFailure());

  const char* refused[] = {
      "Desk is offline",
      R"( {"state":"done","machine":"M","command":"c"})",  // must begin with "{"
      R"({"state":"finished","machine":"M","command":"c"})",
      R"({"state":"done","machine":1,"command":"c"})",
      R"({"state":"done","machine":"M"})",
      "{",
      "",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(RemoteRun::Result::parse(text), std::nullopt);
  }
}

TEST(RemoteRun, Failure) {
  using State = RemoteRun::Result::State;
  EXPECT_FALSE((RemoteRun::Result{.state = State::Done, .exitCode = 0}).isFailure());
  EXPECT_TRUE((RemoteRun::Result{.state = State::Done}).isFailure());
  EXPECT_TRUE((RemoteRun::Result{.state = State::TimedOut, .exitCode = 0}).isFailure());
  EXPECT_FALSE((RemoteRun::Result{.state = State::Running}).isFailure());
}

TEST(RemoteRun, Titles) {
  struct Case {
    std::string_view name;
    const char* input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {RemoteRun::runTool, R"({"machine":" Desk ","command":"make\n"})", "Desk · make"},
      {RemoteRun::runTool, R"({"machine":"  ","command":"make"})", "make"},
      {RemoteRun::runTool, R"({"machine":5})", ""},
      {RemoteRun::waitTool, R"({"machine":"Desk","command":"make"})", std::nullopt},
      {"Bash", R"({"command":"ls"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(RemoteRun::title(c.name, json(c.input)), c.expected);
  }
}

TEST(RemoteRun, ChatToolTitleReadsTheAnswer) {
  ChatTool wait{.id = "a",
                .toolUseID = "t",
                .name = std::string(RemoteRun::waitTool),
                .input = json(R"({"run":"r1"})")};
  EXPECT_EQ(RemoteRun::title(wait), std::nullopt);
  wait.result = ToolResultContent::Text{
      .text =
          R"({"state":"running","machine":"Desk","command":" make all","elapsed":1,"output":""})"};
  EXPECT_EQ(RemoteRun::title(wait), "Desk ·  make all");
  wait.result = ToolResultContent::Text{.text = "no such run"};
  EXPECT_EQ(RemoteRun::title(wait), std::nullopt);

  ChatTool run{.id = "b",
               .toolUseID = "u",
               .name = std::string(RemoteRun::runTool),
               .input = json(R"({"machine":"Desk","command":"ls"})")};
  run.result = ToolResultContent::Blocks{.text = "refused", .otherKinds = {}};
  EXPECT_EQ(RemoteRun::title(run), "Desk · ls");
}

TEST(RemoteRun, PermissionCard) {
  const WireJSON input = json(R"({"machine":" Desk ","command":" make "})");
  auto text = RemoteRun::permissionText(RemoteRun::runTool, input);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->code(), "remoteRun.title");
  EXPECT_EQ(*(*text)["command"], "make");
  EXPECT_EQ(text->korean(), "Desk에서 실행: make");
  EXPECT_EQ(RemoteRun::permissionTitle(RemoteRun::runTool, input), "Desk에서 실행: make");

  const WireJSON blankMachine = json(R"({"machine":"   ","command":" make "})");
  EXPECT_EQ(RemoteRun::permissionText(RemoteRun::runTool, blankMachine), std::nullopt);
  EXPECT_EQ(RemoteRun::permissionTitle(RemoteRun::runTool, blankMachine), "make");
  EXPECT_EQ(RemoteRun::permissionTitle(RemoteRun::runTool, json("{}")), std::nullopt);
  EXPECT_EQ(RemoteRun::permissionText(RemoteRun::stopTool, input), std::nullopt);
  EXPECT_EQ(RemoteRun::permissionTitle("Bash", input), std::nullopt);
}

}  // namespace
}  // namespace varnel::core
