/*
 * Checks AttachedFileBook from outside: what add keeps and drops, what encode and decode
 * round-trip, how load treats missing, broken and locked files, and which mentions entriesOf
 * accepts. Most tests build a book from entryOf values under one fixed session and one fixed time,
 * so limits, order and file names come out the same on each run. The tests that need real paths
 * make them in a TempFolder of their own, and one of them runs itself again without root rights.
 */
#include "node/core/fileaccess/attached_file_book.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using Entry = AttachedFileBook::Entry;
using test_support::TempFolder;

// The first group holds letters, so the same UUID in upper case is a different string; the decode
// test relies on that.
const base::Uuid kSession = *base::Uuid::parse("0f3c2a1b-1111-4222-8333-944455556666");
// This is 2027-01-15T08:00:00Z, the time spelled out in the encoded text and in the names of moved
// files below.
const base::Date kAt = base::Date::fromSecondsSince1970(1'800'000'000);

// Leaves isDirectory unset, which filePaths counts as a file. `at` moves the entry's time away
// from kAt, to make entries older or newer than each other.
Entry entryOf(std::string mention, std::string path, double at = 0) {
  return {std::move(mention), std::move(path), std::nullopt, kAt.adding(at)};
}

// The second add replaces @a.txt instead of doubling it and moves it behind @b.txt, so position in
// the list follows the latest add. A session never added to gives an empty map, not an error.
TEST(AttachedFileBook, ASameMentionKeepsTheNewerEntryAtTheEnd) {
  AttachedFileBook book;
  book.add({entryOf("@a.txt", "/w/a.txt"), entryOf("@b.txt", "/w/b.txt")}, kSession);
  book.add({entryOf("@a.txt", "/w/a2.txt", 5)}, kSession);
  const auto& list = book.sessions.at(kSession.lowerText());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].mention, "@b.txt");
  EXPECT_EQ(list[1].path, "/w/a2.txt");
  EXPECT_EQ(book.placed(kSession).at("@a.txt").path, "/w/a2.txt");
  EXPECT_TRUE(book.placed(base::Uuid::random()).empty());
}

TEST(AttachedFileBook, LimitsKeepTheNewest) {
  AttachedFileBook book;
  // Adds @f0 to @f200, one more than kMaxEntries, so only @f0 falls out. The times are all equal,
  // so here the order of adding alone decides which entry is oldest.
  for (int i = 0; i < 201; ++i) book.add({entryOf("@f" + std::to_string(i), "/f")}, kSession);
  EXPECT_EQ(book.sessions.at(kSession.lowerText()).size(), 200u);
  EXPECT_EQ(book.sessions.at(kSession.lowerText()).front().mention, "@f1");

  AttachedFileBook many;
  std::vector<base::Uuid> ids;
  // Session 0 is dated 100 before kAt and the others 1 to 500 after it. The keys are random, so
  // the map's own order says nothing about age, and the session dropped must be found by its
  // entries' times.
  for (int i = 0; i < 501; ++i) {
    ids.push_back(base::Uuid::random());
    // The first session is the oldest.
    many.add({entryOf("@x", "/x", i == 0 ? -100 : i)}, ids.back());
  }
  EXPECT_EQ(many.sessions.size(), 500u);
  EXPECT_FALSE(many.sessions.contains(ids[0].lowerText()));
  EXPECT_TRUE(many.sessions.contains(ids[500].lowerText()));
}

// The files are added as b, then a, to show that the result is sorted rather than in order of
// adding.
TEST(AttachedFileBook, FilePathsLeaveFoldersOut) {
  AttachedFileBook book;
  Entry folder = entryOf("@docs/", "/w/docs");
  folder.isDirectory = true;
  book.add({entryOf("@b", "/w/b"), folder, entryOf("@a", "/w/a")}, kSession);
  EXPECT_EQ(book.filePaths(), (std::vector<std::string>{"/w/a", "/w/b"}));
}

TEST(AttachedFileBook, TheFileReadsBackAndKeysAreLowerCaseUuids) {
  AttachedFileBook book;
  Entry folder = entryOf("@docs/", "/w/docs");
  folder.isDirectory = true;
  book.add({entryOf("@a.txt", "/w/a.txt"), folder}, kSession);
  const std::string text = book.encode();
  EXPECT_NE(text.find("\"at\": \"2027-01-15T08:00:00Z\""), std::string::npos) << text;
  EXPECT_EQ(AttachedFileBook::decode(text), book);

  // Three sessions, of which one survives: the upper-case key is read as its lower-case form, the
  // key that is no UUID is dropped, and so is the session whose only entry has an empty mention.
  const std::string upper =
      R"({"sessions":{"0F3C2A1B-1111-4222-8333-944455556666":[{"at":"2027-01-15T08:00:00Z","mention":"@a","path":"/a"}],)"
      R"("not-a-uuid":[{"at":"2027-01-15T08:00:00Z","mention":"@b","path":"/b"}],)"
      R"("1f3c2a1b-1111-4222-8333-944455556666":[{"at":"2027-01-15T08:00:00Z","mention":"","path":"/c"}]}})";
  auto read = AttachedFileBook::decode(upper);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->sessions.size(), 1u);
  EXPECT_EQ(read->sessions.begin()->first, kSession.lowerText());
  EXPECT_EQ(AttachedFileBook::decode("{}"), AttachedFileBook{});
  // An entry lacking its mention and date fails the whole text, unlike the bad key and the empty
  // mention above, which are only left out.
  EXPECT_FALSE(AttachedFileBook::decode(R"({"sessions":{"x":[{"path":"/a"}]}})").has_value());
  EXPECT_FALSE(AttachedFileBook::decode("[1]").has_value());
}

TEST(AttachedFileBook, AnUnreadableFileIsMovedAsideNotOverwritten) {
  TempFolder folder("varnel-book");
  const fs::path file = folder.path() / "attached-files.json";
  EXPECT_EQ(AttachedFileBook::load(file, kAt).value().book, AttachedFileBook{});  // missing
  base::replaceFile(file, "{broken").value();
  auto loaded = AttachedFileBook::load(file, kAt).value();
  EXPECT_EQ(loaded.book, AttachedFileBook{});
  ASSERT_TRUE(loaded.movedAside.has_value());
  EXPECT_EQ(loaded.movedAside->filename(), "attached-files.unreadable-2027-01-15T08-00-00Z.json");
  EXPECT_EQ(base::readWholeFile(*loaded.movedAside).value(), "{broken");
  EXPECT_FALSE(fs::exists(file));
  // A second broken file at the same time must not replace the first one moved aside, so its name
  // gets "-2".
  base::replaceFile(file, "{again").value();
  EXPECT_EQ(AttachedFileBook::load(file, kAt).value().movedAside->filename(),
            "attached-files.unreadable-2027-01-15T08-00-00Z-2.json");
}

TEST(AttachedFileBook, AFileThatCanNeitherBeReadNorMovedIsAnError) {
  TempFolder folder("varnel-book");
  // Root passes permission checks, so the modes set below would stop nothing. The test then runs
  // itself in an unprivileged process, and the assertion keeps that process from starting yet
  // another.
  if (::geteuid() == 0) {
    ASSERT_FALSE(test_support::isUnprivilegedRerun());
    const fs::path scratch = folder.path() / "unprivileged";
    fs::create_directories(scratch);
    fs::permissions(folder.path(), fs::perms::others_exec, fs::perm_options::add);
    test_support::expectPassesUnprivileged("AttachedFileBook.AFileThatCanNeitherBeReadNorMovedIsAnError",
                                           scratch);
    return;
  }
  const fs::path data = folder.path() / "data";
  fs::create_directories(data);
  // The content is a valid book, so the error can come only from the failed read, not from
  // decoding.
  base::replaceFile(data / "attached-files.json", "{}").value();
  fs::permissions(data / "attached-files.json", fs::perms::none);
  // Renaming a file needs write permission on its folder; without it the unreadable file cannot be
  // moved aside either.
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(AttachedFileBook::load(data / "attached-files.json", kAt).isError());
  // Gives write permission back, without which the file inside could not be deleted.
  fs::permissions(data, fs::perms::owner_all);
}

TEST(AttachedFileBook, MentionsAreRememberedOnlyWhenInTheTextAndMatchingThePath) {
  TempFolder folder("varnel-book");
  const fs::path real = folder.path() / "real";
  fs::create_directories(real / "docs");
  base::replaceFile(real / "a.txt", "a").value();
  fs::create_directory_symlink(real, folder.path() / "linked");
  // The same folder under two names; the files are given by the real one, so a match against
  // either root is enough.
  const std::vector<std::string> roots = {(folder.path() / "linked").string(), real.string()};
  const std::vector<wire::WireAttachedFile> files = {
      {(real / "a.txt").string(), "@a.txt", std::nullopt},
      {(real / "docs").string(), "@docs/", false},  // the client's flag is not used
      {(real / "missing.txt").string(), "@missing.txt", std::nullopt},
      {(real / "a.txt").string(), "@other.txt", std::nullopt},
      {(real / "a.txt").string(), "@absent.txt", std::nullopt},
      {"", "@", std::nullopt},
      // The system would read the path up to the NUL: a.txt, under another name.
      {(real / "a.txt").string() + std::string(1, '\0') + ".png", "@a.txt" + std::string(1, '\0') + ".png", std::nullopt},
  };
  // The NUL is appended as a std::string because a literal would end at it. The lone "@" of the
  // empty path also occurs in this text, so that file is not left out for want of its mention.
  const std::string text = "see @a.txt @docs/ @missing.txt @other.txt @a.txt" + std::string(1, '\0') + ".png";
  auto found = AttachedFileBook::entriesOf(files, text, roots, kAt);
  ASSERT_EQ(found.entries.size(), 2u);
  EXPECT_EQ(found.entries[0].mention, "@a.txt");
  EXPECT_EQ(found.entries[1].isDirectory, true);
  // Only a mention that is in the text and disagrees with its path is listed. The missing file,
  // the absent mention, the empty path and the path with a NUL appear in neither list.
  EXPECT_EQ(found.mismatched, (std::vector<std::string>{"@other.txt"}));
}

TEST(AttachedFileBook, PlacedAttachmentsShowWhatIsThereNow) {
  TempFolder folder("varnel-book");
  base::replaceFile(folder.path() / "shot.png", "1234").value();
  auto file = AttachedFileBook::placedAttachment({(folder.path() / "shot.png").string(), "@shot.png", {}}, "@m");
  EXPECT_EQ(file.name, "shot.png");
  EXPECT_EQ(file.size, 4);
  EXPECT_TRUE(file.isImage);
  EXPECT_FALSE(file.missing.has_value());
  auto gone = AttachedFileBook::placedAttachment({(folder.path() / "gone.png").string(), "@g", {}}, "@g");
  EXPECT_EQ(gone.missing, true);
  EXPECT_FALSE(gone.size.has_value());
  // Whether it is an image is still answered when the file is gone, so it cannot depend on the
  // content.
  EXPECT_TRUE(gone.isImage);
  // A path with backslashes still yields its last part as the name, and the remembered flag stands
  // because nothing is there to look at.
  auto goneFolder = AttachedFileBook::placedAttachment({"C:\\x\\docs", "@d/", true}, "@d/");
  EXPECT_EQ(goneFolder.name, "docs");
  EXPECT_EQ(goneFolder.isDirectory, true);
  auto there = AttachedFileBook::placedAttachment({folder.path().string(), "@f/", std::nullopt}, "@f/");
  EXPECT_EQ(there.isDirectory, true);
  EXPECT_FALSE(there.size.has_value());
}

TEST(AttachedFileBook, StrippedPromptsDropMentions) {
  AttachedFileBook book;
  // Nothing is remembered yet: a mention under .varnel/attachments is dropped without an entry,
  // together with the blank line before it. @src/a.ts below is added to the book first.
  EXPECT_EQ(book.strippedPrompt("fix it\n\n@.varnel/attachments/a.png", kSession), "fix it");
  book.add({entryOf("@src/a.ts", "/w/src/a.ts")}, kSession);
  EXPECT_EQ(book.strippedPrompt("look at @src/a.ts please", kSession).find("@src/a.ts"), std::string::npos);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
