#include "node/core/launch/varnel_tool.h"

#include <gtest/gtest.h>

#include <set>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(VarnelTool, NamesAndAskFirstSet) {
  const std::set<std::string_view> unique(VarnelTool::kAll.begin(), VarnelTool::kAll.end());
  EXPECT_EQ(unique.size(), 14u);
  for (std::string_view name : VarnelTool::kAll) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.substr(0, 7), "varnel_");
    EXPECT_TRUE(VarnelTool::isTool(name));
  }
  for (std::string_view name : VarnelTool::kAskFirst) EXPECT_TRUE(unique.contains(name));
  EXPECT_FALSE(VarnelTool::isTool("VARNEL_RUN"));
  EXPECT_FALSE(VarnelTool::isAskFirst("Varnel_run"));
}

TEST(VarnelTool, Qualified) {
  EXPECT_EQ(VarnelTool::qualified(VarnelTool::kOpenSession), "mcp__varnel__varnel_open_session");
  EXPECT_EQ(VarnelTool::qualified("").size(), 13u);
}

}  // namespace
}  // namespace varnel::core
