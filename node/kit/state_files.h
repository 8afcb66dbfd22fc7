#pragma once
// StateFiles: how the node core reads, writes and sets aside its own small files in the
// data folder (devices, identity, secrets, run record).
//
//   auto text = readStateFile(dir / "devices.json");   // nothing when missing
//   replaceStateFile(dir / "devices.json", bytes, FileSecrecy::OwnerOnly);
//
// Writes are whole-file and atomic (base::replaceFile), so a reader (or a node killed
// mid-write) only ever sees a whole old or a whole new file; missing folders are created
// 0700 first.
//
// Thread safety: thread-safe (no state). Every call does blocking file I/O.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace varnel::kit {

enum class FileSecrecy { OwnerOnly, Shared };  // 0600 or 0644

// The whole file, or nothing when it does not exist. Other failures are errors.
base::Result<std::optional<std::string>> readStateFile(const std::filesystem::path& path);

// Replaces the file atomically (see above). Creates missing parent folders 0700.
base::Result<void> replaceStateFile(const std::filesystem::path& path, std::string_view bytes,
                                    FileSecrecy secrecy);

// Creates the folder and its missing parents, each new one 0700.
base::Result<void> createPrivateDirectory(const std::filesystem::path& path);

// Renames a damaged file to "<name>.broken-<seconds since 1970>" beside it, so the next
// write cannot erase what it held. Returns the new path.
base::Result<std::filesystem::path> moveAside(const std::filesystem::path& path,
                                              long long secondsSince1970);

}  // namespace varnel::kit
