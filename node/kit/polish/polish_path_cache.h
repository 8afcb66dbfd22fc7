#pragma once
// PolishPathCache: the relative paths under a workspace folder that give prompt polish its
// vocabulary, kept for 300 s per folder so quick successive requests walk the folder once.
//
//   if (auto paths = cache.paths(folder, now)) ... else {
//     auto scanned = co_await offThread([&] { return PolishPathCache::scan(folder, home); });
//     cache.store(scanned, folder, now);
//   }
//
// Thread safety: the cache value is affine to the node's actor; `scan` is a blocking walk
// of the file system, safe from any thread (run it on the blocking pool).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnel::kit {

class PolishPathCache {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kFreshFor{300};
  static constexpr std::size_t kLimit = 2000;
  static constexpr int kMaxDepth = 6;

  // The folder's list while it is fresh (stored less than 300 s before `now`).
  std::optional<std::vector<std::string>> paths(const std::string& folder, Time now) const;
  // Drops every stale entry, then keeps `paths` for the folder as of `now`.
  void store(std::vector<std::string> paths, const std::string& folder, Time now);

  // Breadth first, entries of a folder by name: the relative paths ("a", "a/b") of
  // everything under `folder`, without symbolic links, the attachment rules' skipped names
  // and dot folders; at most `limit` paths; folders `maxDepth` levels down are listed but
  // not entered. Nothing when the home folder is the folder or lies inside it (a walk of a
  // home would read the person's whole life). Blocking.
  static std::vector<std::string> scan(const std::filesystem::path& folder,
                                       const std::filesystem::path& home,
                                       std::size_t limit = kLimit, int maxDepth = kMaxDepth);

 private:
  struct Entry {
    Time at;
    std::vector<std::string> paths;
  };
  std::map<std::string, Entry> entries_;
};

}  // namespace varnel::kit
