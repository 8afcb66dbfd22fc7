/*
 * Runs the secret's file handling in temporary folders, covering creation, file modes, reuse,
 * replacement and failure, then checks matching on plain strings.
 */
#include "node/kit/access/admin_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "node/kit/testing/test_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

TEST(AdminSecret, MadeOnceOwnerOnlyAndKeptAcrossStarts) {
  testing::TestFolder folder;
  // This subfolder does not exist yet, so loadOrCreate has to make it, and its mode can be checked
  // below.
  auto dir = folder.path() / "data";
  auto secret = AdminSecret::loadOrCreate(dir);
  ASSERT_TRUE(secret.isOk());
  EXPECT_EQ(secret.value().size(), 64u);
  EXPECT_EQ(secret.value().find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat info;
  ASSERT_EQ(::stat((dir / "admin.secret").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(AdminSecret::loadOrCreate(dir).value(), secret.value());
  EXPECT_EQ(AdminSecret::load(dir), secret.value());
}

TEST(AdminSecret, StoredTextOfAnotherLengthIsReplaced) {
  struct Case {
    std::string text;
    bool kept;
  };
  // The first file has 65 bytes, but trimming the line feed leaves 64 characters, so it is kept.
  const Case cases[] = {{std::string(64, 'a') + "\n", true},
                        {std::string(63, 'a'), false},
                        {std::string(65, 'a'), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    testing::TestFolder folder;
    { std::ofstream(folder.path() / "admin.secret") << c.text; }
    auto secret = AdminSecret::loadOrCreate(folder.path()).value();
    // A replacement is random, so equality with the 64 letters shows that the stored text was
    // kept.
    EXPECT_EQ(secret == std::string(64, 'a'), c.kept);
    EXPECT_EQ(secret.size(), 64u);
  }
}

TEST(AdminSecret, UnwritableFolderFails) {
  testing::TestFolder folder;
  { std::ofstream(folder.path() / "file") << "x"; }
  // The parent is a regular file, so no folder can be created below it.
  EXPECT_TRUE(AdminSecret::loadOrCreate(folder.path() / "file" / "data").isError());
  EXPECT_EQ(AdminSecret::load(folder.path() / "nothing"), std::nullopt);
}

TEST(AdminSecret, Matches) {
  EXPECT_TRUE(AdminSecret::matches("abc", "abc"));
  EXPECT_FALSE(AdminSecret::matches("abc", "abd"));
  EXPECT_FALSE(AdminSecret::matches("abc", "abcd"));
  EXPECT_TRUE(AdminSecret::matches("", ""));
}

}  // namespace
}  // namespace varnel::kit
