#pragma once
// KnownFolders: the folders a writer made (or found real) below a place it writes into, by
// path, so that each file need not look at them again. A person may remove one since (a
// `git clean -fdx`): the writer then forgets it and the folders below it, and makes them
// again.
//
//   if (!known.contains(folder)) { make it or check it; known.add(folder); }
//   known.forgetBelow(sessionFolder);   // a write there found its folder gone
//
// Threading contract: not thread-safe; the owner's lock guards it.

#include <filesystem>
#include <set>
#include <string>

namespace varnel::core {

class KnownFolders {
 public:
  bool contains(const std::filesystem::path& folder) const { return paths_.contains(folder.string()); }
  void add(const std::filesystem::path& folder) { paths_.insert(folder.string()); }
  // Forgets every folder below `folder`, not `folder` itself.
  void forgetBelow(const std::filesystem::path& folder);
  // Forgets `folder` and every folder below it.
  void forget(const std::filesystem::path& folder);

 private:
  std::set<std::string> paths_;
};

}  // namespace varnel::core
