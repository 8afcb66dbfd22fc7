/*
 * Walks a folder tree into a bounded list of relative paths and keeps such lists per folder for a
 * limited time. The walk is static and doesn't touch the map, so a caller looks up first, scans on
 * a miss and stores the result itself. Age is measured against the `now` passed in, by the same
 * limit on lookup and on store.
 */
#include "node/kit/polish/polish_path_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <system_error>

#include "node/core/files/folder_listing.h"
#include "node/wire/files/wire_folder_scan.h"

namespace varnel::kit {

std::optional<std::vector<std::string>> PolishPathCache::paths(const std::string& folder,
                                                               Time now) const {
  auto it = entries_.find(folder);
  // A list exactly 300 s old is already stale. Being const, this leaves it in the map for the next
  // store to erase.
  if (it == entries_.end() || now - it->second.at >= kFreshFor) return std::nullopt;
  return it->second.paths;
}

void PolishPathCache::store(std::vector<std::string> paths, const std::string& folder, Time now) {
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.at >= kFreshFor; });
  entries_[folder] = Entry{now, std::move(paths)};
}

std::vector<std::string> PolishPathCache::scan(const std::filesystem::path& folder,
                                               const std::filesystem::path& home,
                                               std::size_t limit, int maxDepth) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path base = fs::weakly_canonical(folder, error);
  if (error) return {};
  const fs::path canonicalHome = fs::weakly_canonical(home, error);
  if (!error) {
    // For base /w, a home of /w/ann gives "ann" and a home of /w gives ".", both refused; a home
    // elsewhere begins with ".." and passes.
    const fs::path inside = canonicalHome.lexically_relative(base);
    if (!inside.empty() && *inside.begin() != "..") return {};
  }

  std::vector<std::string> found;
  if (limit == 0) return found;
  struct Item {
    std::string relative;
    int depth;
  };
  std::deque<Item> queue{{"", 0}};
  while (!queue.empty()) {
    const Item item = std::move(queue.front());
    queue.pop_front();
    const fs::path here = item.relative.empty() ? base : base / item.relative;
    auto entries = core::FolderListing::contents(here.string());
    if (!entries) continue;
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (const std::string& entry : *entries) names.push_back(fs::path(entry).filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      struct stat info {};
      const fs::path full = here / name;
      bool isDirectory = false;
      // lstat describes the link itself, so a link to a parent folder is dropped instead of making
      // the walk loop. An entry whose lstat fails stays in as a non-directory.
      if (::lstat(full.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) continue;
        isDirectory = S_ISDIR(info.st_mode);
      }
      if (wire::WireAttachmentFolder::skips(name, isDirectory)) continue;
      if (isDirectory && name.starts_with('.')) continue;
      std::string relative = item.relative.empty() ? name : item.relative + "/" + name;
      found.push_back(relative);
      if (found.size() >= limit) return found;
      // With maxDepth 6, a folder found while listing depth 5 fails 5 + 1 < 6: it's in the list
      // but not entered.
      if (isDirectory && item.depth + 1 < maxDepth) queue.push_back({std::move(relative), item.depth + 1});
    }
  }
  return found;
}

}  // namespace varnel::kit
