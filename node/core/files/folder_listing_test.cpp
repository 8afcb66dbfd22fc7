#include "node/core/files/folder_listing.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

class FolderListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnel-list-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  void touch(const std::string& name) { std::ofstream(root_ / name) << "x"; }
  fs::path root_;
};

TEST_F(FolderListingTest, FoldersFirstInFileManagerOrder) {
  for (const char* name : {"b", "A10", "a2", ".env", "Thumbs.db", "CVS"}) touch(name);
  fs::create_directory(root_ / "z");
  fs::create_directory(root_ / ".git");
  fs::create_directory(root_ / "target");
  fs::create_directory_symlink(root_ / "target", root_ / "link");
  const auto entries = FileListing::read(root_.string());
  ASSERT_TRUE(entries.isOk());
  std::vector<std::string> names;
  for (const FileEntry& entry : entries.value()) {
    names.push_back(entry.name() + (entry.isDirectory ? "/" : ""));
    EXPECT_EQ(entry.path, (root_ / entry.name()).string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"target/", "z/", "a2", "A10", "b", "link"}));
}

TEST_F(FolderListingTest, Errors) {
  EXPECT_TRUE(FileListing::read((root_ / "absent").string()).isError());
  EXPECT_FALSE(FolderListing::contents((root_ / "absent").string()));
  touch("file");
  EXPECT_TRUE(FileListing::read((root_ / "file").string()).isError());
}

TEST_F(FolderListingTest, ContentsAreUnfiltered) {
  touch(".hidden");
  touch("CVS");
  const auto contents = FolderListing::contents(root_.string());
  ASSERT_TRUE(contents);
  std::vector<std::string> sorted = *contents;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted,
            (std::vector<std::string>{(root_ / ".hidden").string(), (root_ / "CVS").string()}));
}

TEST_F(FolderListingTest, UnreadableFolderFails) {
  // Root reads every folder: the listing runs in a child that drops to nobody.
  ASSERT_EQ(geteuid(), 0u) << "CI runs as root; the refusal is checked as user 65534";
  fs::create_directory(root_ / "closed");
  chmod((root_ / "closed").c_str(), 0700);
  chmod(root_.c_str(), 0755);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(3);
    }
    const bool refused = FileListing::read((root_ / "closed").string()).isError() &&
                         !FolderListing::contents((root_ / "closed").string());
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileListing, SortedIsStable) {
  const std::vector<FileEntry> entries = {{"/x/a", false}, {"/y/A", false}, {"/x/d", true}};
  const auto out = FileListing::sorted(entries);
  EXPECT_EQ(out[0].path, "/x/d");
  EXPECT_EQ(out[1].path, "/x/a");
  EXPECT_EQ(out[2].path, "/y/A");
}

}  // namespace
}  // namespace varnel::core
