/*
 * Checks the folder list and its order against literal environments, then the variable lookup on
 * its own, so the real environment of the machine plays no part.
 */
#include "node/core/fonts/font_folders.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(FontFolders, SystemThenPerUserFolders) {
  using Paths = std::vector<std::filesystem::path>;
  struct Case {
    const char* name;
    FontEnvironment environment;
    Paths expected;
  };
  const Case cases[] = {
      {"home only", {{"HOME", "/home/me"}},
       {"/usr/share/fonts", "/usr/local/share/fonts", "/home/me/.local/share/fonts", "/home/me/.fonts"}},
      {"XDG data folder", {{"HOME", "/home/me"}, {"XDG_DATA_HOME", "/data"}},
       {"/usr/share/fonts", "/usr/local/share/fonts", "/data/fonts", "/home/me/.fonts"}},
      {"empty values count as absent", {{"HOME", ""}, {"XDG_DATA_HOME", ""}},
       {"/usr/share/fonts", "/usr/local/share/fonts"}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FontFolders::system(c.environment), c.expected);
  }
}

TEST(FontFolders, EnvironmentNamesMatchInAnyCase) {
  // The map sorts upper-case letters before lower-case ones, so "LocalAppData" is met first and
  // its value wins over "second".
  const FontEnvironment environment = {{"LocalAppData", "C:\\L"}, {"localappdata", "second"}};
  EXPECT_EQ(fontEnvironmentValue(environment, "LOCALAPPDATA"), "C:\\L");
  EXPECT_EQ(fontEnvironmentValue({{"X", ""}}, "x"), std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
