/*
 * Keeps memo books as JSON files and, in memory, the number of pieces per session. The static
 * functions work on the disk without touching the counts, so the caller joins the two:
 * countFolder's result goes to adopt, and a written book goes to remember. A count of zero is
 * never stored, so once isCounted_ is set a session missing from counts_ has no memos. Bytes that
 * can't be read as a book are renamed beside it, not overwritten.
 */
#include "node/kit/memo/memo_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/date.h"
#include "base/files/atomic_file.h"
#include "base/json/wire_json.h"
#include "node/wire/vocabulary/wire_coding.h"
#include "platform/instance/node_paths.h"

namespace varnel::kit {

namespace {

constexpr std::string_view kMemoExtension = ".json";

// "2024-05-01T10-20-30Z": an ISO 8601 time a file name can carry everywhere.
std::string memoStamp(base::Clock::WallTime now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  std::string stamp = base::Date::fromMilliseconds(static_cast<double>(ms.count())).iso8601();
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  return stamp;
}

// Renames `from` to `to`, or to `to` with "-2", "-3"... before its extension when that name
// is taken: an earlier unreadable copy is never replaced.
base::Result<std::filesystem::path> renameAside(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  // The target is built from `to` each time, so the third try ends in "Z-3.json" and not in
  // "Z-2-3.json". The stem loses just the last extension, which keeps the dot before "unreadable".
  for (int attempt = 1; attempt < 1000; ++attempt) {
    std::filesystem::path target = to;
    if (attempt > 1) {
      target.replace_filename(to.stem().string() + "-" + std::to_string(attempt) +
                              to.extension().string());
    }
    // RENAME_NOREPLACE makes the check for a taken name and the rename one step; a separate
    // exists() could miss a file created in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    // Another name helps just when this one is taken; other failures go straight to the caller,
    // with `from` still in place.
    if (errno != EEXIST) return base::Error::fromErrno("rename", errno);
  }
  return base::Error::fromErrno("rename", EEXIST);
}

}  // namespace

std::filesystem::path MemoStore::fileFor(const base::Uuid& session) const {
  return directory_ / (session.lowerText() + std::string(kMemoExtension));
}

bool MemoStore::hasMemos(const base::Uuid& session) const {
  if (counts_.contains(session)) return true;
  // A touched session without a count was emptied by a write. Its file may still be there, so the
  // disk must not be asked.
  if (isCounted_ || touched_.contains(session)) return false;
  std::error_code ignored;
  return std::filesystem::exists(fileFor(session), ignored);
}

// Before a folder count is adopted, nullopt can also mean that the session's file has not been
// counted yet.
std::optional<std::int64_t> MemoStore::count(const base::Uuid& session) const {
  auto it = counts_.find(session);
  if (it == counts_.end()) return std::nullopt;
  return it->second;
}

void MemoStore::remember(const MemoBook& book, const base::Uuid& session) {
  if (book.pieces.empty()) {
    counts_.erase(session);
  } else {
    counts_[session] = static_cast<std::int64_t>(book.pieces.size());
  }
  // An emptied session is marked too; otherwise adopt would bring back its old count.
  if (!isCounted_) touched_.insert(session);
}

void MemoStore::adopt(const std::map<base::Uuid, std::int64_t>& counted) {
  for (const auto& [session, pieces] : counted) {
    // With 5 remembered for A and B emptied, adopting {A: 1, B: 2} leaves A at 5 and B without a
    // count.
    if (!touched_.contains(session)) counts_[session] = pieces;
  }
  isCounted_ = true;
  touched_.clear();
}

std::map<base::Uuid, std::int64_t> MemoStore::countFolder(const std::filesystem::path& directory) {
  std::map<base::Uuid, std::int64_t> counted;
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) return counted;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    // When listing fails midway, the books counted so far are still returned.
    if (error) break;
    const std::string name = it->path().filename().string();
    if (name.size() <= kMemoExtension.size() || !name.ends_with(kMemoExtension)) continue;
    std::optional<base::Uuid> session =
        base::Uuid::parse(std::string_view(name).substr(0, name.size() - kMemoExtension.size()));
    // Copies set aside by read end in ".json" too, but "<id>.unreadable-<time>" is no session id,
    // so they drop out here.
    if (!session) continue;
    auto bytes = base::readWholeFile(it->path());
    if (bytes.isError()) continue;
    // Only the number of pieces matters here; what each piece holds is not checked.
    auto parsed = base::WireJSON::parse(bytes.value());
    if (parsed.isError()) continue;
    const base::WireJSON* pieces = parsed.value()["pieces"];
    // Empty books are left out, which keeps zeros out of counts_ after adopt.
    if (pieces == nullptr || !pieces->isArray() || pieces->arrayValue()->empty()) continue;
    counted[*session] = static_cast<std::int64_t>(pieces->arrayValue()->size());
  }
  return counted;
}

base::Result<MemoBook> MemoStore::read(const std::filesystem::path& file, const platform::LogLines& log,
                                       base::Clock::WallTime now) {
  auto bytes = platform::readStateFile(file);
  // An ok result without bytes means there is no file; a failed read skips both checks and goes on
  // to the rename below.
  if (bytes.isOk() && !bytes.value()) return MemoBook{};  // no memos yet
  if (bytes.isOk()) {
    auto decoded = wire::decodeWire<wire::WireMemo>(*bytes.value());
    if (decoded.isOk()) {
      return MemoBook{decoded.value().version, std::move(decoded.value().pieces)};
    }
  }
  // Unreadable or undecodable: keep the bytes for a person to look at, start anew.
  std::string stem = file.filename().string();
  // Without this the copy would be named "<id>.json.unreadable-...".
  if (stem.ends_with(kMemoExtension)) stem.resize(stem.size() - kMemoExtension.size());
  auto moved = renameAside(file, file.parent_path() /
                                     (stem + ".unreadable-" + memoStamp(now) +
                                      std::string(kMemoExtension)));
  if (moved.isError()) {
    log.error("메모 파일을 읽지 못했어요 (" + file.filename().string() + "): " + moved.error().text());
    return moved.releaseError();
  }
  log.error("메모 파일을 읽지 못해 옆에 남기고 새로 시작해요: " + moved.value().filename().string());
  return MemoBook{};
}

base::Result<void> MemoStore::write(const MemoBook& book, const std::filesystem::path& file) {
  if (book.pieces.empty()) {
    // A file that is already gone is the wanted end state, so ENOENT counts as success. The
    // version of an empty book is not kept: the next read starts from MemoBook{}.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return base::Error::fromErrno("unlink", errno);
    return {};
  }
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return base::Error::fromErrno("mkdir", error.value());
  // Encoding comes before the file is touched, so a book that can't be encoded leaves the old file
  // as it was.
  auto text = wire::encodeWire(book.wire());
  if (text.isError()) return base::Error::fromMessage("메모를 JSON으로 쓰지 못했어요");
  // Past the rename the file holds the book: the book is saved, even if not yet flushed.
  return base::requireReplaced(base::replaceFile(file, text.value()));
}

}  // namespace varnel::kit
