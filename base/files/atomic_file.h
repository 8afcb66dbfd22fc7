#pragma once
// Atomic file replace: a state file is written whole and is never seen half written, even
// when the node is killed in the middle of a save or another program reads it meanwhile.
//
// The new bytes go into a temporary file created exclusively in the same folder
// (".<name>.<uuid>.tmp"), which is flushed to disk (fsync), renamed over the target in one
// step, and then the folder itself is flushed so the rename survives a power cut. A reader
// sees the old content or the new, never a mix; a failure (a full disk) leaves the old
// file as it was and removes the temporary file.
//
//   TRY(replaceFile(dataDir / "node.json", json, FileAccess::Private));
//
// Threading contract: thread-safe (no shared state); every call does blocking I/O, so
// call it from a blocking-pool thread, never on an actor.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace varnel::base {

// Who may read a file the node creates.
enum class FileAccess {
  Shared,   // 0644
  Private,  // 0600: secrets, tokens, the pairing log
};

// Replaces (or creates) `target` with `bytes`. The folder must exist. Fails with the
// failing call and its errno ("open", "write", "fsync", "rename").
[[nodiscard]] Result<void> replaceFile(const std::filesystem::path& target, std::string_view bytes,
                                       FileAccess access = FileAccess::Shared);

// Writes a file that must not exist yet. Returns false (and changes nothing) when a file of
// that name exists; never leaves a partly written file behind.
[[nodiscard]] Result<bool> createNewFile(const std::filesystem::path& target,
                                         std::string_view bytes,
                                         FileAccess access = FileAccess::Shared);

// Reads a whole file. Fails with "open" (ENOENT when missing) or "read".
[[nodiscard]] Result<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace varnel::base
