#pragma once
// StateFiles: how the node core writes its own small files in the data folder (devices,
// identity, secrets, run record). Reading them and setting damaged ones aside is
// platform/instance/node_paths.h (readStateFile, renameBroken), shared with the other state files.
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
#include <string>
#include <string_view>

#include "base/files/atomic_file.h"
#include "base/result.h"
#include "platform/instance/node_paths.h"

namespace varnel::platform {

enum class FileSecrecy { OwnerOnly, Shared };  // 0600 or 0644

// Replaces the file atomically (see above). Creates missing parent folders 0700. The error
// tells whether the file was left as it was or already holds the new bytes
// (base::ReplaceStage); a folder that cannot be created is `NotReplaced`.
base::Result<void, base::ReplaceError> replaceStateFile(const std::filesystem::path& path, std::string_view bytes,
                                    FileSecrecy secrecy);

// Creates the folder and its missing parents, each new one 0700.
base::Result<void> createPrivateDirectory(const std::filesystem::path& path);

}  // namespace varnel::platform
