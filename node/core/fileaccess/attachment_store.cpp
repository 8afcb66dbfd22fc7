/*
 * Stores files sent to a session, either whole in one call or piece by piece, inside the session's
 * folder. A piecewise upload begins as an empty partial file, grows at its end, and is moved to a
 * free numbered name once its announced size is reached. Its record sits in memory and, unless
 * transient, as a JSON file that survives a restart. Each upload has its own write lock, taken
 * before lock_, which guards the shared maps and folder caches. Those caches spare repeated disk
 * checks and must be forgotten when a folder vanishes. An age-based sweep clears leftovers.
 */
#include "node/core/fileaccess/attachment_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/files/atomic_file.h"
#include "base/files/checked_files.h"
#include "base/json/json_writer.h"
#include "base/json/record_coding.h"
#include "base/text/whitespace.h"
#include "node/core/workspace/attachment_reference.h"

namespace varnel::core {

namespace fs = std::filesystem;
namespace ref = AttachmentReference;
using StoreFailure = AttachmentStore::Failure;
using StoreFailureKind = AttachmentStore::Failure::Kind;
using wire::WireAttachment;
using wire::WireAttachmentUpload;

namespace {

// Bounds the search for a free name, so a folder full of clashes ends in an error and not in an
// endless loop.
constexpr int kMaxCandidates = 10000;
// The subfolder holding unfinished uploads. It shares the attachment folder with finished files,
// so the naming loops skip this name and the sweep treats it apart.
constexpr std::string_view kPartialName = ".partial";

// These keys are the on-disk format: renaming one makes records written earlier unreadable. The
// optional fields are those that begin or finish may leave unset; "stored" appears only once the
// file has been placed.
const auto kUploadRecordFields = base::recordFields<AttachmentStore::Upload>(
    base::need("id", &AttachmentStore::Upload::id),
    base::need("session", &AttachmentStore::Upload::session),
    base::need("folder", &AttachmentStore::Upload::folder),
    base::need("name", &AttachmentStore::Upload::name),
    base::need("size", &AttachmentStore::Upload::size),
    base::need("createdAt", &AttachmentStore::Upload::createdAt),
    base::maybe("stored", &AttachmentStore::Upload::stored),
    base::maybe("container", &AttachmentStore::Upload::container),
    base::maybe("entry", &AttachmentStore::Upload::entry),
    base::maybe("transient", &AttachmentStore::Upload::transient),
    base::maybe("target", &AttachmentStore::Upload::target));

// Only a lower-case UUID names an upload, so an id is always a safe file name.
bool isUploadId(std::string_view id) {
  // The length test drops other spellings before parsing; comparing with lowerText then refuses
  // upper case, so one upload cannot be reached under two different ids.
  if (id.size() != 36) return false;
  auto parsed = base::Uuid::parse(id);
  return parsed && parsed->lowerText() == id;
}

// Uses lstat, so a dangling link still counts as taken and no file is created or moved onto it.
bool existsNoFollow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// For a link this is the time of the link itself, not of its target. Nanoseconds become the
// fraction: 500000000 adds 0.5. Nothing is returned when the path cannot be read, and callers then
// do not treat it as old.
std::optional<double> modifiedSeconds(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
}

// Deletes a file or a whole tree. A link is removed as a link, without touching what it points to;
// errors are dropped, so callers cannot tell whether anything went.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// A full disk gets its own kind, so the client sees a message about space and not the raw system
// text.
StoreFailure writeFailure(const base::Error& error, std::string_view prefix) {
  if (base::isDiskFull(error)) return StoreFailure::of(StoreFailureKind::DiskFull);
  return StoreFailure::io(std::string(prefix) + error.text());
}

// Empty parts are dropped: "a//b/" gives "a" and "b", and "/" gives nothing. Parts such as ".."
// are kept as they are, so paths need to be sanitized before they come here.
std::vector<std::string> splitComponents(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (slash != 0) parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Moves `source` to a free numbered name of `name` in `folder`; the name taken.
AttachmentStore::Outcome<std::string> placeUnderFreeName(const fs::path& source,
                                                         const std::string& name,
                                                         const fs::path& folder) {
  for (int n = 1; n <= kMaxCandidates; ++n) {
    const std::string candidate = ref::numbered(name, n);
    // This test only saves a failing move. The real claim is moveNoReplace below, which reports a
    // name taken in between instead of overwriting it.
    if (candidate == kPartialName || existsNoFollow(folder / candidate)) continue;
    auto moved = base::moveNoReplace(source, folder / candidate);
    if (moved.isOk() && moved.value()) return candidate;
    // Both a refused move and an error with the name now present mean that someone else took it,
    // so the next number is tried. Only an error with the name still free is a real failure.
    if (moved.isOk() || existsNoFollow(folder / candidate)) continue;  // taken meanwhile
    return StoreFailure::io("받은 파일을 옮기지 못했어요: " + moved.error().text());
  }
  return StoreFailure::io("같은 이름의 파일이 너무 많아요");
}

// Makes `folder/name` as a new file with `data` under a free numbered name; the name taken.
AttachmentStore::Outcome<std::string> createUnderFreeName(const std::string& name,
                                                          std::string_view data,
                                                          const fs::path& folder) {
  for (int n = 1; n <= kMaxCandidates; ++n) {
    const std::string candidate = ref::numbered(name, n);
    if (candidate == kPartialName || existsNoFollow(folder / candidate)) continue;
    // False from writeNew means the name was taken meanwhile, so the loop goes on; an error, such
    // as a full disk, would hit every number alike and ends the search.
    auto made = AttachmentStore::writeNew(data, folder / candidate);
    if (made.isError()) return made.releaseError();
    if (made.value()) return candidate;
  }
  return StoreFailure::io("같은 이름의 파일이 너무 많아요");
}

// The first check of a container name: a name the store itself could have reserved.
bool isContainerName(const std::string& container) {
  // A name passes only if sanitizing leaves it unchanged. It is refused rather than corrected,
  // since a corrected name could point at a different folder from the one the client reserved.
  return !container.empty() && container != kPartialName && ref::sanitizedName(container) == container;
}

}  // namespace

// ChunkTooLarge and DiskFull share 413, and Invalid and BeyondSize share 400, so only the message
// tells them apart. The return after the switch covers a value outside the enum.
int StoreFailure::httpStatus() const {
  switch (kind) {
    case StoreFailureKind::OffsetMismatch: return 409;
    case StoreFailureKind::Invalid: return 400;
    case StoreFailureKind::Io: return 500;
    case StoreFailureKind::NotFound: return 404;
    case StoreFailureKind::ChunkTooLarge: return 413;
    case StoreFailureKind::BeyondSize: return 400;
    case StoreFailureKind::DiskFull: return 413;
  }
  return 500;
}

// Only Invalid and Io carry their own text; the other kinds have a fixed message, and text set on
// them would not be shown.
std::string StoreFailure::message() const {
  switch (kind) {
    case StoreFailureKind::OffsetMismatch: return "받은 곳과 다른 곳부터 보냈어요";
    case StoreFailureKind::Invalid:
    case StoreFailureKind::Io: return text;
    case StoreFailureKind::NotFound: return "올리던 파일을 찾지 못했어요. 처음부터 다시 올려 주세요.";
    case StoreFailureKind::ChunkTooLarge: return "한 번에 8MB까지 보낼 수 있어요";
    case StoreFailureKind::BeyondSize: return "알린 크기보다 많이 보냈어요";
    case StoreFailureKind::DiskFull: return "그 PC에 저장 공간이 모자라요";
  }
  return text;
}

AttachmentStore::AttachmentStore(fs::path records) : records_(std::move(records)) {}

std::string AttachmentStore::encodeRecord(const Upload& upload) {
  auto text = base::writeJson(kUploadRecordFields.encode(upload, base::CodingOptions{}));
  return text.isOk() ? text.releaseValue() : std::string("{}");
}

// Any unreadable record gives nothing, so callers treat a damaged file like a missing one. A
// negative size is refused because append compares offsets against it.
std::optional<AttachmentStore::Upload> AttachmentStore::decodeRecord(std::string_view text) {
  auto parsed = base::WireJSON::parse(text);
  if (parsed.isError()) return std::nullopt;
  try {
    Upload upload;
    kUploadRecordFields.decode(parsed.value(), base::CodingOptions{}, upload);
    if (upload.size < 0) return std::nullopt;
    return upload;
  } catch (const base::DecodeFailure&) {
    return std::nullopt;
  }
}

fs::path AttachmentStore::attachmentFolder(const fs::path& folder) const {
  return folder / ref::kFolder;
}

// Lies under the attachment folder even when the upload has a target elsewhere, which is why
// prepared must run for every upload. The id serves as the file name, so two uploads of the same
// name do not meet here.
fs::path AttachmentStore::partialFile(const Upload& upload) const {
  return attachmentFolder(upload.folder) / kPartialName / upload.id;
}

fs::path AttachmentStore::baseFolder(const Upload& upload) const {
  if (upload.target) return fs::path(upload.folder) / *upload.target;
  return attachmentFolder(upload.folder);
}

// `stored` may hold several parts, such as "box/a/x.txt" for a file in a container. With a target
// the mention is built from the target and stored joined, since the path then lies outside the
// attachment folder.
WireAttachment AttachmentStore::placedRecord(const fs::path& base,
                                             const std::optional<std::string>& target,
                                             const std::string& stored, std::int64_t size) const {
  WireAttachment record;
  record.name = stored;
  record.path = (base / stored).string();
  record.mention = target ? ref::mentionOfPath(*target + "/" + stored, false) : ref::mention(stored, false);
  record.size = size;
  record.isImage = ref::isImage(stored);
  return record;
}

WireAttachmentUpload AttachmentStore::statusOf(const Upload& upload) const {
  WireAttachmentUpload status;
  status.id = upload.id;
  status.name = upload.name;
  status.size = upload.size;
  // Once stored, the partial file has been moved away, so its size can no longer tell the progress
  // and the full size is reported. Before that the partial file's length is the only count of
  // received bytes, and a missing file counts as 0.
  if (upload.stored) {
    status.received = upload.size;
    status.attachment = placedRecord(baseFolder(upload), upload.target, *upload.stored, upload.size);
  } else {
    status.received = static_cast<std::int64_t>(base::fileSize(partialFile(upload)).value_or(0));
  }
  return status;
}

// Takes lock_ itself, so call it before taking lock_. Unknown ids get null and leave no mutex in
// the map. The shared pointer keeps a mutex alive for a waiting caller even after remove, finish
// or sweep has erased its entry.
std::shared_ptr<std::mutex> AttachmentStore::writeLockOf(const std::string& id) {
  Lock held(lock_);
  if (auto found = writeLocks_.find(id); found != writeLocks_.end()) return found->second;
  if (!load(id)) return nullptr;
  auto made = std::make_shared<std::mutex>();
  writeLocks_.emplace(id, made);
  return made;
}

std::size_t AttachmentStore::writeLocksHeld() {
  Lock held(lock_);
  return writeLocks_.size();
}

// Needs lock_ held, as it reads and fills uploads_. Returns a copy: changes to it count only after
// save.
std::optional<AttachmentStore::Upload> AttachmentStore::load(std::string_view id) {
  if (!isUploadId(id)) return std::nullopt;
  if (auto found = uploads_.find(id); found != uploads_.end()) return found->second;
  auto text = base::readWholeFile(records_ / (std::string(id) + ".json"));
  if (text.isError()) return std::nullopt;
  auto upload = decodeRecord(text.value());
  // The record must name the same id as its file, or a copied or renamed record would act on
  // another upload's files. Transient uploads live in memory only, so one found on disk is
  // ignored.
  if (!upload || upload->id != id || upload->transient == true) return std::nullopt;
  uploads_.emplace(upload->id, *upload);
  return upload;
}

AttachmentStore::Outcome<void> AttachmentStore::save(const Upload& upload) {
  // Memory is updated before the disk, so after a failed write the map holds the newer state.
  // begin then erases the entry; finish leaves it, and a repeated last piece is still answered
  // from memory.
  uploads_[upload.id] = upload;
  if (upload.transient == true) return {};
  std::error_code error;
  fs::create_directories(records_, error);
  if (error) return StoreFailure::io("받은 파일을 쓰지 못했어요: " + error.message());
  auto replaced =
      base::requireReplaced(base::replaceFile(records_ / (upload.id + ".json"), encodeRecord(upload)));
  if (replaced.isError()) return writeFailure(replaced.error(), "받은 파일을 쓰지 못했어요: ");
  return {};
}

// Making the partial folder's path also makes the attachment folder above it, so one call covers
// both.
AttachmentStore::Outcome<fs::path> AttachmentStore::prepare(const fs::path& folder) {
  const fs::path attachments = folder / ref::kFolder;
  auto made = base::makeRealDirectories(folder, std::string(ref::kFolder) + "/" + std::string(kPartialName));
  if (made.isError()) return StoreFailure::io("붙인 파일 폴더를 만들지 못했어요: " + made.error().text());
  const fs::path gitignore = attachments / ".gitignore";
  // Written only when nothing has that name, so a .gitignore changed by a person is kept.
  if (!existsNoFollow(gitignore)) {
    auto wrote = base::requireReplaced(base::replaceFile(gitignore, ref::kGitignore));
    if (wrote.isError()) return StoreFailure::io("붙인 파일 폴더를 만들지 못했어요: " + wrote.error().text());
  }
  return attachments;
}

// The lock is let go during the disk work so a slow disk does not hold up other uploads. Two
// callers may then prepare the same folder at once; the second insert into the set changes
// nothing.
AttachmentStore::Outcome<fs::path> AttachmentStore::prepared(const fs::path& folder) {
  {
    Lock held(lock_);
    if (preparedFolders_.contains(folder.string())) return attachmentFolder(folder);
  }
  auto attachments = prepare(folder);
  if (attachments.isError()) return attachments;
  Lock held(lock_);
  preparedFolders_.insert(folder.string());
  return attachments;
}

// Needs lock_ held. Both caches must go together: with either left, placed would skip making
// folders that are no longer on disk.
void AttachmentStore::forgetFolders(const fs::path& folder) {
  const std::string key = folder.string();
  preparedFolders_.erase(key);
  knownFolders_.forgetBelow(folder);
}

// Makes the target one part at a time, so each level can be checked as a real directory and not a
// link. For folder /w and target "in/new" it checks /w/in, then /w/in/new. Takes lock_ itself for
// short moments, so callers must not hold it.
AttachmentStore::Outcome<fs::path> AttachmentStore::placed(const fs::path& folder,
                                                           const std::optional<std::string>& target) {
  auto attachments = prepared(folder);
  if (attachments.isError() || !target) return attachments;
  fs::path walked = folder;
  for (const std::string& component : splitComponents(*target)) {
    walked /= component;
    {
      Lock held(lock_);
      if (knownFolders_.contains(walked)) continue;
    }
    if (existsNoFollow(walked)) {
      if (!base::isRealDirectory(walked)) return StoreFailure::invalid(component + " 자리에 폴더를 만들 수 없어요");
    } else if (std::error_code error; !fs::create_directory(walked, error) && !base::isRealDirectory(walked)) {
      return StoreFailure::io("받을 폴더를 만들지 못했어요: " + (error ? error.message() : std::string("exists")));
    }
    Lock held(lock_);
    knownFolders_.add(walked);
  }
  return walked;
}

// Needs lock_ held, since it uses knownFolders_ throughout. For container "box" and entry
// "a/b/c.txt" it makes box/a and box/a/b and returns that folder with all three parts; the last
// part is the file name, left to the caller.
AttachmentStore::Outcome<AttachmentStore::EntryParent> AttachmentStore::entryParent(
    const std::string& entry, const std::string& container, const fs::path& base) {
  EntryParent parent{base / container, splitComponents(entry)};
  if (parent.components.empty()) return StoreFailure::invalid("폴더 안 경로(name)가 맞지 않아요");
  if (!knownFolders_.contains(parent.folder)) {
    // The container itself is not made here: reserveFolder has to have made it, and one deleted
    // since is reported instead of quietly coming back.
    if (!base::isRealDirectory(parent.folder)) return StoreFailure::io("붙인 폴더가 없어졌어요");
    knownFolders_.add(parent.folder);
  }
  for (size_t i = 0; i + 1 < parent.components.size(); ++i) {
    const std::string& component = parent.components[i];
    parent.folder /= component;
    if (knownFolders_.contains(parent.folder)) continue;
    if (existsNoFollow(parent.folder)) {
      if (!base::isRealDirectory(parent.folder)) return StoreFailure::io(component + " 자리에 폴더를 만들 수 없어요");
    } else if (std::error_code error;
               !fs::create_directory(parent.folder, error) && !base::isRealDirectory(parent.folder)) {
      return StoreFailure::io("폴더를 만들지 못했어요: " + (error ? error.message() : std::string("exists")));
    }
    knownFolders_.add(parent.folder);
  }
  return parent;
}

AttachmentStore::Outcome<WireAttachmentUpload> AttachmentStore::begin(const Begin& request,
                                                                      base::Date now) {
  if (request.size < 0) return StoreFailure::invalid("크기(size)가 맞지 않아요");
  auto baseFolder = placed(request.folder, request.target);
  if (baseFolder.isError()) return baseFolder.releaseError();
  Upload upload;
  if (request.container) {
    if (!isContainerName(*request.container) ||
        !base::isRealDirectory(baseFolder.value() / *request.container)) {
      return StoreFailure::invalid("붙인 폴더(folder)를 찾지 못했어요");
    }
    auto entry = ref::sanitizedEntryPath(request.name);
    if (!entry) return StoreFailure::invalid("폴더 안 경로(name)가 맞지 않아요");
    upload.entry = *entry;
    upload.container = request.container;
    // The name is the last part of the sanitized entry, so "a/b/c.txt" is reported as "c.txt"
    // while the entry keeps the whole path for finish.
    upload.name = splitComponents(*entry).back();
  } else {
    upload.name = ref::sanitizedName(request.name);
  }
  // Needed even after placed, because the partial file and the space check below use the
  // attachment folder and not the target.
  auto attachments = prepared(request.folder);
  if (attachments.isError()) return attachments.releaseError();
  // Refuses a large file before any piece is sent. Smaller files skip the check, and an unknown
  // amount of free space does not stop the upload; a disk that fills later is reported by the
  // write.
  if (request.size > kMaxPiece) {
    const auto free = base::freeSpace(attachments.value());
    if (free && *free < static_cast<std::uint64_t>(request.size)) return StoreFailure::of(StoreFailureKind::DiskFull);
  }
  upload.id = base::Uuid::random().lowerText();
  upload.session = request.session;
  upload.folder = request.folder.string();
  upload.size = request.size;
  upload.createdAt = now;
  if (!request.persist) upload.transient = true;
  upload.target = request.target;

  // The empty file is made at once so that its length can serve as the count of received bytes
  // from the first piece on.
  auto made = writeNew("", partialFile(upload));
  if (made.isError() || !made.value()) {
    // The cached attachment folder may have been deleted behind the store's back.
    {
      Lock held(lock_);
      preparedFolders_.erase(request.folder.string());
    }
    auto again = prepared(request.folder);
    if (again.isError()) return again.releaseError();
    made = writeNew("", partialFile(upload));
    if (made.isError()) return made.releaseError();
    if (!made.value()) return StoreFailure::io("붙인 파일 폴더에 쓰지 못했어요");
  }
  {
    Lock held(lock_);
    if (auto saved = save(upload); saved.isError()) {
      // Without this the map would keep an upload whose id the client never received.
      uploads_.erase(upload.id);
      return saved.releaseError();
    }
  }
  // No piece will ever arrive for an empty file, so it is finished here: in append, offset 0 plus
  // length 0 equals size 0. lock_ is already released, as append takes it again.
  if (upload.size == 0) return append(upload.id, 0, {});
  return statusOf(upload);
}

AttachmentStore::Outcome<WireAttachmentUpload> AttachmentStore::append(std::string_view id,
                                                                       std::int64_t offset,
                                                                       std::string_view data) {
  if (data.size() > static_cast<size_t>(kMaxPiece)) return StoreFailure::of(StoreFailureKind::ChunkTooLarge);
  if (!isUploadId(id)) return StoreFailure::of(StoreFailureKind::NotFound);
  const std::shared_ptr<std::mutex> writeLock = writeLockOf(std::string(id));
  if (!writeLock) return StoreFailure::of(StoreFailureKind::NotFound);
  // Held to the end, so the length check, the write and the move act as one step for this upload,
  // while pieces of other uploads can be written at the same time. lock_ is taken only inside it,
  // never the other way round.
  Lock writing(*writeLock);
  std::optional<Upload> upload;
  {
    Lock held(lock_);
    // Loaded after the wait for the write lock, because a remove, a sweep or the last piece may
    // have run meanwhile.
    upload = load(id);
  }
  if (!upload) return StoreFailure::of(StoreFailureKind::NotFound);
  const auto length = static_cast<std::int64_t>(data.size());
  if (upload->stored) {
    // A client that lost the answer to its last piece may send it again. For size 10, a piece of 4
    // bytes at offset 6 ends at 10 and gets the finished status; one ending elsewhere gets the
    // mismatch.
    if (offset >= 0 && offset + length == upload->size) return statusOf(*upload);
    return StoreFailure{StoreFailureKind::OffsetMismatch, {}, statusOf(*upload)};
  }
  const fs::path partial = partialFile(*upload);
  const auto stored = base::fileSize(partial);
  const auto current = static_cast<std::int64_t>(stored.value_or(0));
  // Only the next byte continues an upload: a piece written over earlier bytes would leave a
  // file made of two different sends. The 409 tells the client where to go on from.
  if (offset != current) {
    WireAttachmentUpload status = statusOf(*upload);
    status.received = current;
    return StoreFailure{StoreFailureKind::OffsetMismatch, {}, status};
  }
  // Checked before writing, so the partial file does not grow past the announced size. With size
  // 10 and 6 bytes received, a piece of 5 would reach 11 and is refused.
  if (offset + length > upload->size) return StoreFailure::of(StoreFailureKind::BeyondSize);
  if (!data.empty()) {
    if (auto wrote = write(data, partial, offset); wrote.isError()) return wrote.releaseError();
  }
  if (offset + length == upload->size) {
    {
      Lock held(lock_);
      // finish gets a copy, so after a failed try `upload` is still unplaced and can be used for
      // the second one.
      auto done = finish(*upload);
      // If the destination folder still exists, the failure had another cause and making folders
      // again would not help, so it is returned as it is.
      if (done.isOk() || base::isRealDirectory(baseFolder(*upload))) return done;
      // The folder it goes to was removed by hand since the store made it: made again, once.
      forgetFolders(upload->folder);
    }
    // Called outside the block above because placed takes lock_ itself.
    auto again = placed(upload->folder, upload->target);
    if (again.isError()) return again.releaseError();
    Lock held(lock_);
    return finish(std::move(*upload));
  }
  return statusOf(*upload);
}

// Needs lock_ held, and append also holds the upload's write lock. The file is moved first and
// recorded afterwards, so a record does not name a place that the file has not reached.
AttachmentStore::Outcome<WireAttachmentUpload> AttachmentStore::finish(Upload upload) {
  const fs::path base = baseFolder(upload);
  const fs::path partial = partialFile(upload);
  if (!upload.container) {
    auto name = placeUnderFreeName(partial, upload.name, base);
    if (name.isError()) return name.releaseError();
    upload.stored = name.value();
  } else {
    auto parent = entryParent(upload.entry.value_or(""), *upload.container, base);
    if (parent.isError()) return parent.releaseError();
    const auto& components = parent.value().components;
    auto name = placeUnderFreeName(partial, components.back(), parent.value().folder);
    if (name.isError()) return name.releaseError();
    std::string stored = *upload.container;
    for (size_t i = 0; i + 1 < components.size(); ++i) stored += "/" + components[i];
    // The path is relative to the base folder and uses the name really taken, which may differ
    // from the requested one: container "box", folder "a" and file "x.txt" give "box/a/x.txt".
    upload.stored = stored + "/" + name.value();
  }
  const WireAttachmentUpload status = statusOf(upload);
  if (upload.transient == true) {
    // A transient upload is forgotten as soon as it is placed, so a later status or repeated piece
    // for its id finds nothing. The returned status is the one chance to learn the path.
    uploads_.erase(upload.id);
    writeLocks_.erase(upload.id);
  } else if (auto saved = save(upload); saved.isError()) {
    // The file is in place; its record keeps the old state on disk, so a repeated last piece
    // would find no partial file. The status still reports where the file went.
    return saved.releaseError();
  }
  return status;
}

AttachmentStore::Outcome<WireAttachment> AttachmentStore::storeWhole(
    const fs::path& folder, std::string_view name, std::string_view data,
    const std::optional<std::string>& container, const std::optional<std::string>& target) {
  if (data.size() > static_cast<size_t>(kMaxPiece)) return StoreFailure::of(StoreFailureKind::ChunkTooLarge);
  std::optional<std::string> entry;
  if (container) {
    if (!isContainerName(*container)) return StoreFailure::invalid("붙인 폴더(folder)를 찾지 못했어요");
    entry = ref::sanitizedEntryPath(name);
    if (!entry) return StoreFailure::invalid("폴더 안 경로(name)가 맞지 않아요");
  }
  // Runs at most twice: the second result is returned whatever it is.
  for (int attempt = 0;; ++attempt) {
    auto stored = storeWholeOnce(folder, name, data, container, entry, target);
    if (stored.isOk() || attempt > 0) return stored;
    if (base::isRealDirectory(target ? folder / *target : attachmentFolder(folder))) return stored;
    // The folder was removed by hand since the store made it: made again, once.
    Lock held(lock_);
    // Without this the second attempt would trust the caches and again skip making the missing
    // folder.
    forgetFolders(folder);
  }
}

AttachmentStore::Outcome<WireAttachment> AttachmentStore::storeWholeOnce(
    const fs::path& folder, std::string_view name, std::string_view data,
    const std::optional<std::string>& container, const std::optional<std::string>& entry,
    const std::optional<std::string>& target) {
  auto base = placed(folder, target);
  if (base.isError()) return base.releaseError();
  // Taken only after placed, which locks for itself, and then held through the write because
  // entryParent needs it.
  Lock held(lock_);
  std::string stored;
  if (container) {
    auto parent = entryParent(*entry, *container, base.value());
    if (parent.isError()) return parent.releaseError();
    const auto& components = parent.value().components;
    auto made = createUnderFreeName(components.back(), data, parent.value().folder);
    if (made.isError()) return made.releaseError();
    stored = *container;
    for (size_t i = 0; i + 1 < components.size(); ++i) stored += "/" + components[i];
    stored += "/" + made.value();
  } else {
    auto made = createUnderFreeName(ref::sanitizedName(name), data, base.value());
    if (made.isError()) return made.releaseError();
    stored = made.value();
  }
  return placedRecord(base.value(), target, stored, static_cast<std::int64_t>(data.size()));
}

// Does not wait for the write lock, so it can answer while a piece is being written; the received
// count is the partial file's length at that moment.
std::optional<WireAttachmentUpload> AttachmentStore::status(std::string_view id) {
  Lock held(lock_);
  auto upload = load(id);
  if (!upload) return std::nullopt;
  return statusOf(*upload);
}

void AttachmentStore::remove(std::string_view id) {
  if (!isUploadId(id)) return;
  const std::shared_ptr<std::mutex> writeLock = writeLockOf(std::string(id));
  if (!writeLock) return;
  // Waits for a piece being written to end, so the files are not deleted under it. A piece waiting
  // behind this one then finds no upload and gets NotFound.
  Lock writing(*writeLock);
  Lock held(lock_);
  writeLocks_.erase(std::string(id));
  auto upload = load(id);
  if (!upload) return;
  std::error_code ignored;
  fs::remove(partialFile(*upload), ignored);
  // Removes the placed file too, not just the upload's record. The path must be worked out before
  // the entry and record go, as they alone know the name taken.
  if (upload->stored) removeQuietly(baseFolder(*upload) / *upload->stored);
  uploads_.erase(upload->id);
  if (upload->transient != true) fs::remove(records_ / (upload->id + ".json"), ignored);
}

AttachmentStore::Outcome<WireAttachment> AttachmentStore::reserveFolder(
    const fs::path& folder, std::string_view name, const std::optional<std::string>& target) {
  const std::string wanted = ref::sanitizedName(name);
  auto dir = placed(folder, target);
  if (dir.isError()) return dir.releaseError();
  for (int n = 1; n <= kMaxCandidates; ++n) {
    const std::string candidate = ref::numbered(wanted, n);
    if (candidate == kPartialName || existsNoFollow(dir.value() / candidate)) continue;
    std::error_code error;
    // Creating the directory is what claims the name. When two requests race for it, one creation
    // returns false, sees the name present and goes on to the next number.
    if (!fs::create_directory(dir.value() / candidate, error) || error) {
      if (existsNoFollow(dir.value() / candidate)) continue;
      return StoreFailure::io("붙일 폴더를 만들지 못했어요: " + error.message());
    }
    {
      // A folder of this name that went (swept, or deleted by a person) left its subfolders
      // known: the new one has none of them yet.
      Lock held(lock_);
      knownFolders_.forgetBelow(dir.value() / candidate);
    }
    WireAttachment record = placedRecord(dir.value(), target, candidate, 0);
    // placedRecord describes a file, so the mention is built again with the directory flag and the
    // file-only fields are overwritten.
    record.mention = target ? ref::mentionOfPath(*target + "/" + candidate, true) : ref::mention(candidate, true);
    record.isImage = false;
    record.isDirectory = true;
    record.files = 0;
    return record;
  }
  return StoreFailure::io("같은 이름의 폴더가 너무 많아요");
}

void AttachmentStore::removeFolder(const fs::path& folder, std::string_view name,
                                   const std::optional<std::string>& target) {
  const std::string wanted(name);
  if (!isContainerName(wanted)) return;
  const fs::path base = target ? folder / *target : attachmentFolder(folder);
  const fs::path path = base / wanted;
  // A link or plain file under this name is left alone; only a real directory is removed.
  if (!base::isRealDirectory(path)) return;
  removeQuietly(path);
  Lock held(lock_);
  // Otherwise entryParent would take the deleted container as still present and skip its check.
  knownFolders_.forget(path);
}

void AttachmentStore::sweep(const std::vector<fs::path>& folders, base::Date now) {
  std::set<std::string> seen;
  const double nowSeconds = now.secondsSince1970();
  auto olderThan = [&](const fs::path& path, double age) {
    auto modified = modifiedSeconds(path);
    // With now at 1000 and an age of 300, something changed at 600 is old, as 600 is below 700,
    // while one changed at exactly 700 stays.
    return modified && *modified < nowSeconds - age;
  };
  for (const fs::path& folder : folders) {
    // The same folder may be listed more than once, for example by several sessions; it is swept
    // once.
    if (!seen.insert(folder.string()).second) continue;
    const fs::path attachments = attachmentFolder(folder);
    // Never through a link: the sweep deletes only inside the session's own folder.
    if (!base::isRealDirectory(attachments)) continue;
    std::error_code error;
    // When the folder cannot be opened, the error overload yields an empty range, so the loop is
    // skipped. Only the attachment folder is listed: files placed in a target folder are not
    // swept.
    for (const auto& item : fs::directory_iterator(attachments, error)) {
      const std::string itemName = item.path().filename().string();
      if (itemName == ".gitignore" || itemName == kPartialName) continue;
      if (olderThan(item.path(), kKeepFor)) removeQuietly(item.path());
    }
    const fs::path partials = attachments / kPartialName;
    if (!base::isRealDirectory(partials)) continue;
    for (const auto& item : fs::directory_iterator(partials, error)) {
      if (olderThan(item.path(), kPartialFor)) removeQuietly(item.path());
    }
  }
  std::error_code error;
  // Ids are gathered first so that the deletions below do not change the directory while it is
  // being read.
  std::vector<std::string> ids;
  for (const auto& item : fs::directory_iterator(records_, error)) {
    const std::string fileName = item.path().filename().string();
    if (fileName.ends_with(".json")) ids.push_back(fileName.substr(0, fileName.size() - 5));
  }
  for (const std::string& id : ids) {
    // The write lock first: a piece being written finishes before the upload is judged, and
    // the one after it finds the upload gone or kept whole.
    const std::shared_ptr<std::mutex> writeLock = writeLockOf(id);
    // Also skips .json files whose name is not an upload id or whose record cannot be read, so
    // those stay on disk.
    if (!writeLock) continue;
    Lock writing(*writeLock);
    Lock held(lock_);
    auto upload = load(id);
    if (!upload) continue;
    // An unfinished upload is as old as its last piece: one still arriving a day after it
    // began is no leftover.
    double last = upload->createdAt.secondsSince1970();
    if (!upload->stored) {
      if (auto written = modifiedSeconds(partialFile(*upload))) last = std::max(last, *written);
    }
    // For a stored upload the age counts from createdAt, and only its record is dropped; the
    // placed file is left to the first pass and its own, separate age limit.
    if (last >= nowSeconds - kPartialFor) continue;
    std::error_code ignored;
    if (!upload->stored) fs::remove(partialFile(*upload), ignored);
    uploads_.erase(id);
    writeLocks_.erase(id);
    fs::remove(records_ / (id + ".json"), ignored);
  }
}

// An empty optional means the attachment folder. The caller gets either that, a sanitized relative
// path, or a refusal for a place outside the session folder.
AttachmentStore::Outcome<std::optional<std::string>> AttachmentStore::placement(
    const std::optional<std::string>& wanted) {
  if (!wanted || base::text::trimmingWhitespaceAndNewlines(*wanted).empty()) {
    return std::optional<std::string>();
  }
  const std::string& text = *wanted;
  const auto refused = StoreFailure::invalid("받을 곳은 세션 폴더 안이어야 해요: " + text);
  // Tested on the raw text, before sanitizing can change it. The second-character test catches
  // drive forms such as "C:\x", and with them any name like "a:b".
  if (text.starts_with('/') || text.starts_with('\\') || text.starts_with('~') ||
      (text.size() >= 2 && text[1] == ':')) {
    return refused;
  }
  auto safe = ref::sanitizedEntryPath(text);
  if (!safe) return refused;
  // Naming the attachment folder itself is the same as naming no target, so files there get the
  // usual mention and not one built from a path.
  if (*safe == ref::kFolder) return std::optional<std::string>();
  return std::optional<std::string>(*safe);
}

AttachmentStore::Outcome<void> AttachmentStore::write(std::string_view data, const fs::path& file,
                                                      std::int64_t offset) {
  auto wrote = base::writePiece(file, offset, data);
  if (wrote.isError()) return writeFailure(wrote.error(), "받은 조각을 쓰지 못했어요: ");
  return {};
}

// Has three outcomes: true when the file was made, false when it was not made because the name is
// taken, and an error for anything else. Callers choose another name or retry on false.
AttachmentStore::Outcome<bool> AttachmentStore::writeNew(std::string_view data, const fs::path& file) {
  auto made = base::createNewFile(file, data);
  if (made.isError()) return writeFailure(made.error(), "받은 파일을 쓰지 못했어요: ");
  return made.value();
}

}  // namespace varnel::core
