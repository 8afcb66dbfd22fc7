/*
 * Lists the files below a folder with an explicit stack of relative paths instead of recursion,
 * and codes the resulting tree as JSON. `scan` builds one Walk per call, which lists a folder,
 * sorts its names and passes each to `visit`; that step records a file, notes a left-out entry,
 * pushes a subfolder or drops the name. A last sort puts the files in whole-path order. The skip
 * rules are lookups by name alone, consulted when skipping is on.
 */
#include "node/wire/files/wire_folder_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <numeric>

#include "base/json/record_coding.h"
#include "base/text/case_mapping.h"
#include "base/text/normalization.h"
#include "base/text/utf8.h"

namespace varnel::wire {

using base::CodingOptions;
using base::maybe;
using base::need;
using base::WireJSON;
using File = WireFolderTree::File;

namespace WireAttachmentFolder {
namespace {

// Names must be lower-case here: `skips` lower-cases the entry's name and then looks for an exact
// match, so "Node_Modules" is found and "node_modules2" is not.
constexpr std::array<std::string_view, 23> kSkippedFolders = {
    "node_modules",
    ".git",
    ".hg",
    ".svn",
    ".venv",
    "venv",
    "__pycache__",
    ".pytest_cache",
    ".mypy_cache",
    ".ruff_cache",
    ".tox",
    ".next",
    ".nuxt",
    ".turbo",
    ".parcel-cache",
    ".gradle",
    ".build",
    "deriveddata",
    "pods",
    ".varnel",
    ".trash",
    "$recycle.bin",
    "system volume information",
};

constexpr std::array<std::string_view, 5> kJunkFiles = {".ds_store", "thumbs.db", "ehthumbs.db",
                                                        "desktop.ini", ".localized"};

bool contains(std::span<const std::string_view> set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

}  // namespace

std::span<const std::string_view> skippedFolders() { return kSkippedFolders; }
std::span<const std::string_view> junkFiles() { return kJunkFiles; }

bool skips(std::string_view name, bool isDirectory) {
  const std::string lower = base::text::lowercased(name);
  // A folder is checked against the folder names alone, so one called "thumbs.db" or "._cache" is
  // still walked.
  if (isDirectory) return contains(kSkippedFolders, lower);
  return contains(kJunkFiles, lower) || name.starts_with("._");
}

bool isLarge(std::int64_t files, std::int64_t bytes) {
  return files > largeFiles || bytes > largeBytes;
}

}  // namespace WireAttachmentFolder

std::int64_t WireFolderTree::totalSize() const {
  // The 64-bit start value sets the type of the running sum; a plain 0 would add up in int and
  // lose totals past 2 GiB.
  return std::accumulate(files.begin(), files.end(), std::int64_t{0},
                         [](std::int64_t sum, const File& file) { return sum + file.size; });
}

namespace {

// The four attributes of one entry, read without following a link.
struct Attributes {
  bool isDirectory = false;
  bool isLink = false;
  bool isRegular = true;  // unknown counts as a regular file
  std::int64_t size = 0;  // unknown counts as 0
};

std::optional<Attributes> readAttributes(const std::string& location) {
  struct stat info {};
  // `lstat` describes the link itself. With `stat`, a link to a parent folder would look like a
  // folder and the walk could go round in circles.
  if (::lstat(location.c_str(), &info) != 0) return std::nullopt;
  return Attributes{.isDirectory = S_ISDIR(info.st_mode),
                    .isLink = S_ISLNK(info.st_mode),
                    .isRegular = S_ISREG(info.st_mode),
                    .size = static_cast<std::int64_t>(info.st_size)};
}

// Names of a folder's entries, or the failing call's errno.
base::Result<std::vector<std::string>> listNames(const std::string& location) {
  DIR* dir = ::opendir(location.c_str());
  if (!dir) return base::Error::fromErrno("opendir", errno);
  std::vector<std::string> names;
  // `readdir` returns null both at the end and on failure, and only errno tells the two apart, so
  // it is cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved first because `closedir` may change errno.
  const int readError = errno;
  ::closedir(dir);
  // Names read before the error are given up: a folder is listed whole or counts as unreadable.
  if (readError != 0) return base::Error::fromErrno("readdir", readError);
  return names;
}

// Plain code-point order of the NFC forms; UTF-8 byte order is code-point order.
std::string sortKey(std::string_view text) { return base::text::toNfc(text); }

// Sorts by NFC code-point order, keeping the order of equal keys.
template <class T, class Text>
void sortByKey(std::vector<T>& items, Text text) {
  // Each key is computed once and carries its item's index, so comparisons do not normalize again
  // and the items stay in place until the order is known.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(sortKey(text(items[i])), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& key : keys) sorted.push_back(std::move(items[key.second]));
  items = std::move(sorted);
}

// The state of one scan. `run` moves the tree out at its end, so an object serves for a single
// run.
class Walk {
 public:
  Walk(std::string root, std::int64_t maxFiles, WireFolderTree::Skipping skipping)
      : root_(std::move(root)),
        maxFiles_(maxFiles),
        skipping_(skipping == WireFolderTree::Skipping::On) {}

  base::Result<WireFolderTree> run() {
    // The empty path stands for the root folder.
    std::vector<std::string> pending{std::string()};
    while (!pending.empty() && !tree_.truncated) {
      // Taken from the back: with "a" and "b" pushed in that order, "b" is walked first, which
      // decides what a truncated tree holds. The path is moved out because `visit` pushes to
      // `pending` and could invalidate a reference into it.
      const std::string relative = std::move(pending.back());
      pending.pop_back();
      auto listed = listNames(relative.empty() ? root_ : root_ + "/" + relative);
      if (listed.isError()) {
        // Only the root's failure ends the scan; an unreadable subfolder leaves a mark and the
        // walk goes on.
        if (relative.empty()) return listed.releaseError();
        addSkipped(relative + std::string(WireFolderTree::kUnreadableMark));
        continue;
      }
      std::vector<std::string> names = listed.releaseValue();
      sortByKey(names, [](const std::string& name) -> std::string_view { return name; });
      for (const std::string& name : names) {
        if (!visit(relative, name, pending)) break;
      }
    }
    // Needed because a folder's own files are met before those of its subfolders: "z.txt" comes
    // before "a/1.txt" in the walk.
    sortByKey(tree_.files, [](const File& file) -> std::string_view { return file.path; });
    return std::move(tree_);
  }

 private:
  // Returns false when the file limit stops the walk.
  bool visit(const std::string& folder, const std::string& name,
             std::vector<std::string>& pending) {
    const std::string path = folder.empty() ? name : folder + "/" + name;
    const std::optional<Attributes> attributes = readAttributes(root_ + "/" + path);
    // Tested before the name rules, so a link called "node_modules" is noted as a link, with
    // skipping on or off.
    if (attributes && attributes->isLink) {
      addSkipped(path + std::string(WireFolderTree::kLinkMark));
      return true;
    }
    if (attributes && attributes->isDirectory) {
      if (skipping_ && WireAttachmentFolder::skips(name, true)) {
        addSkipped(path + "/");
      } else {
        pending.push_back(path);
      }
      return true;
    }
    // AppleDouble companions ("._name") are dropped whatever the setting.
    if (name.starts_with("._")) return true;
    if (skipping_ && WireAttachmentFolder::skips(name, false)) return true;
    // Entries without attributes pass this test and are recorded with size 0.
    if (attributes && !attributes->isRegular) return true;  // device, pipe, socket
    // Checked just before a file is added, so a folder with exactly `maxFiles` files is not
    // truncated: with a limit of 3, the fourth file sets the mark. Links, folders and dropped
    // names returned earlier and do not count.
    if (static_cast<std::int64_t>(tree_.files.size()) >= maxFiles_) {
      tree_.truncated = true;
      return false;
    }
    // Only the stored text is decoded. The walk keeps the raw bytes of a name, since a path with
    // replaced bytes would no longer open the entry.
    tree_.files.push_back(
        {.path = base::text::decodeUtf8Lossy(path), .size = attributes ? attributes->size : 0});
    return true;
  }

  void addSkipped(std::string text) {
    // Texts past the limit are dropped without a mark, and the walk continues.
    if (tree_.skipped.size() < WireAttachmentFolder::maxListed) {
      tree_.skipped.push_back(base::text::decodeUtf8Lossy(text));
    }
  }

  std::string root_;
  std::int64_t maxFiles_;
  bool skipping_;
  WireFolderTree tree_;
};

}  // namespace

base::Result<WireFolderTree> WireFolderTree::scan(const std::filesystem::path& folder,
                                                  std::int64_t maxFiles, Skipping skipping) {
  return Walk(folder.string(), maxFiles, skipping).run();
}

namespace {

const auto kFileFields =
    base::recordFields<File>(need("path", &File::path), need("size", &File::size));

// `files` and `skipped` are written even when empty, as []; `truncated` appears only when set.
const auto kTreeFields = base::recordFields<WireFolderTree>(
    need("files", &WireFolderTree::files), need("skipped", &WireFolderTree::skipped),
    maybe("truncated", &WireFolderTree::truncated));

}  // namespace

void wireDecode(const WireJSON& v, const CodingOptions& o, File& out) {
  kFileFields.decode(v, o, out);
}
WireJSON wireEncode(const File& r, const CodingOptions& o) { return kFileFields.encode(r, o); }
void wireDecode(const WireJSON& v, const CodingOptions& o, WireFolderTree& out) {
  kTreeFields.decode(v, o, out);
}
WireJSON wireEncode(const WireFolderTree& r, const CodingOptions& o) {
  return kTreeFields.encode(r, o);
}

}  // namespace varnel::wire
