/*
 * Tests the parsing of HEAD and ".git" texts on strings, then the whole lookup on small hand-made
 * folders under /tmp, which need no git program.
 */
#include "node/core/workspace/git_head.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

TEST(GitHead, BranchFromHEAD) {
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  // The last two rows fail for different reasons: 39 digits are too few, while 39 digits and a "g"
  // have the right length but aren't all hex.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ref: refs/heads/feature/x\n", "feature/x"},
      {"ref: refs/heads/", ""},
      {hash + "\n", "0123456"},
      {"ref: refs/remotes/origin/main", std::nullopt},
      {hash.substr(0, 39), std::nullopt},
      {hash.substr(0, 39) + "g", std::nullopt},
  };
  for (const auto& [head, branch] : cases) {
    SCOPED_TRACE(head);
    EXPECT_EQ(GitHead::branchFromHEAD(head), branch);
  }
  EXPECT_EQ(GitHead::gitDirectoryFromDotGitFile(" gitdir: ../x/.git\n"), "../x/.git");
  EXPECT_EQ(GitHead::gitDirectoryFromDotGitFile("git: x"), std::nullopt);
}

TEST(GitHead, DotGitFiles) {
  // mkdtemp overwrites the X's in place, so this must be a writable array. The assertion ends the
  // test before a failed name could be used as the root.
  char pattern[] = "/tmp/varnel-git-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "real/.git");
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is read.
  std::ofstream(root / "real/.git/HEAD") << "ref: refs/heads/trunk\n";
  fs::create_directories(root / "wt");
  std::ofstream(root / "wt/.git") << "gitdir: ../real/.git\n";
  fs::create_directories(root / "abs");
  std::ofstream(root / "abs/.git") << "gitdir: " << (root / "real/.git").string() << "\n";
  fs::create_directories(root / "bad");
  std::ofstream(root / "bad/.git") << "nonsense\n";
  EXPECT_EQ(GitHead::branchInFolder((root / "real").string()), "trunk");
  // A relative gitdir is taken from the folder of the .git file, not the process's.
  EXPECT_EQ(GitHead::branchInFolder((root / "wt/").string()), "trunk");
  EXPECT_EQ(GitHead::branchInFolder((root / "abs").string()), "trunk");
  EXPECT_EQ(GitHead::branchInFolder((root / "bad").string()), std::nullopt);
  // The root holds checkouts but has no ".git" of its own, so nothing is found.
  EXPECT_EQ(GitHead::branchInFolder(root.string()), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace varnel::core
