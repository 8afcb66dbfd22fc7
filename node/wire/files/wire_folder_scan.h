#pragma once
// WireFolderTree: everything a folder holds, as the file service's tree route
// answers it and the cross-machine copy tools size and list a copy: the files
// below the folder with relative paths and sizes, the entries the walk left out,
// and a mark when the walk stopped at its file limit.
//
// WireAttachmentFolder: the rules for attaching or copying whole folders: folder
// names never walked into, junk file names never taken, the file limit, how many
// left-out entries are listed, and when a folder is large enough to ask first.
//
//   auto tree = WireFolderTree::scan(folder, WireAttachmentFolder::maxFiles,
//                                    WireFolderTree::Skipping::On);
//   if (tree.isOk() && WireAttachmentFolder::isLarge(tree.value().files.size(),
//                                                    tree.value().totalSize())) { ask(); }
//
// Paths are relative, components joined by "/", never starting with "/". Entries
// of `skipped` take three forms: "P/" (a skipped folder), "P (링크)" (a symbolic
// link, never followed), "P/ (읽지 못함)" (a folder whose entries could not be
// listed).
//
// Thread safety: `scan` keeps no state and may run on any thread, several at once;
// it blocks on the file system. Everything else is pure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"
#include "base/result.h"

namespace varnel::wire {

struct WireFolderTree {
  struct File {
    std::string path{};     // relative to the scanned folder
    std::int64_t size = 0;  // bytes; 0 when the size could not be read
    bool operator==(const File&) const = default;
  };

  // Whether the walk applies the skip rules of WireAttachmentFolder.
  enum class Skipping { Off, On };

  // The texts added to a left-out entry's relative path.
  static constexpr std::string_view kLinkMark = " (링크)";
  static constexpr std::string_view kUnreadableMark = "/ (읽지 못함)";

  std::vector<File> files{};           // sorted by path (NFC code-point order)
  std::vector<std::string> skipped{};  // at most 50, in the order met
  std::optional<bool> truncated{};     // only ever true: the file limit stopped the walk

  // The sum of all file sizes (0 for none).
  std::int64_t totalSize() const;

  // Walks `folder` depth-first, in name order, never following links, and returns
  // what it holds. Stops at `maxFiles` files with `truncated` true. Fails only
  // when `folder` itself cannot be listed, with that listing error; unreadable
  // subfolders are listed in `skipped`, entries whose attributes cannot be read
  // count as files of size 0. Blocks on the file system.
  static base::Result<WireFolderTree> scan(const std::filesystem::path& folder,
                                           std::int64_t maxFiles, Skipping skipping);

  bool operator==(const WireFolderTree&) const = default;
};

namespace WireAttachmentFolder {

// The file limit every caller passes to `scan`.
inline constexpr std::int64_t maxFiles = 100000;
// The most texts `skipped` holds.
inline constexpr std::size_t maxListed = 50;
// A folder with more files than this is large.
inline constexpr std::int64_t largeFiles = 2000;
// A folder with more bytes than this (1 GiB) is large.
inline constexpr std::int64_t largeBytes = 1073741824;

// Folder names not walked into, lower-case, in their declared order.
std::span<const std::string_view> skippedFolders();
// File names never taken, lower-case.
std::span<const std::string_view> junkFiles();

// Whether the skip rules leave an entry out: a directory whose lower-cased name
// (full Unicode mapping) is a skipped folder; anything else whose lower-cased name
// is a junk file or whose name begins with "._". Says nothing of links,
// unreadable folders or special files.
bool skips(std::string_view name, bool isDirectory);

// More than 2000 files or more than 1 GiB.
bool isLarge(std::int64_t files, std::int64_t bytes);

}  // namespace WireAttachmentFolder

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireFolderTree::File&);
base::WireJSON wireEncode(const WireFolderTree::File&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireFolderTree&);
base::WireJSON wireEncode(const WireFolderTree&, const base::CodingOptions&);

}  // namespace varnel::wire
