/*
 * Writes the node's state files as whole-file replacements, creating missing parent folders first.
 * A folder failure ends the write before the old file is touched.
 */
#include "platform/instance/state_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/files/atomic_file.h"

namespace varnel::platform {
namespace fs = std::filesystem;

base::Result<void> createPrivateDirectory(const fs::path& path) {
  if (path.empty()) return {};
  struct stat info;
  // stat follows links, so a link to a folder passes; an existing folder keeps its mode.
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return base::Error::fromErrno("mkdir " + path.string(), ENOTDIR);
  }
  // Parents come first because mkdir makes one level; the second test ends the recursion at "/",
  // which is its own parent.
  if (path.has_parent_path() && path.parent_path() != path) {
    auto parent = createPrivateDirectory(path.parent_path());
    if (parent.isError()) return parent;
  }
  // EEXIST is accepted because another process may have created the path since the stat.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Error::fromErrno("mkdir " + path.string(), errno);
  return {};
}

base::Result<void, base::ReplaceError> replaceStateFile(const fs::path& path, std::string_view bytes,
                                                        FileSecrecy secrecy) {
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto created = createPrivateDirectory(folder); created.isError()) {
    return base::ReplaceError{base::ReplaceStage::NotReplaced, created.releaseError()};
  }
  return base::replaceFile(path, bytes,
                           secrecy == FileSecrecy::OwnerOnly ? base::FileAccess::Private
                                                             : base::FileAccess::Shared);
}

}  // namespace varnel::platform
