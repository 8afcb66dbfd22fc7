#pragma once
// PartFileBook: the part files (".varnel-part-<id>") this node is writing now, kept in a
// small text file of its data folder (one absolute path a line). A path is
// written down before its part file is made and struck out once the file was moved into
// place or removed, so a node killed in the middle of a copy leaves a list of exactly the
// part files it had made. `resume` at the node's start removes those (and only those: a
// part file of another program or of another node's data folder is never listed here) and
// starts the book afresh with the lines it could not settle: a listed path it cannot examine
// now (an unmounted drive, a folder it may not search) or a part file it could not remove
// stays listed for the next start. A book that is there but cannot be read is left as it is
// for the next start, and this run writes none.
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
#include <optional>
#include <set>
#include <string>

#include "base/result.h"

namespace varnel::core {

class PartFileBook {
 public:
  static constexpr const char* kPrefix = ".varnel-part-";

  // What `resume` did, and what it left for the next start.
  struct Resumed {
    int removed = 0;  // part files that went
    // Why the book could not be read (a missing book is no failure): it is left as it is.
    std::optional<base::Error> unreadBook;
    // Listed paths that could not be examined now, and part files that could not be
    // removed: both stay listed. The first error of each kind is kept for the log.
    int unexamined = 0;
    std::optional<base::Error> unexaminedError;
    int unremoved = 0;
    std::optional<base::Error> unremovedError;
  };

  // Removes every part file the book at `file` lists (a listed path that is no longer a
  // regular file named with `kPrefix` stays as it is and leaves the book), then writes the
  // book anew with the lines that could not be settled. Returns the book for this run.
  static std::shared_ptr<PartFileBook> resume(const std::filesystem::path& file, Resumed* report = nullptr);

  // Writes `part` down (before it is made).
  void add(const std::filesystem::path& part);
  // Strikes `part` out (once it was moved or removed).
  void drop(const std::filesystem::path& part);

  explicit PartFileBook(std::filesystem::path file) : file_(std::move(file)) {}

 private:
  void save();

  const std::filesystem::path file_;
  // The book on disk could not be read: it is kept for the next start, never written over.
  bool keptAsItIs_ = false;
  std::mutex lock_;
  std::set<std::string> parts_;
};

}  // namespace varnel::core
