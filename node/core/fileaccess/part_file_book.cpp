/*
 * Keeps a list of part files on disk, one path per line, so that those left over can be deleted
 * later. resume reads the list, deletes what it names and saves what it could not settle; add and
 * drop rewrite the whole list when the set changes, under the same lock.
 */
#include "node/core/fileaccess/part_file_book.h"

#include <cerrno>
#include <string_view>
#include <system_error>

#include "base/files/atomic_file.h"

namespace varnel::core {

namespace fs = std::filesystem;

std::shared_ptr<PartFileBook> PartFileBook::resume(const fs::path& file, Resumed* report) {
  Resumed done;
  auto book = std::make_shared<PartFileBook>(file);
  std::lock_guard held(book->lock_);
  auto text = base::readWholeFile(file);
  if (text.isError() && text.error().code() != ENOENT) {
    done.unreadBook = text.error();
    // A list that could not be read may still name files, so save leaves it alone from here on,
    // and later changes stay in memory.
    book->keptAsItIs_ = true;
  }
  std::string_view rest = text.isOk() ? std::string_view(text.value()) : std::string_view();
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const fs::path part(line);
    // A damaged line must not delete a foreign file: only absolute paths whose name has the prefix
    // go on.
    if (line.empty() || !part.is_absolute() || !part.filename().string().starts_with(kPrefix)) continue;
    std::error_code error;
    // Its own attributes: a link put in its place is not followed, and a folder stays.
    const fs::file_type type = fs::symlink_status(part, error).type();
    if (error && error.value() != ENOENT && error.value() != ENOTDIR) {
      ++done.unexamined;
      if (!done.unexaminedError) done.unexaminedError = base::Error::fromErrno("lstat", error.value());
      // Stays in the book so that the next resume tries it again.
      book->parts_.insert(std::string(line));
      continue;
    }
    if (type != fs::file_type::regular) continue;
    if (fs::remove(part, error)) {
      ++done.removed;
    } else if (error && error.value() != ENOENT) {
      ++done.unremoved;
      if (!done.unremovedError) done.unremovedError = base::Error::fromErrno("unlink", error.value());
      book->parts_.insert(std::string(line));
    }
  }
  book->save();
  if (report) *report = std::move(done);
  return book;
}

void PartFileBook::add(const fs::path& part) {
  // A line break would split the path on reading; such a part file is only not found again.
  if (part.string().find('\n') != std::string::npos) return;
  std::lock_guard held(lock_);
  if (parts_.insert(part.string()).second) save();
}

void PartFileBook::drop(const fs::path& part) {
  std::lock_guard held(lock_);
  if (parts_.erase(part.string()) > 0) save();
}

// Callers hold lock_. An empty set removes the file, which the next resume meets as ENOENT and
// takes for an empty list.
void PartFileBook::save() {
  if (keptAsItIs_) return;
  std::string text;
  for (const std::string& part : parts_) text += part + "\n";
  std::error_code error;
  if (text.empty()) {
    fs::remove(file_, error);
    return;
  }
  (void)base::replaceFile(file_, text);
}

}  // namespace varnel::core
