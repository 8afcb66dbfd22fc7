#include "node/core/fileaccess/file_drop.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using test_support::TempFolder;

TEST(FileDrop, NumberedNamesKeepShortExtensions) {
  const std::tuple<std::string, int, bool, std::string> cases[] = {
      {"report.pdf", 1, false, "report.pdf"},         {"report.pdf", 3, false, "report (3).pdf"},
      {"archive.tar.gz", 2, false, "archive.tar (2).gz"}, {".env", 2, false, ".env (2)"},
      {"notes.old-1", 2, false, "notes.old-1 (2)"},   {"photos", 2, true, "photos (2)"},
      {"v1.2", 2, true, "v1.2 (2)"},
  };
  for (const auto& [name, n, folder, numbered] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FileDrop::numbered(name, n, folder), numbered);
  }
  EXPECT_EQ(FileDrop::safeName("C:\\Users\\me\\a.txt"), "a.txt");
  EXPECT_EQ(FileDrop::safeName("/"), "file");
  EXPECT_EQ(FileDrop::safeName(".."), "file");
}

TEST(FileDrop, FilesGetFreeNamesAndPiecesAreMovedIntoPlace) {
  TempFolder temp("varnel-drop");
  auto drop = FileDrop::prepare(temp.path() / "in").value();
  base::replaceFile(temp.path() / "in/report.pdf", "1").value();
  base::replaceFile(temp.path() / "in/report (2).pdf", "2").value();
  EXPECT_EQ(drop->storeWhole("report.pdf", "3", std::nullopt).value().name, "report (3).pdf");

  auto begun = drop->begin("big.bin", 6, std::nullopt).value();
  EXPECT_FALSE(begun.done.has_value());
  EXPECT_TRUE(fs::exists(temp.path() / "in" / (".varnel-part-" + begun.id)));
  EXPECT_FALSE(drop->append(begun.id, 0, "abc").value().has_value());
  auto ahead = drop->append(begun.id, 5, "x");
  ASSERT_TRUE(ahead.isError());
  EXPECT_EQ(ahead.error().store.kind, AttachmentStore::Failure::Kind::OffsetMismatch);
  EXPECT_EQ(drop->append(begun.id, 3, "defg").error().store.kind, AttachmentStore::Failure::Kind::BeyondSize);
  EXPECT_EQ(drop->append(begun.id, 1, "BCDEF").value()->name, "big.bin");  // a repeated piece is accepted
  EXPECT_EQ(base::readWholeFile(temp.path() / "in/big.bin").value(), "aBCDEF");
  EXPECT_EQ(drop->append(begun.id, 6, "").error().description, "the copy was stopped");
  EXPECT_EQ(drop->begin("empty", 0, std::nullopt).value().done->name, "empty");

  auto removed = drop->begin("gone.bin", 10, std::nullopt).value();
  drop->remove(removed.id);
  EXPECT_FALSE(fs::exists(temp.path() / "in" / (".varnel-part-" + removed.id)));
}

TEST(FileDrop, FoldersAreReservedFilledAndRemoved) {
  TempFolder temp("varnel-drop");
  auto drop = FileDrop::prepare(temp.path()).value();
  EXPECT_EQ(drop->reserveFolder("photos").value(), "photos");
  EXPECT_EQ(drop->reserveFolder("photos").value(), "photos (2)");
  auto inner = drop->storeWhole("2024/a.jpg", "jpg", std::string("photos"));
  ASSERT_TRUE(inner.isOk());
  EXPECT_EQ(inner.value().path, (temp.path() / "photos/2024/a.jpg").string());
  EXPECT_TRUE(inner.value().isImage);
  EXPECT_EQ(drop->storeWhole("../x", "", std::string("photos")).error().description,
            "the path ../x cannot be used inside the folder");
  drop->removeFolder("../photos");  // not its own safe name: nothing happens
  EXPECT_TRUE(fs::exists(temp.path() / "photos/2024/a.jpg"));
  drop->removeFolder("photos");
  EXPECT_FALSE(fs::exists(temp.path() / "photos"));

  base::replaceFile(temp.path() / "plain", "x").value();
  EXPECT_EQ(FileDrop::prepare(temp.path() / "plain").error().description,
            (temp.path() / "plain").string() + " is a file, not a folder");
}

// Folders of a pull that a person removed since ("git clean -fdx") are made again: the next
// file into them lands, whole or in pieces, instead of failing until the node restarts.
TEST(FileDrop, FoldersRemovedByHandAreMadeAgain) {
  struct Case {
    const char* name;
    const char* removed;
  };
  const Case cases[] = {{"a folder inside the pulled one", "photos/2024"}, {"the pulled folder", "photos"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp("varnel-drop");
    auto drop = FileDrop::prepare(temp.path()).value();
    const std::string in = drop->reserveFolder("photos").value();
    ASSERT_TRUE(drop->storeWhole("2024/a.jpg", "a", in).isOk());
    fs::remove_all(temp.path() / c.removed);
    auto whole = drop->storeWhole("2024/b.jpg", "b", in);
    ASSERT_TRUE(whole.isOk()) << whole.error().description;
    EXPECT_EQ(base::readWholeFile(temp.path() / "photos/2024/b.jpg").value(), "b");
    fs::remove_all(temp.path() / c.removed);
    auto begun = drop->begin("2024/c.jpg", 2, in);
    ASSERT_TRUE(begun.isOk()) << begun.error().description;
    auto last = drop->append(begun.value().id, 0, "cc");
    ASSERT_TRUE(last.isOk()) << last.error().description;
    ASSERT_TRUE(last.value().has_value());
    EXPECT_EQ(base::readWholeFile(last.value()->path).value(), "cc");
  }
}

// A writer killed with SIGKILL in the middle of a large file: the next start's book removes
// that part file and nothing else (another program's part file, a part file of another
// node's book, a link put in a listed file's place, and what finished in between all stay).
TEST(FileDrop, TheNextStartRemovesThePartFilesAKilledRunLeft) {
  TempFolder temp("varnel-drop");
  const fs::path book = temp.path() / "data" / "part-files.txt";
  const fs::path other = temp.path() / "other-data" / "part-files.txt";
  fs::create_directories(book.parent_path());
  fs::create_directories(other.parent_path());
  const fs::path in = temp.path() / "in";
  fs::create_directories(in);
  base::replaceFile(in / ".varnel-part-not-ours", "someone else's").value();
  base::replaceFile(in / "kept.txt", "a file of the user").value();

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(ready[0]);
    auto parts = PartFileBook::resume(book);
    auto drop = FileDrop::prepare(in, parts).value();
    // One file completes, the next is killed half way.
    auto whole = drop->begin("done.bin", 3, std::nullopt).value();
    if (!drop->append(whole.id, 0, "abc").isOk()) _exit(2);
    auto begun = drop->begin("big.bin", 100 << 20, std::nullopt).value();
    if (!drop->append(begun.id, 0, std::string(1 << 20, 'x')).isOk()) _exit(3);
    const std::string id = begun.id + "\n";
    if (write(ready[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) _exit(4);
    pause();
    _exit(0);
  }
  close(ready[1]);
  pollfd wait{ready[0], POLLIN, 0};
  std::string id(37, '\0');
  const bool told = poll(&wait, 1, 30000) == 1 && read(ready[0], id.data(), id.size()) == 37;
  close(ready[0]);
  kill(writer, SIGKILL);
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(told) << "the writer never got half way";
  ASSERT_TRUE(WIFSIGNALED(status));
  id.pop_back();
  const fs::path left = in / (".varnel-part-" + id);
  ASSERT_TRUE(fs::exists(left));
  ASSERT_TRUE(fs::exists(in / "done.bin"));

  // Another node's book names a part file of its own; a link stands where a listed file was.
  base::replaceFile(in / ".varnel-part-of-another-node", "theirs").value();
  base::replaceFile(other, (in / ".varnel-part-of-another-node").string() + "\n").value();
  base::replaceFile(temp.path() / "target", "behind a link").value();
  fs::create_symlink(temp.path() / "target", in / ".varnel-part-linked");
  const std::string listed = base::readWholeFile(book).value();
  base::replaceFile(book, listed + (in / ".varnel-part-linked").string() + "\n" + (in / "kept.txt").string() + "\n")
      .value();

  PartFileBook::Resumed resumed;
  auto again = PartFileBook::resume(book, &resumed);
  EXPECT_EQ(resumed.removed, 1);
  EXPECT_FALSE(fs::exists(left));
  for (const char* stays : {".varnel-part-not-ours", ".varnel-part-of-another-node", "kept.txt", "done.bin"})
    EXPECT_TRUE(fs::exists(in / stays)) << stays;
  EXPECT_TRUE(fs::is_symlink(in / ".varnel-part-linked"));
  EXPECT_TRUE(fs::exists(temp.path() / "target"));
  // The book starts afresh: a later start has nothing to remove.
  EXPECT_FALSE(fs::exists(book));
  PartFileBook::Resumed none{.removed = -1};
  PartFileBook::resume(book, &none);
  EXPECT_EQ(none.removed, 0);
}

// What the start cannot settle now stays listed for the next one: a listed path below a folder
// it may not search, a part file in a folder it may not change, a book it may not read. Only
// a removed part file or one known gone leaves the book.
TEST(FileDrop, TheBookKeepsWhatTheStartCouldNotSettle) {
  if (::geteuid() == 0) {
    ASSERT_FALSE(test_support::isUnprivilegedRerun());
    TempFolder scratch("varnel-book-rerun");
    test_support::expectPassesUnprivileged("FileDrop.TheBookKeepsWhatTheStartCouldNotSettle", scratch.path());
    return;
  }
  TempFolder temp("varnel-book");
  const fs::path closed = temp.path() / "closed";
  const fs::path locked = temp.path() / "locked";
  const fs::path open = temp.path() / "open";
  for (const fs::path& folder : {closed, locked, open}) fs::create_directories(folder);
  const fs::path unseen = closed / ".varnel-part-unseen";
  const fs::path stuck = locked / ".varnel-part-stuck";
  const fs::path left = open / ".varnel-part-left";
  for (const fs::path& part : {unseen, stuck, left}) base::replaceFile(part, "part").value();
  const fs::path book = temp.path() / "part-files.txt";
  base::replaceFile(book, left.string() + "\n" + (open / ".varnel-part-gone").string() + "\n" + stuck.string() +
                              "\n" + unseen.string() + "\n")
      .value();
  fs::permissions(closed, fs::perms::none);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);

  PartFileBook::Resumed resumed;
  auto parts = PartFileBook::resume(book, &resumed);
  fs::permissions(closed, fs::perms::owner_all);
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_TRUE(fs::exists(unseen));
  EXPECT_EQ(base::readWholeFile(book).value(), unseen.string() + "\n" + stuck.string() + "\n");
  EXPECT_EQ(resumed.removed, 1);
  EXPECT_EQ(resumed.unexamined, 1);
  EXPECT_EQ(resumed.unremoved, 1);
  EXPECT_FALSE(resumed.unreadBook);
  // This run's own lines go with the kept ones; the next start settles them all.
  parts->add(open / ".varnel-part-new");
  EXPECT_EQ(base::readWholeFile(book).value(),
            unseen.string() + "\n" + stuck.string() + "\n" + (open / ".varnel-part-new").string() + "\n");
  PartFileBook::Resumed next;
  PartFileBook::resume(book, &next);
  EXPECT_EQ(next.removed, 2);
  EXPECT_FALSE(fs::exists(book));

  // A book it may not read is left as it is, even as this run's part files come and go.
  base::replaceFile(book, left.string() + "\n").value();
  base::replaceFile(left, "part").value();
  fs::permissions(book, fs::perms::none);
  PartFileBook::Resumed unread;
  auto kept = PartFileBook::resume(book, &unread);
  kept->add(open / ".varnel-part-other");
  kept->drop(open / ".varnel-part-other");
  fs::permissions(book, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(unread.unreadBook);
  EXPECT_EQ(base::readWholeFile(book).value(), left.string() + "\n");
  EXPECT_TRUE(fs::exists(left));
}

TEST(FileDrop, TheBookListsOnlyThePartFilesInProgress) {
  TempFolder temp("varnel-drop");
  const fs::path book = temp.path() / "part-files.txt";
  auto drop = FileDrop::prepare(temp.path() / "in", PartFileBook::resume(book)).value();
  auto first = drop->begin("a.bin", 10, std::nullopt).value();
  auto second = drop->begin("b.bin", 10, std::nullopt).value();
  const fs::path firstPart = temp.path() / "in" / (".varnel-part-" + first.id);
  const fs::path secondPart = temp.path() / "in" / (".varnel-part-" + second.id);
  EXPECT_EQ(base::readWholeFile(book).value(), std::min(firstPart, secondPart).string() + "\n" +
                                                   std::max(firstPart, secondPart).string() + "\n");
  ASSERT_TRUE(drop->append(first.id, 0, std::string(10, 'a')).value().has_value());
  EXPECT_EQ(base::readWholeFile(book).value(), secondPart.string() + "\n");
  drop->remove(second.id);
  EXPECT_FALSE(fs::exists(book));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
