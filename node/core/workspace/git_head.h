#pragma once
// GitHead: the current branch of a folder's git checkout, read from its HEAD file
// (a ".git" folder, or a ".git" file that points to the git folder, as worktrees
// and submodules have).
//
//   GitHead::branch("/home/ann/app")   // "main", a 7-digit hash when detached, or nothing
//
// Thread safety: pure functions; branchInFolder reads files (blocking I/O).

#include <optional>
#include <string>
#include <string_view>

namespace varnel::core::GitHead {

// "ref: refs/heads/<name>" gives the name; a 40-digit hash gives its first 7
// digits; anything else nothing.
std::optional<std::string> branchFromHEAD(std::string_view head);
// "gitdir: <path>" gives the path.
std::optional<std::string> gitDirectoryFromDotGitFile(std::string_view text);
// The branch of the checkout at `folder`; nothing when it is none or unreadable.
std::optional<std::string> branchInFolder(std::string_view folder);

}  // namespace varnel::core::GitHead
