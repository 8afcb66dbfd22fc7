/*
 * Checks that the texts of the permission modes survive a round trip and that hook payloads are
 * read with their extra alias and exact, case-sensitive matching.
 */
#include "node/core/agent/permission_mode.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(PermissionMode, RawValuesRoundTrip) {
  for (const PermissionMode mode : PermissionModes::allCases) {
    SCOPED_TRACE(PermissionModes::rawValue(mode));
    EXPECT_EQ(PermissionModes::fromRawValue(PermissionModes::rawValue(mode)), mode);
  }
  // The round trip alone would accept misspelt texts as long as they differ from one another, so
  // one spelling is pinned here.
  EXPECT_EQ(PermissionModes::rawValue(PermissionMode::BypassPermissions), "bypassPermissions");
}

TEST(PermissionMode, HookValues) {
  struct Case {
    const char* text;
    std::optional<PermissionMode> expected;
  };
  const Case cases[] = {
      {"default", PermissionMode::Manual},
      {"manual", PermissionMode::Manual},
      {"acceptEdits", PermissionMode::AcceptEdits},
      {"auto", PermissionMode::Auto},
      {"dontAsk", PermissionMode::DontAsk},
      {"Plan", std::nullopt},
      {"Default", std::nullopt},
      {"plan ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PermissionModes::fromHookValue(c.text), c.expected);
  }
  // The alias belongs to hook payloads only.
  EXPECT_FALSE(PermissionModes::fromRawValue("default"));
}

}  // namespace
}  // namespace varnel::core
