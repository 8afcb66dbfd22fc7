/*
 * Forgets remembered folders by comparing path text, without looking at the disk.
 */
#include "node/core/fileaccess/known_folders.h"

namespace varnel::core {

void KnownFolders::forgetBelow(const std::filesystem::path& folder) {
  // The slash spares siblings: "/a/b" drops "/a/b/c" but not "/a/bc".
  const std::string below = folder.string() + "/";
  std::erase_if(paths_, [&](const std::string& known) { return known.starts_with(below); });
}

void KnownFolders::forget(const std::filesystem::path& folder) {
  paths_.erase(folder.string());
  forgetBelow(folder);
}

}  // namespace varnel::core
