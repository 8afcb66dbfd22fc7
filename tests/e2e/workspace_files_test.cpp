// Workspaces against the real file system and a real git checkout made here:
// the list written as workspaces.json and read back, the folder listing of the
// checkout, and its branch as git itself reports it, also from a worktree.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "node/core/files/folder_listing.h"
#include "node/core/workspace/git_head.h"
#include "node/core/workspace/workspace_list.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[1024];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(WorkspaceFiles, RealGitCheckout) {
  char pattern[] = "/tmp/varnel-ws-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const fs::path repo = root / "my app";
  const std::string git = "git -C '" + repo.string() + "' -c user.email=t@e -c user.name=t ";
  fs::create_directories(repo / "src");
  std::ofstream(repo / "README.md") << "hi\n";
  std::ofstream(repo / "src/main.cpp") << "int main() {}\n";
  std::ofstream(repo / ".gitignore") << "build/\n";
  ASSERT_EQ(shell("git init -q -b main '" + repo.string() + "' && echo ok"), "ok");
  ASSERT_EQ(shell(git + "add -A && " + git + "commit -qm first && echo ok"), "ok");

  EXPECT_EQ(GitHead::branchInFolder(repo.string()), "main");
  ASSERT_EQ(shell(git + "checkout -qb feature/login && echo ok"), "ok");
  EXPECT_EQ(GitHead::branchInFolder(repo.string()), shell(git + "rev-parse --abbrev-ref HEAD"));
  ASSERT_EQ(shell(git + "checkout -q --detach && echo ok"), "ok");
  EXPECT_EQ(GitHead::branchInFolder(repo.string()), shell(git + "rev-parse --short=7 HEAD"));
  // A linked worktree has a .git file pointing into the main checkout.
  const fs::path worktree = root / "wt";
  ASSERT_EQ(shell(git + "worktree add -q -b side '" + worktree.string() + "' && echo ok"), "ok");
  ASSERT_TRUE(fs::is_regular_file(worktree / ".git"));
  EXPECT_EQ(GitHead::branchInFolder(worktree.string()), "side");

  // The file browser's view of the checkout: no .git, no hidden files.
  const auto entries = FileListing::read(repo.string());
  ASSERT_TRUE(entries.isOk());
  std::vector<std::string> names;
  for (const FileEntry& entry : entries.value()) names.push_back(entry.name());
  EXPECT_EQ(names, (std::vector<std::string>{"src", "README.md"}));

  // The workspaces list written as the node writes it and read back.
  const base::Uuid key = base::Uuid::random();
  const WorkspaceList list = WorkspaceList::empty()
                                 .adding(repo.string() + "/./src/..", base::Uuid::random(), key,
                                         base::Uuid::random(), "첫 세션")
                                 .choosing(key, "claude-opus-4-8[1m]", "high");
  ASSERT_EQ(list.workspaces.size(), 1u);
  EXPECT_EQ(list.workspaces[0].folderPath, repo.string());
  EXPECT_EQ(list.workspaces[0].name, "my app");
  const fs::path file = root / std::string(WorkspaceList::kFileName);
  std::ofstream(file, std::ios::binary) << list.encoded();
  std::stringstream back;
  back << std::ifstream(file, std::ios::binary).rdbuf();
  const auto decoded = WorkspaceList::decode(back.str());
  ASSERT_TRUE(decoded.isOk());
  EXPECT_EQ(decoded.value(), list);
  // Python's json module reads the file the same way (any JSON reader must).
  EXPECT_EQ(shell("python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                  "print(d['workspaces'][0]['folderPath'])\" '" +
                  file.string() + "'"),
            repo.string());
  fs::remove_all(root);
}

}  // namespace
}  // namespace varnel::core
