#pragma once
// Folder listings: one folder for the file browser (FileListing: hidden and
// version-control items left out, folders first, names in file-manager order),
// and a folder's plain item paths (FolderListing: nothing filtered or sorted).
//
//   auto entries = FileListing::read("/home/ann/app");   // Result<vector<FileEntry>>
//   auto paths = FolderListing::contents("/home/ann/.claude/projects");   // optional
//
// Thread safety: pure functions that read the file system (blocking I/O); safe
// from any thread. Callers keep them off the node's executor.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace varnel::core {

struct FileEntry {
  std::string path;          // the folder joined with the item's name
  bool isDirectory = false;  // a real directory; a link to one is none
  const std::string& id() const { return path; }
  std::string name() const;
  bool operator==(const FileEntry&) const = default;
};

namespace FileListing {

// Never listed, by exact name.
inline constexpr std::string_view kHiddenNames[] = {".git", ".svn",      ".hg",
                                                    "CVS",  ".DS_Store", "Thumbs.db"};

// The folder's items without the names above and without hidden (dot) items,
// sorted. Fails with the error of opening the folder.
base::Result<std::vector<FileEntry>> read(std::string_view directory);
// Folders first; names compared as a file manager does (letter case ignored, runs
// of digits by value). Stable.
std::vector<FileEntry> sorted(std::vector<FileEntry> entries);

}  // namespace FileListing

namespace FolderListing {

// Every item of the folder as a full path, in the file system's order; nothing
// when the folder cannot be read.
std::optional<std::vector<std::string>> contents(std::string_view folder);

}  // namespace FolderListing
}  // namespace varnel::core
