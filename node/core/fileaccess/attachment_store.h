#pragma once
// AttachmentStore: files a user attaches to a prompt, received in pieces of at most 8 MiB and
// put into the session's folder (".varnel/attachments", or a target folder inside the
// session folder), where the agent can read them. An upload can be resumed after a broken
// connection or a restart of the node: its record is a small JSON file in the records folder
// ("attachment-uploads" in the node's data folder) and the partial file's size on disk is
// the one truth of how much arrived.
//
//   AttachmentStore store(dataFolder / "attachment-uploads");
//   auto status = store.begin({.folder = "/home/me/app", .session = id, .name = "a.png",
//                              .size = 20}, now);                    // received 0
//   store.append(status.value().id, 0, bytes);                         // the attachment
//
// Every folder the store makes or walks inside a session folder must be a real folder: a
// symbolic link in the way is refused, so nothing lands outside the session folder. The
// folders it made are remembered; one a person removed since is made again, once, when a
// file or the last piece cannot be put there.
//
// Threading contract: thread-safe. One store lock guards the maps; each upload has its own
// write lock, always taken before the store lock. Every operation does blocking I/O: call
// it from a blocking-pool thread or a connection's own thread, never on an actor.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "base/json/coding.h"
#include "base/result.h"
#include "base/uuid.h"
#include "node/core/fileaccess/known_folders.h"
#include "node/wire/files/wire_attachment.h"

namespace varnel::core {

class AttachmentStore {
 public:
  // Finished attachments in the attachment folder are swept after 30 days without change;
  // partial files and upload records after one day.
  static constexpr double kKeepFor = 2592000;
  static constexpr double kPartialFor = 86400;
  static constexpr std::int64_t kMaxPiece = wire::WireAttachmentUpload::maxChunk;

  // One upload, also the content of its record file.
  struct Upload {
    std::string id;         // a lower-case UUID
    base::Uuid session;     // written upper case
    std::string folder;     // the session folder's absolute path
    std::string name;       // the file name to place
    std::int64_t size = 0;  // announced bytes
    base::Date createdAt;   // seconds since 2001 in the file
    std::optional<std::string> stored;     // once finished: path relative to the base folder
    std::optional<std::string> container;  // the reserved folder the file goes into
    std::optional<std::string> entry;      // the file's safe path inside the container
    std::optional<bool> transient;         // true: kept in memory only
    std::optional<std::string> target;     // a folder relative to the session folder
    bool operator==(const Upload&) const = default;
  };

  // The error of every operation, with its HTTP status and Korean message.
  struct Failure {
    enum class Kind { OffsetMismatch, Invalid, Io, NotFound, ChunkTooLarge, BeyondSize, DiskFull };
    Kind kind = Kind::Io;
    std::string text;                                  // Invalid and Io only
    std::optional<wire::WireAttachmentUpload> status;  // OffsetMismatch only

    static Failure invalid(std::string text) { return {Kind::Invalid, std::move(text), {}}; }
    static Failure io(std::string text) { return {Kind::Io, std::move(text), {}}; }
    static Failure of(Kind kind) { return {kind, {}, {}}; }
    int httpStatus() const;
    std::string message() const;
    bool operator==(const Failure&) const = default;
  };

  template <class T>
  using Outcome = base::Result<T, Failure>;

  struct Begin {
    std::filesystem::path folder;          // the session folder
    base::Uuid session;
    std::string name;
    std::int64_t size = 0;
    std::optional<std::string> container;  // the reserved folder ("in")
    bool persist = true;                   // false: the record lives in memory only
    std::optional<std::string> target;     // a safe relative folder (see `placement`)
  };

  explicit AttachmentStore(std::filesystem::path records);
  AttachmentStore(const AttachmentStore&) = delete;
  AttachmentStore& operator=(const AttachmentStore&) = delete;

  Outcome<wire::WireAttachmentUpload> begin(const Begin& request, base::Date now);
  // A piece at `offset`: at most kMaxPiece bytes, at exactly the bytes that arrived (any other
  // offset is OffsetMismatch with the progress); the last piece places the file and answers
  // the attachment.
  Outcome<wire::WireAttachmentUpload> append(std::string_view id, std::int64_t offset,
                                             std::string_view data);
  // A whole file in one go (at most kMaxPiece bytes), placed under a free name.
  Outcome<wire::WireAttachment> storeWhole(const std::filesystem::path& folder,
                                           std::string_view name, std::string_view data,
                                           const std::optional<std::string>& container,
                                           const std::optional<std::string>& target);
  // Nothing for an unknown id (also one that is not a lower-case UUID).
  std::optional<wire::WireAttachmentUpload> status(std::string_view id);
  // Ends an upload in any state: its partial file, its placed file and its record go.
  void remove(std::string_view id);
  Outcome<wire::WireAttachment> reserveFolder(const std::filesystem::path& folder,
                                              std::string_view name,
                                              const std::optional<std::string>& target);
  void removeFolder(const std::filesystem::path& folder, std::string_view name,
                    const std::optional<std::string>& target);
  // Deletes old attachments, partial files and records of the given session folders. An
  // unfinished upload ages by its last piece (its partial file's last write), under its
  // write lock, so a piece that arrives meanwhile is never lost.
  void sweep(const std::vector<std::filesystem::path>& folders, base::Date now);
  // How many uploads have a write lock now: only uploads the store knows.
  std::size_t writeLocksHeld();

  // A destination asked for by a user or the agent: nothing for the attachment folder, a safe
  // relative folder, or Invalid for anything that would leave the session folder.
  static Outcome<std::optional<std::string>> placement(const std::optional<std::string>& wanted);
  // Makes the folder's attachment folder with ".partial" and ".gitignore"; its path.
  static Outcome<std::filesystem::path> prepare(const std::filesystem::path& folder);
  // Writes a piece into an existing file (see base::writePiece); DiskFull or Io.
  static Outcome<void> write(std::string_view data, const std::filesystem::path& file,
                             std::int64_t offset);
  // True when the file was made with the data, false when it existed.
  static Outcome<bool> writeNew(std::string_view data, const std::filesystem::path& file);

  // The record file's text and back (nothing for a text that is no record).
  static std::string encodeRecord(const Upload& upload);
  static std::optional<Upload> decodeRecord(std::string_view text);

 private:
  using Lock = std::unique_lock<std::mutex>;
  std::filesystem::path attachmentFolder(const std::filesystem::path& folder) const;
  std::filesystem::path partialFile(const Upload& upload) const;
  std::filesystem::path baseFolder(const Upload& upload) const;
  wire::WireAttachmentUpload statusOf(const Upload& upload) const;
  wire::WireAttachment placedRecord(const std::filesystem::path& base,
                                    const std::optional<std::string>& target,
                                    const std::string& stored, std::int64_t size) const;
  // The upload's write lock; nothing for an upload the store does not know (no lock is made
  // for it).
  std::shared_ptr<std::mutex> writeLockOf(const std::string& id);
  std::optional<Upload> load(std::string_view id);  // store lock held
  Outcome<void> save(const Upload& upload);         // store lock held
  Outcome<std::filesystem::path> prepared(const std::filesystem::path& folder);
  // Drops what the store knows of the folders it made in a session folder (store lock held):
  // a person may have removed them.
  void forgetFolders(const std::filesystem::path& folder);
  Outcome<wire::WireAttachment> storeWholeOnce(const std::filesystem::path& folder, std::string_view name,
                                               std::string_view data, const std::optional<std::string>& container,
                                               const std::optional<std::string>& entry,
                                               const std::optional<std::string>& target);
  Outcome<std::filesystem::path> placed(const std::filesystem::path& folder,
                                        const std::optional<std::string>& target);
  struct EntryParent {
    std::filesystem::path folder;
    std::vector<std::string> components;
  };
  Outcome<EntryParent> entryParent(const std::string& entry, const std::string& container,
                                   const std::filesystem::path& base);  // store lock held
  Outcome<wire::WireAttachmentUpload> finish(Upload upload);  // both locks held

  const std::filesystem::path records_;
  std::mutex lock_;
  std::map<std::string, Upload, std::less<>> uploads_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> writeLocks_;
  std::set<std::string> preparedFolders_;
  KnownFolders knownFolders_;
};

}  // namespace varnel::core
