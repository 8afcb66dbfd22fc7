/*
 * Judges paths by their canonical form, then lists, walks, reads or writes what was admitted. A
 * request first passes one of the resolve functions, which compare the form with the hidden
 * places, the fixed roots and the run-time sets, and only the form they return is opened. Reads
 * then check the opened file again, by device and inode, against the hidden places. Writes and new
 * folders go through an opened parent folder instead of a full path. Refusals and platform errors
 * both travel back as a Problem, which has one wording for local clients and another for the shell
 * scope.
 */
#include "node/core/fileaccess/file_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <cerrno>
#include <utility>

#include "base/files/atomic_file.h"
#include "base/files/checked_files.h"
#include "base/text/case_mapping.h"
#include "base/text/normalization.h"
#include "node/core/fileaccess/path_canon.h"
#include "node/core/files/folder_listing.h"

namespace varnel::core {

using ServiceProblem = FileService::Problem;
using ProblemKind = FileService::Problem::Kind;

namespace {

// Keeps the order and any duplicates, one form per input. Containment is tested between canonical
// forms, so the stored places must go through the same conversion as the paths later compared with
// them.
std::vector<std::string> canonicalForms(const std::vector<std::string>& paths) {
  std::vector<std::string> forms;
  forms.reserve(paths.size());
  for (const std::string& path : paths) forms.push_back(PathCanon::canonical(path));
  return forms;
}

// An empty list of places contains nothing: as a list of roots it admits no path, as a list of
// hidden places it hides none.
bool insideAny(const std::string& canonicalForm, const std::vector<std::string>& places) {
  for (const std::string& place : places) {
    if (PathCanon::isInside(canonicalForm, place)) return true;
  }
  return false;
}

// A left-out entry of a tree ("P/", "P (링크)", "P/ (읽지 못함)") as its relative path P.
std::string skippedPath(std::string_view entry) {
  // The mark goes first because the slash stands before it: while the mark is still there, the
  // entry does not end in '/' and the loop below would strip nothing. The bare path is needed so
  // that joining it to the top folder gives a form the hidden places can be compared with.
  for (std::string_view mark : {wire::WireFolderTree::kUnreadableMark, wire::WireFolderTree::kLinkMark}) {
    if (entry.ends_with(mark)) {
      entry.remove_suffix(mark.size());
      break;
    }
  }
  while (entry.ends_with('/')) entry.remove_suffix(1);
  return std::string(entry);
}

// True when the folder or one below it (links not followed, other devices not entered) holds
// a name of the file `wanted`. Each entry is looked at by its own attributes: the inode a
// folder lists is not the file's on every file system (overlayfs).
bool holdsFile(const std::string& folder, const struct stat& wanted) {
  // Depth-first walk with an explicit stack of open directory streams instead of recursion. The
  // last element is the folder being read, and those before it are its ancestors, each paused at
  // its own position.
  constexpr std::size_t kMaxDepth = 32;
  std::vector<DIR*> levels;
  auto closeAll = [&] {
    for (DIR* level : levels) ::closedir(level);
  };
  const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return false;
  // On success the stream owns the descriptor and closedir releases both; on failure the
  // descriptor still belongs to this function and has to be closed by hand.
  if (DIR* first = ::fdopendir(top)) {
    levels.push_back(first);
  } else {
    ::close(top);
    return false;
  }
  while (!levels.empty()) {
    DIR* level = levels.back();
    const dirent* entry = ::readdir(level);
    if (entry == nullptr) {
      ::closedir(level);
      // This folder is exhausted, so the walk goes back to its parent, whose stream continues
      // after the entry that led down here. The loop ends once the top folder itself is popped.
      levels.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    // Following ".." would climb out of the folder being searched, and "." would enter the same
    // folder again.
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(::dirfd(level), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // An inode number is unique only within one device, so both must match. The streams still open
    // at this point are those of the current folder and all its ancestors, hence closeAll before
    // returning.
    if (S_ISREG(info.st_mode) && info.st_ino == wanted.st_ino && info.st_dev == wanted.st_dev) {
      closeAll();
      return true;
    }
    // A hard link cannot cross file systems, so a folder on another device cannot hold a name of
    // the wanted file. The top folder counts as the first level: with 32 streams open one more may
    // be added, with 33 none, so at most 33 are open at once.
    if (!S_ISDIR(info.st_mode) || info.st_dev != wanted.st_dev || levels.size() > kMaxDepth) continue;
    // Opened relative to the parent's descriptor and with O_NOFOLLOW, so a folder swapped for a
    // link after the fstatat above is not entered.
    const int below = ::openat(::dirfd(level), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (below < 0) continue;
    if (DIR* next = ::fdopendir(below)) {
      levels.push_back(next);
    } else {
      ::close(below);
    }
  }
  return false;
}

// Trailing slashes are dropped first: "/a/b/" gives "b". The size check keeps a lone "/" from
// being stripped to nothing; it then gives an empty name, since nothing follows its slash. A path
// without a slash is returned whole.
std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

int ServiceProblem::httpStatus() const { return kind == ProblemKind::OutsideRoots ? 403 : 400; }

std::string ServiceProblem::text() const {
  switch (kind) {
    case ProblemKind::NotAbsolute: return "절대 경로가 아니에요";
    case ProblemKind::OutsideRoots: return "허용한 폴더 밖이에요";
    case ProblemKind::TooLarge: return "파일이 너무 커요";
    case ProblemKind::NotFound: return "파일이 없어요";
    case ProblemKind::Other: return detail;
  }
  return detail;
}

// Unlike text(), the Other case puts a fixed phrase before the error's own text, so the detail
// alone is never the whole message there.
std::string ServiceProblem::shellText() const {
  switch (kind) {
    case ProblemKind::NotAbsolute: return "not an absolute path";
    case ProblemKind::OutsideRoots: return "outside the folders Varnel may read on that PC";
    case ProblemKind::TooLarge: return "the file is too large";
    case ProblemKind::NotFound: return "does not exist";
    case ProblemKind::Other: return "could not read it: " + detail;
  }
  return detail;
}

std::string FileService::pathKey(std::string_view path) {
  const std::string form = PathCanon::canonical(path);
  // A form with a single leading slash is returned byte for byte, so names that differ in case or
  // Unicode composition stay different keys. A form such as "//Server/Share" goes on to the
  // folding below and becomes "//server/share".
  if (form.starts_with("/") && !form.starts_with("//")) return form;  // file names are bytes here
  return base::text::lowercased(base::text::toNfc(form));
}

void FileService::WorkspaceRoots::set(const std::vector<std::string>& folders) {
  std::lock_guard held(lock_);
  // Compares the list as given, not its canonical forms, so repeated calls with the same folders
  // cost no path resolution.
  if (folders == folders_) return;
  folders_ = folders;
  real_ = canonicalForms(folders);
}

// Returns a copy made under the lock, so callers can loop over it without holding the lock while
// another thread sets a new list.
std::vector<std::string> FileService::WorkspaceRoots::real() const {
  std::lock_guard held(lock_);
  return real_;
}

// Replaces the whole set: a path absent from the new list is no longer readable. The keys are
// built while the lock is held, so a concurrent contains() sees either the old set or the new one,
// never a half-filled one.
void FileService::AttachedPaths::set(const std::vector<std::string>& paths) {
  std::lock_guard held(lock_);
  if (paths == paths_) return;
  paths_ = paths;
  real_.clear();
  for (const std::string& path : paths) real_.insert(pathKey(path));
}

// Expects a finished key from pathKey and does not convert its argument, unlike
// SendingPaths::contains, which takes a path and makes the key itself. The match is exact, so
// attaching a folder's path admits nothing below it.
bool FileService::AttachedPaths::contains(const std::string& key) const {
  std::lock_guard held(lock_);
  return real_.contains(key);
}

void FileService::SendingPaths::set(const std::string& transfer, const std::string& machine,
                                    const std::vector<std::string>& paths) {
  // Keys are made before the lock is taken, so other transfers' lookups do not wait for the path
  // work.
  std::vector<std::string> keys;
  for (const std::string& path : paths) keys.push_back(pathKey(path));
  std::lock_guard held(lock_);
  // A grant without a machine would belong to nobody, so it is removed just as an empty list
  // removes it. Otherwise the new grant replaces the transfer's earlier one; paths are not added
  // to the old list.
  if (keys.empty() || machine.empty()) {
    grants_.erase(transfer);
  } else {
    grants_[transfer] = Grant{machine, std::move(keys)};
  }
}

bool FileService::SendingPaths::contains(std::string_view path, std::string_view machine) const {
  if (machine.empty()) return false;
  const std::string key = pathKey(path);
  std::lock_guard held(lock_);
  for (const auto& [transfer, grant] : grants_) {
    if (grant.machine != machine) continue;
    for (const std::string& granted : grant.keys) {
      if (key == granted) return true;
      // The slash is what confines the prefix test to whole components: a grant for "/a/b" covers
      // "/a/b/c" but not "/a/bc". A granted key that already ends in a slash is used as it is,
      // since doubling the slash would match nothing.
      const std::string below = granted.ends_with('/') ? granted : granted + "/";
      if (key.starts_with(below)) return true;
    }
  }
  return false;
}

// Returns no root at all when the home folder is unset or stands for the whole disk, for example a
// home of "/".
std::vector<std::string> FileService::defaultRoots(const std::string& home) {
  if (home.empty() || isWholeDisk(home)) return {};
  return {home};
}

bool FileService::isWholeDisk(std::string_view root) {
  return PathCanon::canonical(root) == "/";
}

FileService::FileService(const std::vector<std::string>& roots, std::int64_t maxReadBytes,
                         const std::vector<std::string>& hidden)
    : maxReadBytes_(maxReadBytes) {
  std::set<std::string> seen;
  for (const std::string& form : canonicalForms(roots)) {
    // The whole disk would hold every other account's files and the system's own.
    if (form == "/") continue;
    // Roots that share a comparison key are kept once, at the position of the first, so the order
    // given by the caller survives.
    if (seen.insert(PathCanon::comparisonKey(form)).second) roots_.push_back(form);
  }
  // Built from roots_, so it must come after the loop that drops "/" and the duplicates; otherwise
  // a dropped root would still admit paths in resolve().
  realRoots_ = canonicalForms(roots_);
  hidden_ = canonicalForms(hidden);
}

std::vector<std::string> FileService::shownRoots() const {
  std::vector<std::string> shown = roots_;
  for (const std::string& extra : extraRoots_->real()) {
    bool known = false;
    for (const std::string& root : roots_) {
      known = known || PathCanon::comparisonKey(root) == PathCanon::comparisonKey(extra);
    }
    if (!known) shown.push_back(extra);
  }
  return shown;
}

// Judges by path alone, so the argument must already be canonical. A second name of the same file
// elsewhere passes here, and isHiddenFile catches it once the file is open.
bool FileService::isHidden(const std::string& canonicalForm) const {
  return insideAny(canonicalForm, hidden_);
}

bool FileService::isHiddenFile(const struct stat& opened) const {
  // A file with one name was judged by that name; a hard link has the same device and inode
  // under each of its names, and only a file of the same device can be one.
  if (!S_ISREG(opened.st_mode) || opened.st_nlink < 2) return false;
  for (const std::string& place : hidden_) {
    struct stat info {};
    // A hidden place that does not exist is skipped, and so is one on another device, which spares
    // walking a folder that cannot hold the link.
    if (::lstat(place.c_str(), &info) != 0 || info.st_dev != opened.st_dev) continue;
    if (S_ISREG(info.st_mode) && info.st_ino == opened.st_ino) return true;
    if (S_ISDIR(info.st_mode) && holdsFile(place, opened)) return true;
  }
  return false;
}

// The base judgement under the other resolve functions. The checks run in a fixed order: absolute,
// bare drive, links followed, hidden, then the three sets of roots.
FileService::Outcome<std::string> FileService::resolve(std::string_view path) const {
  if (!PathCanon::isAbsolute(path)) return Problem::of(ProblemKind::NotAbsolute);
  if (auto drive = PathCanon::driveRoot(path)) {
    // A bare drive is admitted by a root alone, never by a workspace folder.
    for (const std::string& root : roots_) {
      if (PathCanon::isInside(*drive, root)) return *drive;
    }
    return Problem::of(ProblemKind::OutsideRoots);
  }
  // Where the links cannot be followed the text alone would be judged, and its ".." read
  // against the wrong folder: such a path is refused.
  auto canonical = PathCanon::resolved(path);
  if (canonical.isError()) return Problem::other(canonical.error());
  const std::string form = canonical.releaseValue();
  // Must stand before the root checks, because a hidden place usually lies inside a root and would
  // be admitted there. The answer is the same kind as for a path outside every root.
  if (isHidden(form)) return Problem::of(ProblemKind::OutsideRoots);
  if (insideAny(form, realRoots_) || insideAny(form, workspaces_->real()) ||
      insideAny(form, extraRoots_->real())) {
    return form;
  }
  return Problem::of(ProblemKind::OutsideRoots);
}

FileService::Outcome<std::string> FileService::resolveForScreen(std::string_view path) const {
  auto resolved = resolve(path);
  // Only OutsideRoots can be overturned by an attachment. A relative path, or one whose links
  // cannot be followed, is final.
  if (resolved.isOk() || resolved.error().kind != ProblemKind::OutsideRoots) return resolved;
  auto canonical = PathCanon::resolved(path);
  if (canonical.isError()) return Problem::other(canonical.error());
  const std::string form = canonical.releaseValue();
  // resolve() reports hidden and outside paths with the same kind, so the hidden check is repeated
  // here; without it, attaching a hidden file would make it readable.
  if (!isHidden(form) && attached_->contains(pathKey(path))) return form;
  return resolved;
}

FileService::Outcome<std::string> FileService::resolveForReading(std::string_view path,
                                                                 const Reach& reach) const {
  if (!reach.peer) return resolveForScreen(path);
  // "~" and relative paths are taken from the peer's home first, because the absolute check below
  // would refuse them as they came.
  const std::string expanded = PathCanon::expand(path, reach.home);
  if (!PathCanon::isAbsolute(expanded)) return Problem::of(ProblemKind::NotAbsolute);
  auto canonical = PathCanon::resolved(expanded);
  if (canonical.isError()) return Problem::other(canonical.error());
  const std::string form = canonical.releaseValue();
  // Comes before the `anywhere` shortcut, so even a peer allowed everywhere is refused a hidden
  // place.
  if (isHidden(form)) return Problem::of(ProblemKind::OutsideRoots);
  if (reach.anywhere || sending_->contains(form, reach.machine)) return form;
  // Without a grant a peer still reaches what the local client does: roots, workspace folders and
  // attached files.
  return resolveForScreen(expanded);
}

FileService::Outcome<std::vector<wire::WireFileEntry>> FileService::list(std::string_view folder) const {
  auto resolved = resolve(folder);
  if (resolved.isError()) return resolved.releaseError();
  // Two spellings are used from here on. The resolved form is what gets read and checked against
  // the hidden places, while entry paths are built on the displayed form of the folder the client
  // asked for.
  const std::string shown = PathCanon::displayed(folder);
  auto listed = FileListing::read(resolved.value());
  if (listed.isError()) return Problem::other(listed.error());
  std::vector<wire::WireFileEntry> entries;
  for (const FileEntry& item : listed.value()) {
    if (isHidden(PathCanon::join(resolved.value(), item.name()))) continue;
    wire::WireFileEntry entry;
    entry.name = item.name();
    entry.path = PathCanon::join(shown, entry.name);
    entry.isDirectory = item.isDirectory;
    struct stat info {};
    // stat follows links, so a link shows its target's size and time. When it fails, as for a
    // dangling link, the entry is still listed, without size or time.
    if (::stat(item.path.c_str(), &info) == 0) {
      if (!item.isDirectory) entry.size = static_cast<std::int64_t>(info.st_size);
      entry.modifiedAt = base::Date::fromSecondsSince1970(static_cast<double>(info.st_mtim.tv_sec) +
                                                          info.st_mtim.tv_nsec / 1e9);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

FileService::Outcome<wire::WireFolderTree> FileService::tree(std::string_view folder, bool all,
                                                             const Reach& reach) const {
  // A local request goes through resolve(), so attached paths never open a tree. A peer's request
  // also accepts its sending grants and its `anywhere` permission.
  auto resolved = reach.peer ? resolveForReading(folder, reach) : resolve(folder);
  if (resolved.isError()) return resolved.releaseError();
  if (!base::isRealDirectory(resolved.value())) return Problem::of(ProblemKind::NotFound);
  auto walked = wire::WireFolderTree::scan(
      resolved.value(), wire::WireAttachmentFolder::maxFiles,
      all ? wire::WireFolderTree::Skipping::Off : wire::WireFolderTree::Skipping::On);
  if (walked.isError()) return Problem::other(walked.error());
  // A hidden place below the folder is not even named: its names and sizes tell too much.
  wire::WireFolderTree shown = walked.releaseValue();
  const std::string& top = resolved.value();
  // The scan knows nothing of the hidden places, so both of its lists are filtered afterwards.
  // Their paths are relative to the top folder and have to be joined to it before the check.
  std::erase_if(shown.files, [&](const wire::WireFolderTree::File& file) {
    return isHidden(PathCanon::join(top, file.path));
  });
  std::erase_if(shown.skipped, [&](const std::string& entry) {
    return isHidden(PathCanon::join(top, skippedPath(entry)));
  });
  return shown;
}

FileService::Outcome<FileService::WholeRead> FileService::read(std::string_view path) const {
  auto resolved = resolveForScreen(path);
  if (resolved.isError()) return resolved.releaseError();
  struct stat info {};
  if (::stat(resolved.value().c_str(), &info) != 0) return Problem::of(ProblemKind::NotFound);
  // An early refusal that spares opening the file. It rests on a look by path, so the limit is
  // enforced again on the bytes actually read.
  if (S_ISREG(info.st_mode) && info.st_size > maxReadBytes_) return Problem::of(ProblemKind::TooLarge);
  // The canonical form has no links left: one met now was put there since, and is refused.
  auto opened = base::openRegularForReading(resolved.value(), base::LinkRule::Refuse);
  if (opened.isError()) return Problem::other(opened.error());
  // One byte past what the file held a moment ago tells a file that grew past the limit.
  if (::fstat(opened.value().get(), &info) != 0) return Problem::of(ProblemKind::NotFound);
  if (isHiddenFile(info)) return Problem::of(ProblemKind::OutsideRoots);
  // A file of 100 bytes asks for 101. Getting 100 back means it did not grow, while 101 means
  // there is more. A file already at the limit asks for the limit plus one, which is enough to
  // prove it too large without a second read.
  const auto want = static_cast<std::uint64_t>(std::min<std::int64_t>(info.st_size, maxReadBytes_)) + 1;
  auto bytes = base::readAt(opened.value().get(), 0, want);
  if (bytes.isError()) return Problem::other(bytes.error());
  const auto limit = static_cast<std::uint64_t>(maxReadBytes_) + 1;
  // With `want` already equal to `limit` there is nothing left to ask for, and the final size
  // check decides. Otherwise the second read continues at `want` and the total stays at or below
  // the limit plus one byte, however fast the file grows.
  if (bytes.value().size() == want && want < limit) {
    // It grew meanwhile: the rest, up to the limit.
    auto more = base::readAt(opened.value().get(), want, limit - want);
    if (more.isError()) return Problem::other(more.error());
    bytes.value() += more.value();
  }
  if (static_cast<std::int64_t>(bytes.value().size()) > maxReadBytes_) return Problem::of(ProblemKind::TooLarge);
  return WholeRead{bytes.releaseValue(), contentType(resolved.value())};
}

FileService::Outcome<FileService::OpenRange> FileService::openRange(std::string_view path,
                                                                    std::int64_t offset,
                                                                    std::int64_t length,
                                                                    const Reach& reach) const {
  auto resolved = resolveForReading(path, reach);
  if (resolved.isError()) return resolved.releaseError();
  // The size and times are those of the file opened (its fstat at the open).
  struct stat info {};
  auto opened = base::openRegularForReading(resolved.value(), base::LinkRule::Refuse, info);
  if (opened.isError()) {
    // A path that is not there, or a folder, is not found; only other failures are told as
    // they are. The look is taken here, once the open failed, not before every open.
    if (::stat(resolved.value().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
      return Problem::of(ProblemKind::NotFound);
    }
    return Problem::other(opened.error());
  }
  if (isHiddenFile(info)) return Problem::of(ProblemKind::OutsideRoots);
  OpenRange range;
  range.total = info.st_size;
  // Whole seconds are scaled to nanoseconds before the rest is added: 1 s and 500 ns give
  // 1000000500. The arithmetic is done in 64-bit integers, as a double could not hold present-day
  // values exactly.
  range.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  // For a 50-byte file, offset 10 and length 100 give start 10 and count 40. Offset 60 is pulled
  // back to 50 and gives count 0, not an error. Because start never exceeds the total, the
  // difference below cannot be negative, and a negative length counts as 0.
  range.start = std::clamp<std::int64_t>(offset, 0, range.total);
  range.count = std::min({std::max<std::int64_t>(length, 0), range.total - range.start, kMaxRangeBytes});
  range.contentType = contentType(resolved.value());
  // Shared ownership lets an OpenRange be copied; all copies refer to the same open file.
  range.file = std::make_shared<base::UniqueFd>(opened.releaseValue());
  return range;
}

FileService::Outcome<FileService::OpenRange> FileService::openWhole(std::string_view path, const Reach& reach) const {
  // Asks for an empty range only to get the checks, the open file and its size. The count is then
  // set to the total by hand, which bypasses kMaxRangeBytes: a file of 20971520 bytes is offered
  // whole, where openRange would stop at 8388608.
  auto opened = openRange(path, 0, 0, reach);
  if (opened.isError()) return opened.releaseError();
  OpenRange range = opened.releaseValue();
  if (range.total > maxReadBytes_) return Problem::of(ProblemKind::TooLarge);
  range.count = range.total;
  return range;
}

FileService::Outcome<FileService::RangeRead> FileService::readRange(std::string_view path,
                                                                    std::int64_t offset,
                                                                    std::int64_t length,
                                                                    const Reach& reach) const {
  auto opened = openRange(path, offset, length, reach);
  if (opened.isError()) return opened.releaseError();
  const OpenRange& range = opened.value();
  std::string data;
  // An empty range skips the read but still returns the total, type and change time, so a length
  // of 0 serves to ask for these alone.
  if (range.count > 0) {
    auto bytes = base::readAt(range.file->get(), static_cast<std::uint64_t>(range.start),
                              static_cast<std::uint64_t>(range.count));
    if (bytes.isError()) return Problem::other(bytes.error());
    data = bytes.releaseValue();
  }
  return RangeRead{std::move(data), range.total, range.contentType, range.modified};
}

FileService::Outcome<FileService::PlaceInFolder> FileService::resolveForMaking(std::string_view path) const {
  // Uses resolve() and not the reading variants, so attached files and sending grants never give
  // the right to write.
  auto resolved = resolve(path);
  if (resolved.isError()) return resolved.releaseError();
  const std::string& form = resolved.value();
  const size_t slash = form.find_last_of('/');
  // A drive or share form names no folder of this PC; "/" is never inside a root.
  if (!form.starts_with('/') || form.starts_with("//") || slash == std::string::npos || slash + 1 == form.size()) {
    return Problem::other(base::Error::fromErrno("open", EINVAL));
  }
  // The canonical form has no links left: one met now was put there since, and is refused,
  // so what is made lands in the folder that was judged, never where a link leads.
  auto folder = base::openFolder(slash == 0 ? std::string("/") : form.substr(0, slash), base::LinkRule::Refuse);
  if (folder.isError()) return Problem::other(folder.error());
  return PlaceInFolder{folder.releaseValue(), form.substr(slash + 1)};
}

FileService::Outcome<void> FileService::write(std::string_view path, std::string_view bytes) const {
  auto place = resolveForMaking(path);
  if (place.isError()) return place.releaseError();
  // Works from the opened folder and a bare name, so renaming or relinking a parent after the
  // check does not redirect the write.
  auto replaced = base::requireReplaced(
      base::replaceFileInFolderKeepingMode(place.value().folder.get(), place.value().name, bytes));
  if (replaced.isError()) return Problem::other(replaced.error());
  return {};
}

FileService::Outcome<void> FileService::makeDirectory(std::string_view path) const {
  auto place = resolveForMaking(path);
  if (place.isError()) return place.releaseError();
  // The mode is an upper bound that the process umask can narrow. An existing name is an error
  // (EEXIST), reported as Other with the system's text.
  if (::mkdirat(place.value().folder.get(), place.value().name.c_str(), 0755) != 0) {
    return Problem::other(base::Error::fromErrno("mkdir", errno));
  }
  return {};
}

std::string FileService::contentType(std::string_view path) {
  // As the platform's path functions read it: ".bashrc" has none.
  std::string extension = std::filesystem::path(lastPathComponent(path)).extension().string();
  if (!extension.empty()) extension = base::text::asciiLowercased(extension.substr(1));
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Type, 18> kTypes = {{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"heic", "image/heic"},
      {"pdf", "application/pdf"},
      {"json", "application/json"},
      {"md", "text/markdown; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"zip", "application/zip"},
  }};
  for (const Type& type : kTypes) {
    if (type.extension == extension) return std::string(type.type);
  }
  static constexpr std::array<std::string_view, 27> kPlain = {
      "",  "txt", "swift", "ts",   "tsx", "jsx", "py",  "rb",  "go",   "rs",
      "c", "h",   "cpp",   "java", "kt",  "sh",  "zsh", "yml", "yaml", "toml",
      "xml", "csv", "log", "ini",  "tex", "bib", "sql"};
  for (std::string_view plain : kPlain) {
    if (plain == extension) return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

// Compares prefixes because contentType() appends a charset to some types: "text/html;
// charset=utf-8" has to match as well. A type added to the table that browsers run as a page or
// script needs an entry here too.
bool FileService::isActiveContent(std::string_view contentType) {
  return contentType.starts_with("text/html") || contentType.starts_with("image/svg+xml") ||
         contentType.starts_with("text/javascript");
}

}  // namespace varnel::core
