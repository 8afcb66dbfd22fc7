/*
 * Pins the text rules for folder boundaries, quoting of dropped paths and line breaks.
 */
#include "node/core/workspace/workspace_path.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(WorkspacePath, Relative) {
  EXPECT_EQ(WorkspacePath::relative("/w", "/w/"), ".");
  EXPECT_EQ(WorkspacePath::relative("/w/a/b", "/w/"), "a/b");
  // A shared prefix is not enough; the match must end at a slash.
  EXPECT_EQ(WorkspacePath::relative("/wx", "/w/"), std::nullopt);
  EXPECT_EQ(WorkspacePath::relative("/a", "/"), "a");
}

TEST(WorkspacePath, DropText) {
  EXPECT_EQ(WorkspacePath::dropText({"/w/a b.txt", "/w/c.txt"}, "/w"), "\"a b.txt\" c.txt");
  EXPECT_EQ(WorkspacePath::dropText({"/w/say\"hi\".txt", "/elsewhere/x"}, "/w"),
            "\"say\\\"hi\\\".txt\" /elsewhere/x");
  // The literal holds a tab character followed by "here". The tab forces quotes but is itself
  // copied unescaped.
  EXPECT_EQ(WorkspacePath::dropText({"/w/tab\there"}, "/w"), "\"tab\there\"");
  EXPECT_EQ(WorkspacePath::dropText({}, "/w"), "");
}

TEST(WorkspacePath, IsLineBreak) {
  EXPECT_TRUE(WorkspacePath::isLineBreak("\n"));
  EXPECT_TRUE(WorkspacePath::isLineBreak("\r\n"));
  EXPECT_FALSE(WorkspacePath::isLineBreak("\r"));
}

}  // namespace
}  // namespace varnel::core
