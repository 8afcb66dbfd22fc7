/*
 * Pins the exact JSON of the page commands, the refusal of other names, and the assets together
 * with the policy they must satisfy. The texts are compared literally, so a changed translation or
 * key order fails here.
 */
#include "desktop/ui/page_commands.h"

#include <gtest/gtest.h>

namespace varnel::desktop {
namespace VARNEL_UNITY_ID {

TEST(PageCommands, TheThreeCommandsAndNoOther) {
  Shared shared(NodeLocations{}, false);
  int runs = 0;
  auto startRun = [&] {
    // Counts the runs, so that the check below proves `retry` calls this once and the other two
    // commands never do.
    ++runs;
    shared.beginRun();
  };
  EXPECT_EQ(answerPageCommand("node_stage", shared, startRun),
            R"({"kind":"waiting","message":"노드를 찾는 중…"})");
  EXPECT_EQ(
      answerPageCommand("ui_text", shared, startRun),
      R"({"lang":"ko","tagline":"모든 PC의 세션을, 한 화면에서","finding":"노드를 찾는 중…","opening":"화면을 여는 중…","retry":"다시 시도"})");
  EXPECT_EQ(answerPageCommand("retry", shared, startRun), "null");
  EXPECT_EQ(runs, 1);
  // Near misses: an empty name, another case, a trailing space and a plugin-style name.
  for (const char* other : {"", "Retry", "node_stage ", "plugin:notification|notify"})
    EXPECT_EQ(answerPageCommand(other, shared, startRun), std::nullopt) << other;
  // The first 13 characters are exactly `{"lang":"en",`.
  EXPECT_EQ(uiTextJson(true).substr(0, 13), R"({"lang":"en",)");
}

TEST(PageAssets, TheThreeFilesAndThePolicy) {
  auto index = pageAsset("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->bytes.find("<script src=\"main.js\" defer></script>"), std::string_view::npos);
  EXPECT_EQ(index->bytes.find("style="),
            std::string_view::npos);  // the policy allows no inline style
  EXPECT_NE(index->bytes.find("노드를 찾는 중…"), std::string_view::npos);
  ASSERT_TRUE(pageAsset("/main.js").has_value());
  EXPECT_EQ(pageAsset("/style.css")->contentType, "text/css; charset=utf-8");
  EXPECT_FALSE(pageAsset("/other.js").has_value());
  EXPECT_NE(kPagePolicy.find("frame-ancestors 'none'"), std::string_view::npos);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::desktop
