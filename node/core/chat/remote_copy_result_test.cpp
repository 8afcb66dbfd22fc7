// The JSON, wire and chat texts of copy-tool answers.
#include <gtest/gtest.h>

#include "node/core/chat/remote_copy.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using RemoteCopy::Result;

Result fetched(std::size_t files) {
  Result result;
  result.state = Result::State::Done;
  result.direction = RemoteCopy::Direction::Get;
  result.transfer = "t1";
  result.machine = "노트북";
  result.paths = {"/home/a/docs"};
  result.folder = "/home/b/in";
  for (std::size_t i = 0; i < files; ++i) {
    result.files.push_back(
        {"/home/a/docs/" + std::to_string(i), "/home/b/in/" + std::to_string(i), i == 0});
  }
  result.bytes = 10;
  result.elapsed = 12;
  return result;
}

TEST(RemoteCopyResult, JsonKeysAndRoundTrip) {
  Result result = fetched(1);
  EXPECT_EQ(
      result.json(),
      R"({"bytes":10,"direction":"get","elapsed":12,"files":[{"folder":true,"from":"/home/a/docs/0",)"
      R"("path":"/home/b/in/0"}],"folder":"/home/b/in","machine":"노트북","paths":["/home/a/docs"],)"
      R"("state":"done","transfer":"t1"})");
  EXPECT_EQ(Result::parse(result.json()), result);
  result.skipped = {"a.tmp"};
  result.failed = {"b: denied"};
  result.total = 99;
  result.source = "desk";
  result.next = "look in /home/b/in";
  EXPECT_EQ(Result::parse(result.json()), result);
}

TEST(RemoteCopyResult, ChatText) {
  Result result = fetched(3);
  result.skipped = {"x", "y"};
  result.failed = {"p: e1", "q: e2"};
  EXPECT_EQ(RemoteCopy::displayResult(RemoteCopy::getTool, result.json()),
            "가져옴 · 파일 3개 · 12초\n\n/home/b/in/0\n/home/b/in/1\n/home/b/in/2\n(뺀 것: x, y)\n"
            "(못 옮긴 것: p: e1; q: e2)");
  const auto text = RemoteCopy::resultText(RemoteCopy::waitTool, result.json());
  ASSERT_TRUE(text);
  EXPECT_EQ(*(*text)["lines"], "3");
  EXPECT_EQ(*(*text)["skipped"], "x, y");

  const Result many = fetched(51);
  const auto shown = RemoteCopy::displayResult(RemoteCopy::getTool, many.json());
  EXPECT_EQ(shown->substr(shown->size() - 4), "\n\u2026");
  EXPECT_EQ(*(*RemoteCopy::resultText(RemoteCopy::getTool, many.json()))["lines"], "51");

  Result copying = fetched(0);
  copying.state = Result::State::Copying;
  copying.direction = RemoteCopy::Direction::Put;
  copying.paths = {"a", "b"};
  EXPECT_EQ(RemoteCopy::displayResult(RemoteCopy::putTool, copying.json()),
            "옮기는 중 · 파일 2개 · 12초");
  EXPECT_EQ(RemoteCopy::displayResult(RemoteCopy::putTool, "no"), std::nullopt);
}

}  // namespace
}  // namespace varnel::core
