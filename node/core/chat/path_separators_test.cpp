#include "node/core/chat/path_separators.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(PathSeparators, Relative) {
  struct Case {
    const char* path;
    const char* root;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"C:\\a\\b.txt", "C:/a/", "b.txt"},
      {"C:\\ab", "C:\\a", std::nullopt},
      {"C:\\a", "C:\\a", std::nullopt},
      {"C:\\a\\", "C:\\a", std::nullopt},  // nothing after the separator
      {"\\x", "/", "x"},
      {"/", "/", std::nullopt},
      {"x", "/", std::nullopt},
      {"/home/u/p/src/main.cpp", "/home/u/p", "src/main.cpp"},
      {"/home/u/p/src/main.cpp", "/home/u/p///", "src/main.cpp"},
      {"/home/u/P/x", "/home/u/p", std::nullopt},  // letter case counts
      {"/home/u/p//x", "/home/u/p", "/x"},
      {"/w/한글/파일.txt", "/w/한글", "파일.txt"},
      // Composed and decomposed forms of the same letter match.
      {"/w/\u00e9/f", "/w/e\u0301", "f"},
      // A separator followed by a combining mark is no separator.
      {"/w/a/\u0301x", "/w/a", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(PathSeparators::relative(c.path, c.root), c.expected);
  }
}

}  // namespace
}  // namespace varnel::core
