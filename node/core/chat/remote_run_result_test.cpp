// The JSON, wire and chat texts of run-tool answers.
#include <gtest/gtest.h>

#include "node/core/chat/remote_run.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using RemoteRun::Result;

Result running() {
  Result result;
  result.state = Result::State::Running;
  result.run = "r1";
  result.machine = "작업 PC";
  result.command = "ls /tmp";
  result.elapsed = 125;
  result.output = "a\n";
  result.next = "call varnel_run_wait";
  return result;
}

TEST(RemoteRunResult, JsonKeysAndRoundTrip) {
  const Result result = running();
  EXPECT_EQ(
      result.json(),
      R"({"command":"ls /tmp","elapsed":125,"machine":"작업 PC","next":"call varnel_run_wait",)"
      R"("output":"a\n","run":"r1","state":"running"})");
  EXPECT_EQ(Result::parse(result.json()), result);
  Result timedOut = result;
  timedOut.state = Result::State::TimedOut;
  timedOut.exitCode = 3;
  timedOut.truncated = 500;
  EXPECT_NE(timedOut.json().find("\"exitCode\":3"), std::string::npos);
  EXPECT_NE(timedOut.json().find("\"truncatedBytes\":500"), std::string::npos);
  EXPECT_EQ(Result::parse(timedOut.json()), timedOut);
  const auto text = RemoteRun::resultText(RemoteRun::waitTool, timedOut.json());
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["exitCode"], nullptr) << "only a finished run shows its code";
  EXPECT_EQ(*(*text)["droppedKB"], "1");
}

TEST(RemoteRunResult, ChatText) {
  Result done = running();
  done.state = Result::State::Done;
  done.exitCode = 0;
  done.elapsed = 45;
  EXPECT_EQ(RemoteRun::displayResult(RemoteRun::runTool, done.json()), "종료 코드 0 · 45초\n\na\n");
  done.output.clear();
  done.truncated = 2048;
  EXPECT_EQ(RemoteRun::displayResult(RemoteRun::runTool, done.json()),
            "종료 코드 0 · 45초\n\n(앞 2 KB는 넘쳐서 버렸어요)");
  done.truncated = 0;
  EXPECT_EQ(RemoteRun::displayResult(RemoteRun::runTool, done.json()), "종료 코드 0 · 45초");
  EXPECT_EQ((*RemoteRun::resultText(RemoteRun::runTool, done.json()))["droppedKB"], nullptr);

  Result big = running();
  big.output = std::string(16000, 'x');
  const auto whole = RemoteRun::displayResult(RemoteRun::runTool, big.json());
  EXPECT_EQ(whole->substr(whole->size() - 16000), big.output);
  EXPECT_EQ(whole->find("\u2026"), std::string::npos);
  big.output = "y" + std::string(16000, 'x');
  const auto cut = RemoteRun::displayResult(RemoteRun::runTool, big.json());
  EXPECT_EQ(cut->substr(cut->size() - 16003), "\u2026" + std::string(16000, 'x'));

  EXPECT_EQ(RemoteRun::displayResult(RemoteRun::runTool,
                                     R"({"state":"done","machine":"m","command":"c"})"),
            "끝남 · 0초");
  EXPECT_EQ(RemoteRun::displayResult(RemoteRun::runTool, "다른 PC가 거절했어요"), std::nullopt);
  EXPECT_EQ(RemoteRun::resultText("mcp__varnel__varnel_send", done.json()), std::nullopt);
}

}  // namespace
}  // namespace varnel::core
