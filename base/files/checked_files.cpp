#include "base/files/checked_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace varnel::base {

bool isRealDirectory(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::uint64_t> fileSize(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::uint64_t> freeSpace(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

bool isDiskFull(const Error& error) { return error.code() == ENOSPC || error.code() == EDQUOT; }

Result<void> makeRealDirectories(const std::filesystem::path& base, std::string_view relative) {
  // The base is the caller's own choice (a workspace folder may be reached through a link).
  UniqueFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.isValid()) return Error::fromErrno("open", errno);
  while (!relative.empty()) {
    const size_t slash = relative.find('/');
    const std::string component(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") return Error::fromErrno("openat", EINVAL);
    if (::mkdirat(folder.get(), component.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error::fromErrno("mkdirat", errno);
    }
    // O_NOFOLLOW with O_DIRECTORY: a link in the way fails with ELOOP, a file with ENOTDIR.
    UniqueFd next(
        ::openat(folder.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.isValid()) return Error::fromErrno("openat", errno);
    folder = std::move(next);
  }
  return {};
}

Result<void> writePiece(const std::filesystem::path& file, std::int64_t offset,
                        std::string_view data) {
  if (offset < 0) return Error::fromErrno("pwrite", EINVAL);
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.isValid()) return Error::fromErrno("open", errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Error::fromErrno("fstat", errno);
  if (!S_ISREG(info.st_mode)) return Error::fromErrno("fstat", EINVAL);
  if (::ftruncate(fd.get(), offset) != 0) return Error::fromErrno("ftruncate", errno);
  auto at = static_cast<off_t>(offset);
  while (!data.empty()) {
    const size_t chunk = data.size() < (1u << 30) ? data.size() : (1u << 30);
    const ssize_t wrote = ::pwrite(fd.get(), data.data(), chunk, at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const int code = wrote < 0 ? errno : ENOSPC;
      // No part of a piece stays: the file ends where the piece began.
      (void)::ftruncate(fd.get(), offset);
      return Error::fromErrno("pwrite", code);
    }
    data.remove_prefix(static_cast<size_t>(wrote));
    at += wrote;
  }
  return {};
}

Result<bool> moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  return Error::fromErrno("renameat2", errno);
}

namespace {

// Set once openat2 was found missing, so later opens walk at once.
std::atomic<bool> kernelLacksOpenat2{false};

// openat2 RESOLVE_NO_SYMLINKS by hand: each folder on the way is opened on its own with
// O_PATH | O_NOFOLLOW (search permission is all it needs, as in the kernel's own walk) and
// must be a real folder; the last component is opened with O_NOFOLLOW. Magic links
// (/proc/self/fd/N) are links to lstat, so they are refused as well. -1 and errno on failure.
int openWithoutLinksByWalk(const std::string& path, int flags) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  UniqueFd folder(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.isValid()) return -1;
  std::vector<std::string> components;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) components.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  // A trailing slash names a folder, as the kernel reads it: that component is checked as
  // a folder on the way, and the folder itself is what is opened.
  if (components.empty() || path.back() == '/') components.emplace_back(".");
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    UniqueFd next(::openat(folder.get(), components[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.isValid()) return -1;
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) return -1;
    if (!S_ISDIR(info.st_mode)) {
      errno = S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
      return -1;
    }
    folder = std::move(next);
  }
  return ::openat(folder.get(), components.back().c_str(), flags | O_NOFOLLOW);
}

int openWithoutLinks(const std::string& path, int flags, LinkFreeOpen how) {
  if (how == LinkFreeOpen::Kernel && !kernelLacksOpenat2.load(std::memory_order_relaxed)) {
    open_how request{};
    request.flags = static_cast<std::uint64_t>(flags);
    request.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &request, sizeof request));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    // EPERM alone may be this file's own answer: the walk gives it again if so.
    if (errno == ENOSYS) kernelLacksOpenat2.store(true, std::memory_order_relaxed);
  }
  return openWithoutLinksByWalk(path, flags);
}

// Opens `path` with `flags`, passing no link on the way where `links` refuses them, and
// reads what was opened into `info`.
Result<UniqueFd> openAndStat(const std::filesystem::path& path, int flags, LinkRule links,
                             LinkFreeOpen how, struct stat& info) {
  UniqueFd fd;
  if (links == LinkRule::Refuse) {
    fd.reset(openWithoutLinks(path.string(), flags, how));
  } else {
    fd.reset(::open(path.c_str(), flags));
  }
  if (!fd.isValid()) return Error::fromErrno("open", errno);
  if (::fstat(fd.get(), &info) != 0) return Error::fromErrno("fstat", errno);
  return fd;
}

}  // namespace

Result<UniqueFd> openRegularForReading(const std::filesystem::path& path, LinkRule links, LinkFreeOpen how) {
  struct stat info {};
  return openRegularForReading(path, links, info, how);
}

Result<UniqueFd> openRegularForReading(const std::filesystem::path& path, LinkRule links, struct stat& info,
                                       LinkFreeOpen how) {
  auto opened = openAndStat(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, links, how, info);
  if (opened.isError()) return opened.releaseError();
  UniqueFd fd = opened.releaseValue();
  if (S_ISDIR(info.st_mode)) return Error::fromErrno("open", EISDIR);
  if (!S_ISREG(info.st_mode)) return Error::fromErrno("fstat", EINVAL);
  // The status flags are the ones opened with (no O_APPEND, O_ASYNC, O_DIRECT, O_NOATIME):
  // clearing O_NONBLOCK sets them all to none, without asking for them first.
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return Error::fromErrno("fcntl", errno);
  return fd;
}

Result<UniqueFd> openFolder(const std::filesystem::path& path, LinkRule links, LinkFreeOpen how) {
  // No O_DIRECTORY: a final link then fails as a link (ELOOP), not as "not a folder".
  struct stat info {};
  auto opened = openAndStat(path, O_PATH | O_CLOEXEC, links, how, info);
  if (opened.isError()) return opened.releaseError();
  UniqueFd fd = opened.releaseValue();
  // O_PATH with O_NOFOLLOW (the walk's last step) opens a final link itself.
  if (!S_ISDIR(info.st_mode)) return Error::fromErrno("open", S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR);
  return fd;
}

Result<std::string> readAt(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string bytes;
  auto read = readAtInto(fd, offset, length, bytes);
  if (read.isError()) return read.releaseError();
  return bytes;
}

Result<void> readAtInto(int fd, std::uint64_t offset, std::uint64_t length, std::string& bytes) {
  bytes.resize(length);
  std::uint64_t got = 0;
  while (got < length) {
    const ssize_t read = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) {
      bytes.clear();
      return Error::fromErrno("pread", errno);
    }
    if (read == 0) break;
    got += static_cast<std::uint64_t>(read);
  }
  bytes.resize(got);
  return {};
}

Result<void> readCachedAtInto(int fd, std::uint64_t offset, std::uint64_t length, std::string& bytes) {
  bytes.resize(length);
  std::uint64_t got = 0;
  while (got < length) {
    iovec vector{bytes.data() + got, length - got};
    const ssize_t read = ::preadv2(fd, &vector, 1, static_cast<off_t>(offset + got), RWF_NOWAIT);
    if (read < 0 && errno == EINTR) continue;
    // EAGAIN: the rest is not cached; EOPNOTSUPP (or EINVAL on an old kernel): no RWF_NOWAIT.
    if (read < 0 && (errno == EAGAIN || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) break;
    if (read < 0) {
      bytes.clear();
      return Error::fromErrno("preadv2", errno);
    }
    if (read == 0) break;
    got += static_cast<std::uint64_t>(read);
  }
  bytes.resize(got);
  return {};
}

namespace {

// cachestat(2) (Linux 6.5): counts a range's cached pages in one walk of the page cache,
// where mincore looks each page up on its own (a tenth of a node's CPU sending a cached
// file). Older kernels answer ENOSYS, and mincore is used from then on.
constexpr long kCachestat = 451;
struct CachestatRange {
  std::uint64_t offset;
  std::uint64_t length;
};
struct Cachestat {
  std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
};
std::atomic<bool> noCachestat{false};

// Whether every page of [from, from + span) is cached, when the kernel can say at once.
bool wholeRangeCached(int fd, std::uint64_t from, std::uint64_t span, std::uint64_t page) {
  if (noCachestat.load(std::memory_order_relaxed)) return false;
  CachestatRange range{from, span};
  Cachestat counts{};
  if (::syscall(kCachestat, fd, &range, &counts, 0) != 0) {
    if (errno == ENOSYS) noCachestat.store(true, std::memory_order_relaxed);
    return false;
  }
  return counts.cached >= (span + page - 1) / page;
}

}  // namespace

std::uint64_t cachedLength(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return 0;
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t from = offset / page * page;
  const std::uint64_t span = offset + length - from;
  if (wholeRangeCached(fd, from, span, page)) return length;
  // The mapping is never touched: mincore only looks the file's pages up in the page cache,
  // so a file that shrank meanwhile raises no SIGBUS here.
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(span), PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
  if (mapped == MAP_FAILED) return 0;
  std::vector<unsigned char> resident(static_cast<std::size_t>((span + page - 1) / page));
  std::uint64_t held = 0;
  if (::mincore(mapped, static_cast<std::size_t>(span), resident.data()) == 0) {
    std::size_t pages = 0;
    while (pages < resident.size() && (resident[pages] & 1)) ++pages;
    const std::uint64_t heldFromPage = pages * page;
    const std::uint64_t before = offset - from;
    held = heldFromPage > before ? std::min(length, heldFromPage - before) : 0;
  }
  ::munmap(mapped, static_cast<std::size_t>(span));
  return held;
}

}  // namespace varnel::base
