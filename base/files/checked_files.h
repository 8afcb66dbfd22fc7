#pragma once
// Checked file operations for files that outside input names: an upload's pieces, the folders
// it lands in, the files a client reads. Each one refuses what a careless call would follow
// or block on: a folder component that is a symbolic link, a target that already exists, a
// FIFO or a device posing as a file.
//
//   TRY(makeRealDirectories(sessionFolder, ".varnel/attachments/.partial"));
//   TRY(writePiece(partial, offset, bytes));          // never creates, never follows a link
//   const bool moved = TRY(moveNoReplace(partial, target));
//   UniqueFd fd = TRY(openRegularForReading(path, LinkRule::Refuse));
//
// Failures are `Error` values with the failing call and errno; a write that ran out of space
// (ENOSPC, EDQUOT) is told apart by `isDiskFull`.
//
// Threading contract: thread-safe (no shared state); every call does blocking I/O, so call
// it from a blocking-pool thread, never on an actor.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/stat.h>

#include "base/files/unique_fd.h"
#include "base/result.h"

namespace varnel::base {

// True for an existing folder that is not a symbolic link (its own attributes are read).
bool isRealDirectory(const std::filesystem::path& path);

// The file's size, or nothing when it is missing or cannot be read. Follows no final link.
std::optional<std::uint64_t> fileSize(const std::filesystem::path& path);

// Free bytes available to this user on the volume that holds `path`; nothing on error.
std::optional<std::uint64_t> freeSpace(const std::filesystem::path& path);

// True for an error of a write that ran out of space or quota.
bool isDiskFull(const Error& error);

// Makes each missing folder of `relative` (a "/"-separated path without "..") below `base`,
// which must be a folder (reached through links or not). Every component below it, made or found, must be a real folder: a
// symbolic link or a file in the way fails ("openat", ENOTDIR or ELOOP), so nothing is
// ever made outside `base`. A folder made at the same time by another thread counts as made.
[[nodiscard]] Result<void> makeRealDirectories(const std::filesystem::path& base,
                                               std::string_view relative);

// Writes one piece into an existing regular file: the file is cut to `offset` bytes and
// `data` is written from there. A missing file, a link or a non-regular file fails (the file
// is never created). When the write fails half way (a full disk), the file is cut back to
// `offset`, so it never keeps a part of a piece. `offset` must be at least 0.
[[nodiscard]] Result<void> writePiece(const std::filesystem::path& file, std::int64_t offset,
                                      std::string_view data);

// Renames `from` to `to` unless `to` exists (renameat2 RENAME_NOREPLACE). False when it
// exists; other failures are errors ("renameat2").
[[nodiscard]] Result<bool> moveNoReplace(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

// Whether opening a path may pass through symbolic links.
enum class LinkRule {
  Follow,  // the path was resolved already; links met are followed
  Refuse,  // no component of the path may be a link (openat2 RESOLVE_NO_SYMLINKS)
};

// Opens a regular file for reading. The open never blocks (a FIFO is opened non-blocking)
// and anything but a regular file (a folder, a FIFO, a device) fails with "open" and EISDIR,
// or "fstat" and EINVAL for the others. The returned descriptor reads blocking.
// How a path under LinkRule::Refuse is opened.
enum class LinkFreeOpen {
  // openat2 RESOLVE_NO_SYMLINKS; on a kernel without it (ENOSYS, or a sandbox that refuses
  // it with EPERM) the walk below.
  Kernel,
  // One component at a time, each opened with O_NOFOLLOW: a link anywhere fails with ELOOP,
  // as openat2 does.
  Walk,
};

[[nodiscard]] Result<UniqueFd> openRegularForReading(const std::filesystem::path& path,
                                                     LinkRule links,
                                                     LinkFreeOpen how = LinkFreeOpen::Kernel);
// The same, also giving the opened file's fstat (its size and times, as of the open), so a
// caller that needs them asks the kernel no second time.
[[nodiscard]] Result<UniqueFd> openRegularForReading(const std::filesystem::path& path, LinkRule links,
                                                     struct stat& opened,
                                                     LinkFreeOpen how = LinkFreeOpen::Kernel);

// Opens a folder for the calls that work inside it (openat, mkdirat, renameat), under the same
// link rule as `openRegularForReading`: with LinkRule::Refuse no component of the path may
// be a link, so what is made in the folder lands where the path says. The descriptor is
// O_PATH: it serves as a base of *at calls only. Anything but a folder fails with ENOTDIR.
[[nodiscard]] Result<UniqueFd> openFolder(const std::filesystem::path& path, LinkRule links,
                                          LinkFreeOpen how = LinkFreeOpen::Kernel);

// Reads up to `length` bytes at `offset` (fewer at the end of the file). Fails with "pread".
[[nodiscard]] Result<std::string> readAt(int fd, std::uint64_t offset, std::uint64_t length);
// The same into `bytes` (its size becomes what was read), which keeps its allocation when
// it is large enough: a reader of many pieces reuses one buffer.
[[nodiscard]] Result<void> readAtInto(int fd, std::uint64_t offset, std::uint64_t length, std::string& bytes);
// The same, but only what the page cache holds now (preadv2 RWF_NOWAIT): it never waits for
// the disk, so an executor may call it. `bytes` may end shorter than asked, even empty, when
// the rest would have to be read from the disk, or at the end of the file; a kernel or file
// system without RWF_NOWAIT gives nothing, never an error, and the caller reads on the pool.
[[nodiscard]] Result<void> readCachedAtInto(int fd, std::uint64_t offset, std::uint64_t length, std::string& bytes);
// How many of the `length` bytes at `offset` the page cache holds now, counted from `offset`
// up to the first page it lacks (pages past the end of the file are never held). It reads
// nothing: a caller about to hand the range to sendfile on a thread that must not wait for
// the disk sends this much and reads the rest on the pool. 0 where the file cannot be mapped.
std::uint64_t cachedLength(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace varnel::base
