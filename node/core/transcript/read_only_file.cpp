/*
 * Wraps the POSIX calls for opening, inspecting and reading a file so that each failure comes back
 * as an error value with its errno. Everything but the path-based calls works on the descriptor
 * held by the object, so a file renamed or replaced at its path does not change what is read.
 * Positioned reads leave no shared file offset behind, and the appending reads and the small-file
 * read are built on the span version.
 */
#include "node/core/transcript/read_only_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/files/checked_files.h"

namespace varnel::core {

using base::Error;
using base::Result;

namespace {

// The size is signed in struct stat, so a negative one becomes 0 instead of a huge unsigned
// number.
ReadOnlyFile::Stat readOnlyStatOf(const struct stat& st) {
  return ReadOnlyFile::Stat{.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
                            .device = static_cast<std::uint64_t>(st.st_dev),
                            .inode = static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::fromErrno("open", errno);
  return ReadOnlyFile(base::UniqueFd(fd));
}

Result<ReadOnlyFile::Stat> ReadOnlyFile::stat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Error::fromErrno("fstat", errno);
  return readOnlyStatOf(st);
}

Result<ReadOnlyFile::CachedStat> ReadOnlyFile::cachedStat() const {
  struct statx st {};
  // The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself rather than look
  // up a name.
  if (::statx(fd_.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_SIZE | STATX_INO | STATX_NLINK,
              &st) != 0)
    return Error::fromErrno("statx", errno);
  // statx splits the device number in two; makedev joins it again so that it compares with the
  // device from stat().
  return CachedStat{.stat = {.size = st.stx_size,
                             .device = static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)),
                             .inode = st.stx_ino},
                    .links = st.stx_nlink};
}

Result<ReadOnlyFile::Stat> ReadOnlyFile::statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::fromErrno("stat", errno);
  return readOnlyStatOf(st);
}

Result<std::size_t> ReadOnlyFile::readAt(std::uint64_t offset, std::span<char> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t n = ::pread(fd_.get(), into.data() + done, into.size() - done,
                              static_cast<off_t>(offset + done));
    // An interrupted read is retried from the same `done`. Any other error drops the count, even
    // if earlier rounds already filled part of `into`.
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("pread", errno);
    }
    // Zero means the end of the file; without the break the loop would never finish.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::size_t> ReadOnlyFile::readAt(std::uint64_t offset, std::size_t count,
                                         std::string& out) const {
  const std::size_t old = out.size();
  // The string grows by the full `count` before reading, so `count` sets the memory used, not the
  // file's size. The second resize trims it to what arrived, or back to its old length on an
  // error.
  out.resize(old + count);
  auto n = readAt(offset, std::span<char>(out.data() + old, count));
  out.resize(old + (n.isOk() ? n.value() : 0));
  return n;
}

Result<std::size_t> ReadOnlyFile::readCachedAt(std::uint64_t offset, std::size_t count,
                                               std::string& out) const {
  // Reading into a separate string keeps `out` untouched when the call fails.
  std::string piece;
  auto read = base::readCachedAtInto(fd_.get(), offset, count, piece);
  if (read.isError()) return read.releaseError();
  out.append(piece);
  return piece.size();
}

std::optional<std::string> ReadOnlyFile::readSmall(const std::string& path,
                                                   std::size_t maxBytes) {
  auto file = open(path);
  if (file.isError()) return std::nullopt;
  std::string bytes;
  // The extra byte tells a full file from one that is too big: with a cap of 10, 11 bytes are
  // asked for, and getting all 11 means the file is over the cap.
  auto n = file.value().readAt(0, maxBytes + 1, bytes);
  if (n.isError() || bytes.size() > maxBytes) return std::nullopt;
  return bytes;
}

}  // namespace varnel::core
