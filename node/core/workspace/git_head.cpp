/*
 * Finds the branch by reading git's own files, without running git. branchInFolder locates the git
 * folder, directly or through a pointer file, and hands the text of its HEAD to branchFromHEAD. A
 * failed step gives nothing rather than an error.
 */
#include "node/core/workspace/git_head.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/text/hex.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"

namespace varnel::core::GitHead {
namespace {

// An empty file gives an empty string, not nothing; the parsers then reject it.
std::optional<std::string> readUtf8(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad() || !base::text::isValidUtf8(text.str())) return std::nullopt;
  return text.str();
}

}  // namespace

std::optional<std::string> branchFromHEAD(std::string_view head) {
  const std::string_view text = base::text::trimmingWhitespaceAndNewlines(head);
  constexpr std::string_view kPrefix = "ref: refs/heads/";
  // substr clamps its length, so text shorter than the prefix simply fails to match. An empty name
  // after the prefix gives an empty string, which differs from nothing.
  if (text.substr(0, kPrefix.size()) == kPrefix) return std::string(text.substr(kPrefix.size()));
  // A lower bound, so longer hashes pass as well.
  if (text.size() < 40) return std::nullopt;
  const bool hex = std::all_of(text.begin(), text.end(),
                               [](char c) { return base::text::hexDigitValue(c) >= 0; });
  if (!hex) return std::nullopt;
  return std::string(text.substr(0, 7));
}

std::optional<std::string> gitDirectoryFromDotGitFile(std::string_view text) {
  const std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(text);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (trimmed.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return std::string(trimmed.substr(kPrefix.size()));
}

std::optional<std::string> branchInFolder(std::string_view folder) {
  std::string base(folder);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string dotGit = base + "/.git";
  struct stat info {};
  // Only this folder is looked at, not its parents, so a subfolder of a checkout gives nothing.
  if (stat(dotGit.c_str(), &info) != 0) return std::nullopt;
  std::string gitDirectory;
  if (S_ISDIR(info.st_mode)) {
    gitDirectory = dotGit;
  } else {
    const auto text = readUtf8(dotGit);
    if (!text) return std::nullopt;
    const auto pointed = gitDirectoryFromDotGitFile(*text);
    if (!pointed) return std::nullopt;
    // For base "/a/wt", the pointer "../real/.git" becomes "/a/wt/../real/.git"; a path starting
    // with "/" is used as it is.
    gitDirectory =
        (!pointed->empty() && pointed->front() == '/') ? *pointed : base + "/" + *pointed;
  }
  const auto head = readUtf8(gitDirectory + "/HEAD");
  if (!head) return std::nullopt;
  return branchFromHEAD(*head);
}

}  // namespace varnel::core::GitHead
