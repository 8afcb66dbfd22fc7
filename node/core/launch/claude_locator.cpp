/*
 * Builds the paths where the agent program may lie and finds a session's transcript. locate()
 * walks the list from candidates() and leaves the file check to its predicate, whereas find()
 * looks at the disk itself. It tries the folder name derived from the working folder first, then
 * searches every project folder.
 */
#include "node/core/launch/claude_locator.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/text/pieces.h"
#include "base/text/utf8.h"
#include "node/core/files/folder_listing.h"

namespace varnel::core {
namespace {

bool isFile(const std::string& path) {
  // stat() follows symbolic links, so a link to a regular file counts; a folder with the right
  // name does not.
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string trimmedPiece(std::string_view piece) {
  // Quotes and spaces go before slashes, since a closing quote would hide the slash: "/opt/tools/"
  // in quotes ends as /opt/tools.
  const auto trim = [](char c) { return c == '"' || c == ' '; };
  while (!piece.empty() && trim(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && trim(piece.back())) piece.remove_suffix(1);
  while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
  return std::string(piece);
}

}  // namespace

namespace ClaudeLocator {

std::vector<std::string> candidates(std::string_view home, const std::optional<std::string>& path) {
  std::vector<std::string> out = {std::string(home) + "/.local/bin/claude"};
  const std::string_view text = path ? std::string_view(*path) : std::string_view();
  for (std::string_view piece : base::text::nonEmptyPieces(text, ':')) {
    const std::string folder = trimmedPiece(piece);
    // A piece of only "/" trims to nothing: the root folder itself.
    const bool root = folder.empty() && piece.find('/') != std::string_view::npos;
    if (!folder.empty() || root) {
      const std::string candidate = folder + "/claude";
      // Compared after trimming, so differently written pieces for one folder give one candidate,
      // at its earliest place.
      if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
    }
  }
  return out;
}

std::optional<std::string> locate(std::string_view home, const std::optional<std::string>& path,
                                  const std::function<bool(const std::string&)>& isExecutable) {
  for (const std::string& candidate : candidates(home, path)) {
    if (isExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace ClaudeLocator

namespace TranscriptLocator {

std::string projectFolderName(std::string_view folder) {
  std::string out;
  for (std::size_t at = 0; at < folder.size();) {
    const base::text::Scalar scalar = base::text::decodeScalar(folder, at);
    const char32_t c = scalar.value;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // One "-" per scalar, not per byte. Different folders can share a name: "/a/b" and "/a-b" both
    // give "-a-b".
    out += keep ? static_cast<char>(c) : '-';
    at += scalar.length;
  }
  return out;
}

std::optional<std::string> find(const base::Uuid& sessionID, std::string_view projectsRoot,
                                const std::optional<std::string>& folder) {
  std::string root(projectsRoot);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string name = sessionID.lowerText() + ".jsonl";
  if (folder) {
    const std::string candidate = root + "/" + projectFolderName(*folder) + "/" + name;
    if (isFile(candidate)) return candidate;
  }
  // Reached also when the expected project folder lacks the file. The entries are used as full
  // paths, without adding the root.
  const auto entries = FolderListing::contents(root);
  if (!entries) return std::nullopt;
  for (const std::string& entry : *entries) {
    const std::string candidate = entry + "/" + name;
    if (isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace TranscriptLocator
}  // namespace varnel::core
