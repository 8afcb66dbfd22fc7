#include "node/core/outside/session_marks.h"

#include <gtest/gtest.h>

namespace VARNEL_UNITY_ID {

using varnel::base::Uuid;
using varnel::core::SessionNames;
using varnel::core::SessionVisibility;

const Uuid kID = *Uuid::parse("1f0c2e3a-4b5c-4d6e-8f70-8192a3b4c5d6");

TEST(SessionNames, DecodeKeepsValidEntriesAndRefusesDamagedFiles) {
  const auto names = SessionNames::decode(R"({"external": {
      "1F0C2E3A-4B5C-4D6E-8F70-8192A3B4C5D6": "  빌드 고치기 ",
      "not-a-uuid": "x",
      "0799a202-92e8-4fae-a783-225270346870": "   ",
      "0799a202-92e8-4fae-a783-225270346871": 7}})");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->external,
            (std::map<std::string, std::string>{{kID.lowerText(), "빌드 고치기"}}));
  for (const char* damaged : {"", "{", "[]", "{}", R"({"external": []})", R"({"external": "x"})"}) {
    SCOPED_TRACE(damaged);
    EXPECT_FALSE(SessionNames::decode(damaged));
  }
}

TEST(SessionNames, NamingNormalisesAndClears) {
  SessionNames names;
  const std::string hundred(100, 'a');
  names = names.naming(kID, hundred);
  EXPECT_EQ(names.name(kID), std::string(80, 'a'));
  EXPECT_EQ(names.naming(kID, "  \n ").external.size(), 0u);
  EXPECT_EQ(SessionNames::decode(names.encoded()), names);
  EXPECT_EQ(SessionNames::decode(SessionNames{}.encoded()), SessionNames{});
}

TEST(SessionVisibility, DecodeNormalisesAndDropsRepeats) {
  const auto visibility = SessionVisibility::decode(R"({"hidden": [
      "ext:1f0c2e3a-4b5c-4d6e-8f70-8192a3b4c5d6", " ext:1F0C2E3A-4B5C-4D6E-8F70-8192A3B4C5D6 ",
      "junk", 5, "0799a202-92e8-4fae-a783-225270346870"]})");
  ASSERT_TRUE(visibility);
  EXPECT_EQ(visibility->hidden,
            (std::vector<std::string>{"ext:1F0C2E3A-4B5C-4D6E-8F70-8192A3B4C5D6",
                                      "0799A202-92E8-4FAE-A783-225270346870"}));
  for (const char* damaged : {"", "nul", "{}", R"({"hidden": {}})"}) {
    SCOPED_TRACE(damaged);
    EXPECT_FALSE(SessionVisibility::decode(damaged));
  }
}

TEST(SessionVisibility, HideShowAndForget) {
  SessionVisibility none;
  const auto hidden = none.setting(" ext:1f0c2e3a-4b5c-4d6e-8f70-8192a3b4c5d6 ", true);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->hidden, std::vector<std::string>{"ext:1F0C2E3A-4B5C-4D6E-8F70-8192A3B4C5D6"});
  EXPECT_EQ(hidden->setting("ext:1F0C2E3A-4B5C-4D6E-8F70-8192A3B4C5D6", true), hidden);
  EXPECT_EQ(hidden->setting("ext:1f0c2e3a-4b5c-4d6e-8f70-8192a3b4c5d6", false), none);
  EXPECT_EQ(none.setting("nope", true), std::nullopt);
  EXPECT_EQ(hidden->forgetting({"ext:1F0C2E3A-4B5C-4D6E-8F70-8192A3B4C5D6"}), none);
  EXPECT_EQ(hidden->forgetting({"ext:1f0c2e3a-4b5c-4d6e-8f70-8192a3b4c5d6"}), hidden);
  EXPECT_EQ(SessionVisibility::decode(hidden->encoded()), hidden);
}

}  // namespace VARNEL_UNITY_ID
