#include "node/core/chat/remote_copy.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::WireJSON;
using RemoteCopy::Direction;

WireJSON json(std::string_view text) {
  auto parsed = WireJSON::parse(text);
  EXPECT_TRUE(parsed.isOk()) << text;
  return parsed.isOk() ? parsed.value() : WireJSON();
}

TEST(RemoteCopy, ToolNames) {
  EXPECT_EQ(RemoteCopy::putTool, "mcp__varnel__varnel_put_files");
  EXPECT_EQ(RemoteCopy::getTool, "mcp__varnel__varnel_get_files");
  EXPECT_EQ(RemoteCopy::waitTool, "mcp__varnel__varnel_files_wait");
  EXPECT_TRUE(RemoteCopy::isTool(RemoteCopy::waitTool));
  EXPECT_FALSE(RemoteCopy::isTool("mcp__varnel__varnel_run"));
}

TEST(RemoteCopy, DisplayNamesAndLines) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"C:\\", "C:"},
      {"/home/a/docs/", "docs"},
      {" report.txt\n", "report.txt"},
      {"~", "~"},
      {"~/", "~"},
      {"a/~", "a/~"},
      {"/", "/"},
      {"//", "/"},
      {"D:\\work\\x.txt", "x.txt"},
      {"", ""},
      {"프로젝트/보고서.hwp", "보고서.hwp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RemoteCopy::displayName(c.path), c.name);
  }
  EXPECT_EQ(RemoteCopy::names({"C:\\", "/home/a/docs/"}), "C:, docs");
  EXPECT_EQ(RemoteCopy::names({"a", "b", "c", "d"}), "a, b, c, …");
  EXPECT_EQ(RemoteCopy::names({}), "");
  EXPECT_EQ(RemoteCopy::line(Direction::Get, "Desk", {"report.txt"}), "Desk → report.txt");
  EXPECT_EQ(RemoteCopy::line(Direction::Put, "Desk", {"report.txt"}), "Desk ← report.txt");
  EXPECT_EQ(RemoteCopy::line(Direction::Put, "", {"/x/report.txt"}), "report.txt");
  EXPECT_EQ(RemoteCopy::line(Direction::Put, "Desk", {}), "Desk");
}

TEST(RemoteCopy, ParsesAnswers) {
  auto result = RemoteCopy::Result::parse(R"({
    "state":"done","direction":"get","transfer":"x1","machine":"Desk",
    "paths":["/r/a","/r/b"],"folder":"/home/u/in",
    "files":[{"from":"/r/a","path":"/home/u/in/a"},
             {"from":"/r/b","path":"/home/u/in/b","folder":true},
             {"from":"/r/c","path":7},
             {"from":"/r/d","path":"/home/u/in/d","folder":"true"}],
    "skipped":[".git"],"bytes":1024,"total":2048,"elapsed":12,"source":"Lab"})");
  ASSERT_TRUE(result);
  using File = RemoteCopy::Result::File;
  EXPECT_EQ(*result, (RemoteCopy::Result{
                         .state = RemoteCopy::Result::State::Done,
                         .direction = Direction::Get,
                         .transfer = "x1",
                         .machine = "Desk",
                         .paths = {"/r/a", "/r/b"},
                         .folder = "/home/u/in",
                         .files = {File{.from = "/r/a", .path = "/home/u/in/a"},
                                   File{.from = "/r/b", .path = "/home/u/in/b", .isFolder = true},
                                   File{.from = "/r/d", .path = "/home/u/in/d"}},
                         .skipped = {".git"},
                         .bytes = 1024,
                         .total = 2048,
                         .elapsed = 12,
                         .source = "Lab"}));

  auto lenient = RemoteCopy::Result::parse(
      R"({"state":"copying","direction":"put","transfer":"t","machine":"M","files":[1],"paths":["a",2],"bytes":"9"})");
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(lenient->files.empty());
  EXPECT_TRUE(lenient->paths.empty());
  EXPECT_EQ(lenient->bytes, 0);
  EXPECT_EQ(lenient->total, std::nullopt);

  const char* refused[] = {
      "copy failed",
      R"({"state":"done","direction":"sideways","transfer":"t","machine":"M"})",
      R"({"state":"moving","direction":"put","transfer":"t","machine":"M"})",
      R"({"state":"done","direction":"put","machine":"M"})",
      R"(["state"])",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(RemoteCopy::Result::parse(text), std::nullopt);
  }
}

TEST(RemoteCopy, TitlesAndPermissionCards) {
  const WireJSON put = json(R"({"machine":" Desk ","paths":["/a/x.txt", 3, "/a/y/"]})");
  EXPECT_EQ(RemoteCopy::title(RemoteCopy::putTool, put), "Desk ← x.txt, y");
  EXPECT_EQ(RemoteCopy::title(RemoteCopy::getTool, put), "Desk → x.txt, y");
  EXPECT_EQ(RemoteCopy::title(RemoteCopy::waitTool, put), std::nullopt);
  EXPECT_EQ(RemoteCopy::title("Read", put), std::nullopt);

  auto text = RemoteCopy::permissionText(RemoteCopy::getTool, put);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->code(), "remoteCopy.getTitle");
  EXPECT_EQ(*(*text)["names"], "x.txt, y");
  EXPECT_EQ(RemoteCopy::permissionTitle(RemoteCopy::getTool, put),
            "Desk에서 파일 가져오기: x.txt, y");
  EXPECT_EQ(RemoteCopy::permissionTitle(RemoteCopy::putTool, put), "Desk에 파일 보내기: x.txt, y");

  const WireJSON noMachine = json(R"({"paths":"/a/x.txt"})");
  EXPECT_EQ(RemoteCopy::permissionText(RemoteCopy::putTool, noMachine), std::nullopt);
  EXPECT_EQ(RemoteCopy::permissionTitle(RemoteCopy::putTool, noMachine), "");
  EXPECT_EQ(RemoteCopy::permissionTitle(RemoteCopy::waitTool, put), std::nullopt);
}

}  // namespace
}  // namespace varnel::core
