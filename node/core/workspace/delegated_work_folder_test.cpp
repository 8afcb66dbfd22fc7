/*
 * Checks the folder tests, the short names and the numbering of DelegatedWorkFolder with plain
 * strings and an in-memory set in place of a disk.
 */
#include "node/core/workspace/delegated_work_folder.h"

#include <gtest/gtest.h>

#include <set>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using namespace DelegatedWorkFolder;

// The same home folder is given with other case, separators and a trailing slash, while a folder
// below home or below a root must give false.
TEST(DelegatedWorkFolder, NeedsWorkFolder) {
  const std::pair<const char*, bool> cases[] = {
      {"/home/Ann/", true}, {"/home/ann", true}, {"\\home\\ann\\", true}, {"/", true},
      {"C:", true},         {"C:\\", true},      {"/C:", true},           {"/home/ann/work", false},
      {"D:\\work", false},  {"/srv", false},
  };
  for (const auto& [folder, needs] : cases) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(needsWorkFolder(folder, "/home/ann"), needs);
  }
}

TEST(DelegatedWorkFolder, IsWorkFolder) {
  EXPECT_FALSE(isWorkFolder("/home/ann/Varnel Tasks", "/home/ann"));
  EXPECT_FALSE(isWorkFolder("/home/ann/Varnel Tasks/", "/home/ann"));
  EXPECT_TRUE(isWorkFolder("/home/ann/varnel tasks/2026-03-05-x", "/HOME/ann/"));
  EXPECT_TRUE(isWorkFolder("\\home\\ann\\Varnel Tasks\\a\\b", "/home/ann"));
  EXPECT_FALSE(isWorkFolder("/home/ann/Other/x", "/home/ann"));
}

// The Hangul name has 11 characters but 29 bytes in UTF-8, so it fits only because the limit
// counts characters.
TEST(DelegatedWorkFolder, ShortNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Fix the login page, then deploy", "fix-the-login"},
      {"...!?", "task"},
      {std::string(30, 'A'), std::string(24, 'a')},
      {std::string(20, 'b') + " " + std::string(5, 'c'), std::string(20, 'b')},
      {"로그인 페이지 고치기 그리고", "로그인-페이지-고치기"},
      {"v2 release", "v2-release"},
  };
  for (const auto& [task, name] : cases) {
    SCOPED_TRACE(task);
    EXPECT_EQ(shortName(task), name);
  }
}

TEST(DelegatedWorkFolder, NumberedWhenTaken) {
  const Day day{2026, 3, 5};
  std::set<std::string> taken;
  // Captures the set by reference, so the paths put into it later are seen by the second call.
  const auto exists = [&](const std::string& p) { return taken.contains(p); };
  const std::string first = path("/home/ann/", "Fix the login page, then deploy", day, exists);
  EXPECT_EQ(first, "/home/ann/Varnel Tasks/2026-03-05-fix-the-login");
  taken = {first, first + "-2"};
  // The home slash and the words after the third don't change the result, so both calls start from
  // the same candidate; with it and "-2" taken, "-3" is next.
  EXPECT_EQ(path("/home/ann", "Fix the login page", day, exists), first + "-3");
}

}  // namespace
}  // namespace varnel::core
