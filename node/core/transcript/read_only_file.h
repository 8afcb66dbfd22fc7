#pragma once
// ReadOnlyFile: one file opened for reading by path, read with positioned reads
// and closed when the value goes away. The transcript tail, window and search and
// the session-record reader open one per operation and never keep it between
// operations, so the agent can rename or replace its files at any time.
//
//   auto file = ReadOnlyFile::open(path);            // Result<ReadOnlyFile>
//   if (file.isOk()) {
//     auto stat = file.value().stat();               // size and identity
//     std::string bytes;
//     auto n = file.value().readAt(0, 4096, bytes);  // appends up to 4096 bytes
//   }
//
// Every call does I/O and may block on the disk, but cachedStat and readCachedAt, which
// take only what the kernel holds already and so may run on an actor. Failures come back
// as base::Error with the failing call and errno; a read past the end gives 0 bytes.
//
// Thread safety: a value with one owner; distinct values are independent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/files/unique_fd.h"
#include "base/result.h"

namespace varnel::core {

class ReadOnlyFile {
 public:
  // What fstat says about the open file. `device` and `inode` together tell a
  // file from another one put at the same path.
  struct Stat {
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Stat&) const = default;
  };

  // What the kernel holds about the open file now (statx AT_STATX_DONT_SYNC): a network
  // file system's server is not asked. `links` 0: the file is at no path any more.
  struct CachedStat {
    Stat stat;
    std::uint64_t links = 0;
  };

  // Opens the path read-only (close-on-exec). Errors: "open" with errno.
  static base::Result<ReadOnlyFile> open(const std::string& path);

  base::Result<Stat> stat() const;
  // Errors: "statx" with errno.
  base::Result<CachedStat> cachedStat() const;
  // stat() of a path without opening it. Errors: "stat" with errno.
  static base::Result<Stat> statPath(const std::string& path);
  // Reads up to `into.size()` bytes at `offset` (looping over short reads and
  // EINTR) and returns how many arrived: fewer only at the end of the file.
  base::Result<std::size_t> readAt(std::uint64_t offset, std::span<char> into) const;
  // The same, appending up to `count` bytes to `out`.
  base::Result<std::size_t> readAt(std::uint64_t offset, std::size_t count,
                                   std::string& out) const;

  // The same, but only what the page cache holds (preadv2 RWF_NOWAIT): fewer bytes when
  // the rest would have to come from the disk, none on a file system without it.
  base::Result<std::size_t> readCachedAt(std::uint64_t offset, std::size_t count,
                                         std::string& out) const;

  // The whole of a small file (a record or a meta file): nothing when it cannot
  // be opened or read, or holds more than `maxBytes`. Reads at most one byte
  // past the cap, so a huge file costs no memory.
  static std::optional<std::string> readSmall(const std::string& path, std::size_t maxBytes);

 private:
  explicit ReadOnlyFile(base::UniqueFd fd) : fd_(std::move(fd)) {}
  // Closed when the value goes away; a read-only descriptor has nothing to
  // flush, so a failed close loses nothing.
  base::UniqueFd fd_;
};

}  // namespace varnel::core
