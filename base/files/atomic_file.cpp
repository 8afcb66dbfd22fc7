/*
 * Replaces, creates and reads whole files. The replace functions differ in how they find the
 * folder and the mode, and meet in `replaceInFolder`, which writes, flushes, renames and then
 * flushes the folder, in that order. `createNewFile` has its own path because it must give way
 * when the name is taken. The clean-up recognises temporary files purely by their name, so that
 * pattern must change together with the code that builds it.
 */
#include "base/files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/files/unique_fd.h"
#include "base/uuid.h"

namespace varnel::base {

namespace {

mode_t modeOf(FileAccess access) { return access == FileAccess::Private ? 0600 : 0644; }

// write may take fewer bytes than asked, so the loop drops what was taken and goes on with the
// rest. An interrupted call is retried with the same bytes.
Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // At most 1 GiB per call, as larger writes are cut by the kernel anyway.
    const size_t chunk = bytes.size() < (1u << 30) ? bytes.size() : (1u << 30);
    const ssize_t wrote = ::write(fd, bytes.data(), chunk);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write", errno);
    }
    // Without this, a write that makes no progress would loop for ever.
    if (wrote == 0) return Error::fromErrno("write", EIO);
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return {};
}

// The temporary file, the rename and the flush all happen in the one open folder.
Result<void, ReplaceError> replaceInFolder(int folder, const std::string& name, std::string_view bytes,
                                           mode_t mode) {
  // Tags the failures up to and including the rename, where the target still has its old content.
  auto notReplaced = [](Error error) { return ReplaceError{ReplaceStage::NotReplaced, std::move(error)}; };
  const std::string temporary = "." + name + "." + Uuid::random().lowerText() + ".tmp";
  // O_EXCL refuses a name that already exists, so the bytes never go into another file. The file
  // is made in the target's folder because a rename cannot cross file systems.
  UniqueFd fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.isValid()) return notReplaced(Error::fromErrno("open", errno));
  // Callers build the Error before calling this, so the close and unlink here cannot overwrite the
  // errno it reports.
  auto fail = [&](Error error) -> ReplaceError {
    fd.reset();
    ::unlinkat(folder, temporary.c_str(), 0);
    return notReplaced(std::move(error));
  };
  // The umask must not widen or narrow what was asked for.
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::fromErrno("fchmod", errno));
  if (auto wrote = writeAll(fd.get(), bytes); wrote.isError()) return fail(wrote.releaseError());
  // This has to come before the rename; otherwise a power cut could leave the target's name on a
  // file whose bytes never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno("fsync", errno));
  // release() gives up ownership first, so `fd` does not close the same number again after another
  // thread may have been given it.
  if (::close(fd.release()) != 0) {
    const int code = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    return notReplaced(Error::fromErrno("close", code));
  }
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    // Saved at once, because unlinkat may change errno.
    const int code = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    return notReplaced(Error::fromErrno("rename", code));
  }
  // fsync needs a descriptor opened for reading: the folder itself, found from the one held.
  UniqueFd synced(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename has happened, so errors from here on carry the other stage and there is no
  // temporary file left to remove.
  if (!synced.isValid()) return ReplaceError{ReplaceStage::ReplacedNotSynced, Error::fromErrno("open", errno)};
  // EINVAL means that this kind of descriptor does not support fsync, which is counted as done.
  if (::fsync(synced.get()) != 0 && errno != EINVAL) {
    return ReplaceError{ReplaceStage::ReplacedNotSynced, Error::fromErrno("fsync", errno)};
  }
  return {};
}

Result<void, ReplaceError> replaceWithMode(const std::filesystem::path& target,
                                           std::string_view bytes, mode_t mode) {
  const std::filesystem::path folder = target.parent_path();
  // A bare file name has an empty parent, hence ".". O_PATH needs no read permission on the
  // folder, so a folder open only for write and search still gets as far as the rename.
  UniqueFd held(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held.isValid()) return ReplaceError{ReplaceStage::NotReplaced, Error::fromErrno("open", errno)};
  return replaceInFolder(held.get(), target.filename().string(), bytes, mode);
}

}  // namespace

Result<void, ReplaceError> replaceFileInFolderKeepingMode(int folder, const std::string& name,
                                                          std::string_view bytes) {
  auto notReplaced = [](Error error) { return ReplaceError{ReplaceStage::NotReplaced, std::move(error)}; };
  // Such a name would denote the folder itself or lead out of it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return notReplaced(Error::fromErrno("open", EINVAL));
  }
  mode_t mode = 0644;
  struct stat info {};
  // Looks at the entry itself, not at what a link leads to; the rename would otherwise put a
  // regular file in the link's place.
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return notReplaced(Error::fromErrno("open", ELOOP));
    if (S_ISDIR(info.st_mode)) return notReplaced(Error::fromErrno("open", EISDIR));
    if (!S_ISREG(info.st_mode)) return notReplaced(Error::fromErrno("open", EINVAL));
    // Drops the file type bits and keeps the permissions: 0100600 becomes 0600.
    mode = info.st_mode & 07777;
  } else if (errno != ENOENT) {
    return notReplaced(Error::fromErrno("fstatat", errno));
  }
  return replaceInFolder(folder, name, bytes, mode);
}

Result<void, ReplaceError> replaceFile(const std::filesystem::path& target, std::string_view bytes,
                                       FileAccess access) {
  return replaceWithMode(target, bytes, modeOf(access));
}

Result<void, ReplaceError> replaceFileKeepingMode(const std::filesystem::path& target,
                                                  std::string_view bytes) {
  struct stat info {};
  // stat follows a link, so the mode is taken from the file it leads to; if stat fails, 0644 is
  // used.
  const mode_t mode = ::stat(target.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
  return replaceWithMode(target, bytes, mode);
}

Result<void> requireReplaced(Result<void, ReplaceError> replaced) {
  if (replaced.isError() && replaced.error().stage == ReplaceStage::NotReplaced) {
    return replaced.releaseError().error;
  }
  return {};
}

namespace {

// ".<name>.<36-character uuid>.tmp", as replaceFile names its temporary files.
bool isLeftoverTemporaryName(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuidLength = 36;
  // The shortest match is 43 characters: a dot, one character of name, a dot, 36 of uuid and
  // ".tmp". This keeps the index arithmetic below from going under zero.
  if (name.size() < 1 + 1 + 1 + kUuidLength + kSuffix.size() || name.front() != '.' ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view uuid = name.substr(name.size() - kSuffix.size() - kUuidLength, kUuidLength);
  if (name[name.size() - kSuffix.size() - kUuidLength - 1] != '.') return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // The dashes of the 8-4-4-4-12 layout. Only lower-case hex passes, as the names are built with
    // lowerText().
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = uuid[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

int removeLeftoverTemporaryFiles(const std::filesystem::path& folder) {
  // Passing an error code keeps the iterator from throwing. An error ends the walk, and the files
  // removed until then still count.
  std::error_code error;
  int removed = 0;
  // Links to folders are not followed: only what lies below `folder` itself.
  for (std::filesystem::recursive_directory_iterator
           it(folder, std::filesystem::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    if (!isLeftoverTemporaryName(it->path().filename().string())) continue;
    // unlink never follows a link and refuses a folder of that name.
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<bool> createNewFile(const std::filesystem::path& target, std::string_view bytes,
                           FileAccess access) {
  // The bytes go into a file without a name in the target's folder, which gets its name only
  // once it is whole and flushed, and only if the name is free: a writer stopped half way (a
  // kill, a power cut) leaves nothing under the name, and the kernel drops the nameless file.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // An early way out that saves the writing. It does not settle the matter, as the name may be
  // taken meanwhile; the link or rename at the end does. Not following links makes a dangling link
  // count as taken.
  if (::faccessat(AT_FDCWD, target.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) return false;
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, modeOf(access)));
  std::optional<std::filesystem::path> named;
  if (!fd.isValid()) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Error::fromErrno("open", errno);
    // A file system without nameless files: a hidden temporary name beside the target, moved
    // there without replacing.
    named = folder / ("." + target.filename().string() + "." + Uuid::random().lowerText() + ".tmp");
    fd = UniqueFd(::open(named->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modeOf(access)));
    if (!fd.isValid()) return Error::fromErrno("open", errno);
  }
  // Does nothing for a nameless file, which vanishes when its descriptor is closed.
  auto dropNamed = [&] {
    if (named) ::unlink(named->c_str());
  };
  auto wrote = writeAll(fd.get(), bytes);
  if (wrote.isOk() && ::fsync(fd.get()) != 0) wrote = Error::fromErrno("fsync", errno);
  if (wrote.isError()) {
    dropNamed();
    return wrote.releaseError();
  }
  if (named) {
    // RENAME_NOREPLACE makes the kernel check and move in one step. EEXIST then means another
    // writer came first, which gives false like the early check.
    if (::renameat2(AT_FDCWD, named->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    const int error = errno;
    dropNamed();
    if (error == EEXIST) return false;
    return Error::fromErrno("renameat2", error);
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  // The /proc entry is a link to the open file, and AT_SYMLINK_FOLLOW makes linkat name that file
  // instead of the entry. linkat does not replace an existing name.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return Error::fromErrno("linkat", errno);
}

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.isValid()) return Error::fromErrno("open", errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", errno);
    }
    // Zero bytes mark the end, so an empty file gives an empty string. The size is never asked for
    // beforehand, so a file that grows during the read does not upset the loop.
    if (got == 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace varnel::base
