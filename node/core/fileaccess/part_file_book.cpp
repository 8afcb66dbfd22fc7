#include "node/core/fileaccess/part_file_book.h"

#include <string_view>
#include <system_error>

#include "base/files/atomic_file.h"

namespace varnel::core {

namespace fs = std::filesystem;

std::shared_ptr<PartFileBook> PartFileBook::resume(const fs::path& file, int* removed) {
  int count = 0;
  if (auto text = base::readWholeFile(file); text.isOk()) {
    std::string_view rest = text.value();
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const fs::path part(line);
      if (line.empty() || !part.is_absolute() || !part.filename().string().starts_with(kPrefix)) continue;
      std::error_code error;
      // Its own attributes: a link put in its place is not followed, and a folder stays.
      if (fs::symlink_status(part, error).type() != fs::file_type::regular) continue;
      if (fs::remove(part, error)) ++count;
    }
  }
  if (removed) *removed = count;
  auto book = std::make_shared<PartFileBook>(file);
  {
    std::lock_guard held(book->lock_);
    book->save();
  }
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

void PartFileBook::save() {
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
