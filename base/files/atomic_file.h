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

// How far a failed replace got. Callers that keep the file's content in memory too must
// tell the two apart: after `ReplacedNotSynced` the file already holds the new content, so
// rolling memory back would make the two disagree.
enum class ReplaceStage {
  NotReplaced,        // the target is as it was; the temporary file is removed
  ReplacedNotSynced,  // the target holds the new bytes; only flushing the folder failed, so
                      // a power cut (not a crash of the node) may still bring the old back
};

struct ReplaceError {
  ReplaceStage stage = ReplaceStage::NotReplaced;
  Error error;  // the failing call and its errno
  std::string text() const { return error.text(); }
  bool operator==(const ReplaceError&) const = default;
};

// Replaces (or creates) `target` with `bytes`. The folder must exist. Fails with the stage
// reached and the failing call with its errno ("open", "write", "fsync", "rename"; after
// the rename "open" or "fsync" of the folder). Blocks on I/O.
[[nodiscard]] Result<void, ReplaceError> replaceFile(const std::filesystem::path& target,
                                                     std::string_view bytes,
                                                     FileAccess access = FileAccess::Shared);

// As `replaceFile`, but the new file keeps the mode of the file it replaces (a 0600 file
// stays 0600); a new file is made 0644. For files of the user's that the node writes over.
[[nodiscard]] Result<void, ReplaceError> replaceFileKeepingMode(
    const std::filesystem::path& target, std::string_view bytes);

// As `replaceFileKeepingMode`, for the file `name` (one component, no "/") inside the open
// folder `folder` (an O_PATH descriptor will do): the temporary file, the rename and the
// flush all stay in that folder, whatever is done to the path that led to it meanwhile. A
// final component that is not a regular file (a link, a folder) is refused ("open", ELOOP
// or EISDIR, EINVAL for the others) and left as it is.
[[nodiscard]] Result<void, ReplaceError> replaceFileInFolderKeepingMode(int folder, const std::string& name,
                                                                        std::string_view bytes);

// For callers that need only the new content in place (a file handed to another program
// now, a record read back at the next start): a replace that got as far as the rename counts
// as done; only `NotReplaced` is an error.
[[nodiscard]] Result<void> requireReplaced(Result<void, ReplaceError> replaced);

// Removes the temporary files that writers killed in the middle of a replace left in
// `folder` and the folders below it (".<name>.<uuid>.tmp"; they may hold secrets; links
// to folders are not followed). Only for a folder no replace is
// running in, such as the data folder at start-up under the node lock. Returns how many
// were removed; a folder that cannot be listed removes none. Blocks on I/O.
int removeLeftoverTemporaryFiles(const std::filesystem::path& folder);

// Writes a file that must not exist yet. Returns false (and changes nothing) when a file of
// that name exists; never leaves a partly written file behind, not even when the writer is
// killed: the bytes go into a nameless file of the target's folder (O_TMPFILE), which takes
// the name once whole and flushed. Where the file system has no nameless files, a hidden
// ".<name>.<uuid>.tmp" beside it is moved there without replacing (a kill may leave that
// temporary file, never the name).
[[nodiscard]] Result<bool> createNewFile(const std::filesystem::path& target,
                                         std::string_view bytes,
                                         FileAccess access = FileAccess::Shared);

// Reads a whole file. Fails with "open" (ENOENT when missing) or "read".
[[nodiscard]] Result<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace varnel::base
