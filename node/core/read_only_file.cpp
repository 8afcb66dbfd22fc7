/*
 * Opens a file for reading and reads it at given offsets, retrying open and pread when a signal
 * interrupts them and turning other failures into an Error that names the call and errno. The
 * object owns its descriptor: moving hands it on and leaves -1 behind, so it is closed once.
 */
#include "node/core/read_only_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace varnel::core {

using base::Error;
using base::Result;

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::fromErrno("open", errno);
  return ReadOnlyFile(fd);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  // Without this check a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  // A read-only descriptor has nothing to flush: a failed close loses nothing.
  if (fd_ >= 0) ::close(fd_);
}

Result<ReadOnlyFile::Stat> ReadOnlyFile::stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Error::fromErrno("fstat", errno);
  return Stat{.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
              .device = static_cast<std::uint64_t>(st.st_dev),
              .inode = static_cast<std::uint64_t>(st.st_ino)};
}

Result<ReadOnlyFile::Stat> ReadOnlyFile::statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::fromErrno("stat", errno);
  return Stat{.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
              .device = static_cast<std::uint64_t>(st.st_dev),
              .inode = static_cast<std::uint64_t>(st.st_ino)};
}

// pread may return fewer bytes than asked, so the loop goes on until the span is full or the file
// ends; a count below the span's size means the end was reached.
Result<std::size_t> ReadOnlyFile::readAt(std::uint64_t offset, std::span<char> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t n = ::pread(fd_, into.data() + done, into.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("pread", errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::size_t> ReadOnlyFile::readAt(std::uint64_t offset, std::size_t count,
                                         std::string& out) const {
  // The bytes go after what out already holds, and out is cut back to what was read: from "x", 3
  // bytes read of 100 leave a length of 4. On an error it gets its old length back.
  const std::size_t old = out.size();
  out.resize(old + count);
  auto n = readAt(offset, std::span<char>(out.data() + old, count));
  out.resize(old + (n.isOk() ? n.value() : 0));
  return n;
}

}  // namespace varnel::core
