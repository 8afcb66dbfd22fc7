#pragma once
// PartFileBook: the part files (".varnel-part-<id>") this node is writing now, kept in a
// small text file of its data folder (one absolute path a line). A path is
// written down before its part file is made and struck out once the file was moved into
// place or removed, so a node killed in the middle of a copy leaves a list of exactly the
// part files it had made. `resume` at the node's start removes those (and only those: a
// part file of another program or of another node's data folder is never listed here) and
// starts the book afresh.
//
//   auto book = PartFileBook::resume(dataFolder / "part-files-received.txt");   // at start, blocks
//   auto drop = FileDrop::prepare(folder, book);                      // the drop records
//
// A failure to write the book never stops a copy, nor does a path with a line break (which
// is not written down): such a part file is then only not found again after a crash.
//
// Threading contract: thread-safe; the lock is held while the book is written, so calls
// from several pull threads write it one after the other. Every call blocks on the file
// system.

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace varnel::core {

class PartFileBook {
 public:
  static constexpr const char* kPrefix = ".varnel-part-";

  // Removes every part file the book at `file` lists (a listed path that is no longer a
  // regular file named with `kPrefix` stays as it is), then empties the book. Returns the
  // book for this run; `removed` counts the files that went.
  static std::shared_ptr<PartFileBook> resume(const std::filesystem::path& file, int* removed = nullptr);

  // Writes `part` down (before it is made).
  void add(const std::filesystem::path& part);
  // Strikes `part` out (once it was moved or removed).
  void drop(const std::filesystem::path& part);

  explicit PartFileBook(std::filesystem::path file) : file_(std::move(file)) {}

 private:
  void save();

  const std::filesystem::path file_;
  std::mutex lock_;
  std::set<std::string> parts_;
};

}  // namespace varnel::core
