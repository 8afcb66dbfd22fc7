/*
 * Resolves a file name to a free place under one destination folder and writes it there, either at
 * once or in pieces. Both ways go through placedWrite, which asks place for the directory and name
 * and then runs the given write. For pieces, begin makes a part file and returns its id, append
 * fills it, and finish moves it to its final name; remove drops it before that. The uploads in
 * progress and the folders already checked are shared between threads under one lock. A folder
 * name from reserveFolder is what later calls pass as `in`.
 */
#include "node/core/fileaccess/file_drop.h"

#include <system_error>
#include <utility>

#include "base/files/checked_files.h"
#include "base/uuid.h"
#include "node/core/workspace/attachment_reference.h"

namespace varnel::core {

namespace fs = std::filesystem;

namespace {

// Highest number tried for a free name. It bounds the naming loops, so a folder full of same-named
// entries ends in an error, not an endless search.
constexpr int kDropCandidates = 10000;

bool isExtensionCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Empty parts are dropped, so "a//b/" gives {"a", "b"} and "/" gives nothing.
std::vector<std::string> dropComponents(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (!part.empty()) parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Does not follow links, so a link whose target is gone still counts as a taken name. A path that
// cannot be examined counts as absent, and the create or move that follows has to report the
// trouble.
bool dropPathExists(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

}  // namespace

PullOutcome<std::shared_ptr<FileDrop>> FileDrop::prepare(const fs::path& folder,
                                                         std::shared_ptr<PartFileBook> parts) {
  std::error_code error;
  if (dropPathExists(folder)) {
    if (!fs::is_directory(folder, error)) return PullError::failure(folder.string() + " is a file, not a folder");
  } else if (!fs::create_directories(folder, error) && !fs::is_directory(folder)) {
    return PullError::failure("could not make the folder " + folder.string());
  }
  return std::shared_ptr<FileDrop>(new FileDrop(folder, std::move(parts)));
}

// Splits at both separators whatever the platform, because the name may come from another system.
// Trailing separators are skipped: "a/b/" gives "b" to the sanitizer.
std::string FileDrop::safeName(std::string_view name) {
  std::string last;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = name.find_first_of("/\\", start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (!part.empty()) last = std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto safe = AttachmentReference::sanitizedEntryPath(last);
  if (!safe || safe->empty() || safe->find('/') != std::string::npos) return "file";
  return *safe;
}

std::string FileDrop::numbered(std::string_view name, int n, bool isFolder) {
  // The first candidate is the name itself, so callers can count from 1 and numbers start to show
  // at 2.
  if (n < 2) return std::string(name);
  const std::string suffix = " (" + std::to_string(n) + ")";
  if (!isFolder) {
    const size_t dot = name.find_last_of('.');
    // A dot in front starts a hidden name, not an extension: ".env" becomes ".env (2)". Only the
    // last dot counts, so "archive.tar.gz" becomes "archive.tar (2).gz".
    if (dot != std::string_view::npos && dot != 0) {
      const std::string_view extension = name.substr(dot + 1);
      bool plain = !extension.empty() && extension.size() <= 16;
      for (char c : extension) plain = plain && isExtensionCharacter(c);
      if (plain) return std::string(name.substr(0, dot)) + suffix + "." + std::string(extension);
    }
  }
  return std::string(name) + suffix;
}

// Without `in` just the last part of the name is used, directly in the drop's folder. With `in`
// the subfolders in the name are kept: "2024/a.jpg" in "photos" gives the directory photos/2024,
// the name "a.jpg" and the prefix {"photos", "2024"}.
PullOutcome<FileDrop::Place> FileDrop::place(const std::string& name, const std::optional<std::string>& in) {
  if (!in) return Place{folder_, safeName(name), {}};
  auto entry = AttachmentReference::sanitizedEntryPath(name);
  if (!entry) return PullError::failure("the path " + name + " cannot be used inside the folder");
  const std::vector<std::string> parts = dropComponents(*entry);
  if (parts.empty()) return PullError::failure("the path " + name + " cannot be used inside the folder");
  fs::path directory = folder_ / *in;
  std::vector<std::string> prefix = {*in};
  // The first round checks the pulled folder itself and each later one goes a subfolder deeper.
  // The last part is the file's name and is not made as a folder.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      directory /= parts[i - 1];
      prefix.push_back(parts[i - 1]);
    }
    {
      std::lock_guard held(lock_);
      // A known folder costs no file system call. The price is that it may have been removed
      // since, which shows only when the write fails; placedWrite deals with that.
      if (knownFolders_.contains(directory)) continue;
    }
    if (i > 0 && !dropPathExists(directory)) {
      std::error_code error;
      // create_directory also returns false when another thread made the folder first, so that
      // case passes if a directory is there now.
      if (!fs::create_directory(directory, error) && !base::isRealDirectory(directory)) {
        return PullError::failure("could not make the folder " + directory.string());
      }
    }
    if (!base::isRealDirectory(directory)) return PullError::failure(directory.string() + " is not a folder");
    std::lock_guard held(lock_);
    knownFolders_.add(directory);
  }
  return Place{directory, parts.back(), prefix};
}

template <class Write>
auto FileDrop::placedWrite(const std::string& name, const std::optional<std::string>& in, Write write) {
  // Runs at most twice. `write` must therefore bear being repeated: it has to set its results anew
  // and undo what a failed run left. A failure of place itself is returned without a second try.
  for (int attempt = 0;; ++attempt) {
    auto placed = place(name, in);
    using Written = decltype(write(placed.value()));
    if (placed.isError()) return Written(placed.releaseError());
    auto written = write(placed.value());
    if (written.isOk() || attempt > 0 || !madeAgainIfGone(placed.value().directory, in)) return written;
  }
}

bool FileDrop::madeAgainIfGone(const fs::path& directory, const std::optional<std::string>& in) {
  // If the directory still stands, the write failed for another reason and a repeat would not
  // help.
  if (!in || base::isRealDirectory(directory)) return false;
  const fs::path pulled = folder_ / *in;
  {
    std::lock_guard held(lock_);
    // Without this, the next place would skip the removed subfolders as known and never make them.
    knownFolders_.forget(pulled);
  }
  std::error_code ignored;
  // An error here can be ignored, because the second try fails on its own if the folder is still
  // missing.
  if (!dropPathExists(pulled)) fs::create_directory(pulled, ignored);
  return true;
}

wire::WireAttachment FileDrop::attachment(const std::vector<std::string>& components, std::int64_t size) const {
  fs::path path = folder_;
  for (const std::string& component : components) path /= component;
  wire::WireAttachment made;
  made.name = components.empty() ? std::string() : components.back();
  made.path = path.string();
  made.size = size;
  made.isImage = AttachmentReference::isImage(made.name);
  return made;
}

PullOutcome<wire::WireAttachment> FileDrop::storeWhole(const std::string& name, std::string_view data,
                                                       const std::optional<std::string>& in) {
  return placedWrite(name, in, [&](const Place& where) -> PullOutcome<wire::WireAttachment> {
    for (int n = 1; n <= kDropCandidates; ++n) {
      const std::string candidate = numbered(where.name, n, false);
      auto made = AttachmentStore::writeNew(data, where.directory / candidate);
      if (made.isError()) return PullError::of(made.releaseError());
      // The write itself tells whether the name was free, so no separate check can go stale in
      // between. False means taken: with "report.pdf" and "report (2).pdf" present, the third
      // round stores "report (3).pdf".
      if (!made.value()) continue;
      std::vector<std::string> components = where.prefix;
      components.push_back(candidate);
      return attachment(components, static_cast<std::int64_t>(data.size()));
    }
    return PullError::failure("too many files with the same name");
  });
}

PullOutcome<PullSink::Begun> FileDrop::begin(const std::string& name, std::int64_t size,
                                             const std::optional<std::string>& in) {
  const std::string id = base::Uuid::random().lowerText();
  // Filled by the write below and needed after it; a second try overwrites both.
  Place where;
  fs::path file;
  auto made = placedWrite(name, in, [&](const Place& placed) -> PullOutcome<void> {
    where = placed;
    if (size > AttachmentStore::kMaxPiece) {
      const auto free = base::freeSpace(where.directory);
      // Unknown free space does not stop the upload; a full disk then shows up in the writes.
      if (free && *free < static_cast<std::uint64_t>(size)) {
        return PullError::of(AttachmentStore::Failure::of(AttachmentStore::Failure::Kind::DiskFull));
      }
    }
    file = where.directory / (PartFileBook::kPrefix + id);
    // Written down first: a crash from here on leaves it listed for the next start.
    if (partBook_) partBook_->add(file);
    auto written = AttachmentStore::writeNew("", file);
    if (written.isError() || !written.value()) struckOut(file);
    if (written.isError()) return PullError::of(written.releaseError());
    if (!written.value()) return PullError::failure("could not write the file");
    return {};
  });
  if (made.isError()) return made.releaseError();
  {
    std::lock_guard held(lock_);
    // Keeps the wanted name without a number. The free one is chosen in finish, since names can be
    // taken while the pieces arrive.
    parts_[id] = Part{file, where.directory, where.name, size, where.prefix};
  }
  // An empty file has no pieces to wait for, so it is finished here and the result goes back with
  // the id.
  if (size == 0) {
    auto done = finish(id);
    if (done.isError()) return done.releaseError();
    return Begun{id, done.releaseValue()};
  }
  return Begun{id, std::nullopt};
}

PullOutcome<std::optional<wire::WireAttachment>> FileDrop::append(const std::string& id, std::int64_t offset,
                                                                  std::string_view data) {
  Part part;
  {
    std::lock_guard held(lock_);
    auto found = parts_.find(id);
    if (found == parts_.end()) return PullError::failure("the copy was stopped");
    // Copied so that the file work below runs without the lock.
    part = found->second;
  }
  // Progress is read from the part file, not counted. An offset up to that length is accepted, so
  // a piece can be repeated, while a gap is refused. With 3 of 6 bytes stored, offset 5 fails and
  // reports 3; five bytes at offset 1 end at 6 and complete the file.
  const auto stored = static_cast<std::int64_t>(base::fileSize(part.file).value_or(0));
  if (offset < 0 || offset > stored) {
    wire::WireAttachmentUpload status{id, part.name, part.size, stored, std::nullopt};
    return PullError::of(AttachmentStore::Failure{AttachmentStore::Failure::Kind::OffsetMismatch, {}, status});
  }
  const auto end = offset + static_cast<std::int64_t>(data.size());
  if (end > part.size) return PullError::of(AttachmentStore::Failure::of(AttachmentStore::Failure::Kind::BeyondSize));
  if (auto wrote = AttachmentStore::write(data, part.file, offset); wrote.isError()) {
    return PullError::of(wrote.releaseError());
  }
  if (end < part.size) return std::optional<wire::WireAttachment>();
  auto done = finish(id);
  if (done.isError()) return done.releaseError();
  return std::optional<wire::WireAttachment>(done.releaseValue());
}

PullOutcome<wire::WireAttachment> FileDrop::finish(const std::string& id) {
  Part part;
  {
    std::lock_guard held(lock_);
    auto found = parts_.find(id);
    if (found == parts_.end()) return PullError::failure("the copy was stopped");
    part = std::move(found->second);
    // Taking the entry out under the lock lets one caller finish an upload. Later calls with this
    // id find nothing, and from here this method must move or remove the part file itself.
    parts_.erase(found);
  }
  std::error_code ignored;
  for (int n = 1; n <= kDropCandidates; ++n) {
    const std::string candidate = numbered(part.name, n, false);
    const fs::path target = part.directory / candidate;
    if (dropPathExists(target)) continue;
    auto moved = base::moveNoReplace(part.file, target);
    if (moved.isOk() && moved.value()) {
      // Struck out after the move, so a crash in between leaves a listed path rather than an
      // unlisted part file.
      struckOut(part.file);
      std::vector<std::string> components = part.prefix;
      components.push_back(candidate);
      return attachment(components, part.size);
    }
    if (moved.isOk() || dropPathExists(target)) continue;  // another writer took the name
    fs::remove(part.file, ignored);
    struckOut(part.file);
    return PullError::failure("could not put the file in place: " + target.string());
  }
  fs::remove(part.file, ignored);
  struckOut(part.file);
  return PullError::failure("too many files with the same name");
}

void FileDrop::struckOut(const fs::path& file) {
  if (partBook_) partBook_->drop(file);
}

// An unknown or already finished id does nothing, so a completed file stays in place.
void FileDrop::remove(const std::string& id) {
  std::optional<fs::path> file;
  {
    std::lock_guard held(lock_);
    auto found = parts_.find(id);
    if (found == parts_.end()) return;
    file = found->second.file;
    parts_.erase(found);
  }
  std::error_code ignored;
  fs::remove(*file, ignored);
  struckOut(*file);
}

PullOutcome<std::string> FileDrop::reserveFolder(const std::string& name) {
  const std::string base = safeName(name);
  for (int n = 1; n <= kDropCandidates; ++n) {
    const std::string candidate = numbered(base, n, true);
    const fs::path path = folder_ / candidate;
    if (dropPathExists(path)) continue;
    std::error_code error;
    // True only for the caller that really made the folder, so two pulls cannot reserve the same
    // one.
    if (fs::create_directory(path, error) && !error) {
      std::lock_guard held(lock_);
      // A folder of this name that went (deleted by a person) left its subfolders known: the
      // new one has none of them yet.
      knownFolders_.forgetBelow(path);
      knownFolders_.add(path);
      return candidate;
    }
    if (dropPathExists(path)) continue;
    return PullError::failure("could not make the folder " + path.string());
  }
  return PullError::failure("too many folders with the same name");
}

void FileDrop::removeFolder(const std::string& name) {
  // Only a name that is its own safe form is accepted, which keeps the recursive removal to direct
  // children of the drop's folder: "../photos" becomes "photos", differs, and is ignored.
  if (safeName(name) != name) return;
  const fs::path path = folder_ / name;
  if (base::isRealDirectory(path)) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::lock_guard held(lock_);
  // Forgotten even when the folder was already gone, so that place checks the disk again.
  knownFolders_.forget(path);
}

// Size and file count are the caller's figures; the disk is not looked at.
wire::WireAttachment FileDrop::folderAttachment(const std::string& name, std::int64_t size, std::int64_t files) const {
  wire::WireAttachment made;
  made.name = name;
  made.path = (folder_ / name).string();
  made.size = size;
  made.isDirectory = true;
  made.files = files;
  return made;
}

}  // namespace varnel::core
