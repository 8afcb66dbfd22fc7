#include "node/kit/agent/claude_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/json/wire_json.h"
#include "node/kit/agent/claude_onboarding.h"
#include "platform/instance/state_files.h"
#include "node/kit/testing/test_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

const std::string kToken = "sk-ant-oat01-abcdefghijklmnop";

TEST(ClaudeToken, Normalized) {
  struct Case {
    std::string text;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"  " + kToken + " \n", kToken},
      {"sk-ant-oat01 abcdefghijkl", std::nullopt},
      {"short-token-15ch", "short-token-15ch"},
      {"short-token-15c", std::nullopt},
      {std::string(4097, 'a'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ClaudeToken::normalized(c.text), c.result);
  }
}

TEST(ClaudeToken, GluedWordIsCutOnlyWhenPlain) {
  struct Case {
    std::string token;
    std::string result;
  };
  const Case cases[] = {
      {kToken + "Store", kToken},
      {kToken + "Storeabc", kToken},
      {kToken + "StoreX", kToken + "StoreX"},
      {"sk-ant-oat0Store", "sk-ant-oat0Store"},
      {"plain-token-abcdefghStore", "plain-token-abcdefghStore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(ClaudeToken::withoutGluedWord(c.token), c.result);
  }
}

TEST(ClaudeToken, SaveLoadRemove) {
  testing::TestFolder folder;
  auto dir = folder.path() / "data";
  EXPECT_FALSE(ClaudeToken::remove(dir));
  EXPECT_TRUE(ClaudeToken::save(" " + kToken + "\n", dir));
  EXPECT_EQ(platform::readStateFile(dir / "claude-token").value(), kToken + "\n");
  struct stat info;
  ASSERT_EQ(::stat((dir / "claude-token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ClaudeToken::load(dir), kToken);
  // Written as given, read back shorter: not a success.
  EXPECT_FALSE(ClaudeToken::save(kToken + "Store", dir));
  EXPECT_FALSE(ClaudeToken::save("bad", dir));
  EXPECT_TRUE(ClaudeToken::remove(dir));
  EXPECT_EQ(ClaudeToken::load(dir), std::nullopt);
}

TEST(ClaudeToken, OutsideTokenWinsUnlessEmpty) {
  testing::TestFolder folder;
  ASSERT_TRUE(ClaudeToken::save(kToken, folder.path()));
  struct Case {
    std::optional<std::string> given;
    std::string result;
  };
  const Case cases[] = {{std::nullopt, kToken}, {"", kToken}, {"outside", "outside"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("<none>"));
    Environment env{{"HOME", "/h"}};
    if (c.given) env[ClaudeToken::environmentKey] = *c.given;
    auto result = ClaudeToken::environment(env, folder.path());
    EXPECT_EQ(result[ClaudeToken::environmentKey], c.result);
    EXPECT_EQ(result["HOME"], "/h");
  }
  Environment none;
  EXPECT_TRUE(ClaudeToken::environment(none, folder.path() / "empty").empty());
}

TEST(ClaudeOnboarding, MarksOnceKeepsOtherKeysAndNeverOverwritesDamage) {
  testing::TestFolder folder;
  Environment env;
  EXPECT_TRUE(ClaudeOnboarding::markComplete(env, folder.path()));
  EXPECT_FALSE(ClaudeOnboarding::markComplete(env, folder.path()));
  auto file = folder.path() / ".claude.json";
  auto parsed = base::WireJSON::parse(*platform::readStateFile(file).value()).value();
  EXPECT_EQ(parsed["hasCompletedOnboarding"]->boolValue(), true);

  env["CLAUDE_CONFIG_DIR"] = (folder.path() / "cfg").string();
  std::filesystem::create_directories(folder.path() / "cfg");
  auto other = folder.path() / "cfg" / ".claude.json";
  { std::ofstream(other) << R"({"userID":"u1","hasCompletedOnboarding":false})"; }
  EXPECT_EQ(ClaudeOnboarding::configFile(env, folder.path()), other);
  EXPECT_TRUE(ClaudeOnboarding::markComplete(env, folder.path()));
  parsed = base::WireJSON::parse(*platform::readStateFile(other).value()).value();
  EXPECT_EQ(*parsed["userID"]->stringValue(), "u1");
  EXPECT_EQ(parsed["hasCompletedOnboarding"]->boolValue(), true);

  for (const char* damaged : {"{", "[1]"}) {
    SCOPED_TRACE(damaged);
    { std::ofstream(other) << damaged; }
    EXPECT_FALSE(ClaudeOnboarding::markComplete(env, folder.path()));
    EXPECT_EQ(*platform::readStateFile(other).value(), damaged);
  }
}

}  // namespace
}  // namespace varnel::kit
