#include "node/core/files/folder_listing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace varnel::core {
namespace {

std::string joinedNames(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Opens the folder and calls `each` with every name but "." and "..".
template <class Each>
base::Result<void> eachName(std::string_view folder, Each&& each) {
  const std::string path(folder);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) return base::Error::fromErrno("opendir", errno);
  while (dirent* item = readdir(dir.get())) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    each(name);
  }
  return {};
}

}  // namespace

std::string FileEntry::name() const {
  std::string_view text = path;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.find_last_of('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

namespace FileListing {

base::Result<std::vector<FileEntry>> read(std::string_view directory) {
  std::vector<FileEntry> entries;
  auto listed = eachName(directory, [&](std::string_view name) {
    if (std::find(std::begin(kHiddenNames), std::end(kHiddenNames), name) !=
        std::end(kHiddenNames)) {
      return;
    }
    const std::string path = joinedNames(directory, name);
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      entries.push_back({path, false});
      return;
    }
    if (name.front() == '.') return;  // hidden on this platform
    entries.push_back({path, S_ISDIR(info.st_mode)});
  });
  if (listed.isError()) return listed.error();
  return sorted(std::move(entries));
}

std::vector<FileEntry> sorted(std::vector<FileEntry> entries) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(
      icu::Collator::createInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status)) {
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  }
  const bool usable = U_SUCCESS(status) && collator;
  std::stable_sort(entries.begin(), entries.end(), [&](const FileEntry& a, const FileEntry& b) {
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    const std::string an = a.name();
    const std::string bn = b.name();
    if (!usable) return an < bn;
    UErrorCode compareStatus = U_ZERO_ERROR;
    return collator->compareUTF8(an, bn, compareStatus) == UCOL_LESS;
  });
  return entries;
}

}  // namespace FileListing

namespace FolderListing {

std::optional<std::vector<std::string>> contents(std::string_view folder) {
  std::vector<std::string> paths;
  auto listed =
      eachName(folder, [&](std::string_view name) { paths.push_back(joinedNames(folder, name)); });
  if (listed.isError()) return std::nullopt;
  return paths;
}

}  // namespace FolderListing
}  // namespace varnel::core
