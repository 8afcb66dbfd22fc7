/*
 * Tests the memo store against real files in a temporary folder. A manual clock fixes the time in
 * the names of files set aside, and the log writes into a pipe that the tests read back. The first
 * tests cover the static read and write with their failures; the last two cover the folder count
 * and how it merges with counts remembered from writes.
 */
#include "node/kit/memo/memo_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/async/clock.h"
#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using test_support::expectPassesUnprivileged;
using test_support::isUnprivilegedRerun;
using test_support::TempFolder;

// Given in upper case, so the expected file names also show that fileFor turns the id into lower
// case.
const base::Uuid kSession = *base::Uuid::parse("0F3C2A1B-1111-4222-8333-944455556666");
const base::Uuid kOther = *base::Uuid::parse("0F3C2A1B-1111-4222-8333-944455557777");

// Each piece is added through the book's own `adding`, which also moves the version on: two pieces
// give version 2. Ids, texts and dates are fixed, so two calls with the same number give equal
// books that can be compared.
MemoBook bookWith(int pieces) {
  MemoBook book;
  for (int i = 0; i < pieces; ++i) {
    wire::WireMemoPiece piece{.id = "p" + std::to_string(i), .kind = wire::WireMemoPiece::Kind::Note,
                              .blocks = {"메모 " + std::to_string(i)},
                              .at = base::Date::fromMilliseconds(1700000000123.0)};
    book = book.adding(piece, std::nullopt).value();
  }
  return book;
}

// A log whose lines can be read back.
class MemoStoreTest : public ::testing::Test {
 protected:
  // pipeFor fills errors_ while log_ is being built, and the log gets the write end.
  MemoStoreTest() : log_(clock_, pipeFor(errors_)) {}
  ~MemoStoreTest() override {
    ::close(errors_[0]);
    ::close(errors_[1]);
  }
  // Non-blocking, so that reading an empty pipe returns at once instead of hanging the test.
  static int pipeFor(int (&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    return fds[1];
  }
  // Takes up to 4096 bytes out of the pipe, so a later call sees just what was logged since.
  // Nothing logged gives an empty string.
  std::string logged() {
    char buffer[4096];
    const ssize_t got = ::read(errors_[0], buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }

  TempFolder folder_;
  base::ManualClock clock_;
  // Must stay declared before log_: members are initialized in this order, and further down the
  // {-1, -1} would overwrite the descriptors pipeFor has just stored.
  int errors_[2] = {-1, -1};
  platform::NodeLog log_;
  MemoStore store_{folder_.path() / "memos"};
};

TEST_F(MemoStoreTest, WriteThenReadGivesTheSameBookAndAnEmptyBookDeletesTheFile) {
  const fs::path file = store_.fileFor(kSession);
  EXPECT_EQ(file.filename(), "0f3c2a1b-1111-4222-8333-944455556666.json");
  // Neither the file nor its folder exists yet, and that reads as an empty book, not as an error.
  EXPECT_EQ(MemoStore::read(file, platform::LogLines::writingTo(log_), clock_.wallNow()).value(), MemoBook{});

  const MemoBook book = bookWith(2);
  ASSERT_TRUE(MemoStore::write(book, file).isOk());  // makes the folder
  EXPECT_EQ(MemoStore::read(file, platform::LogLines::writingTo(log_), clock_.wallNow()).value(), book);
  // Sorted keys, dates as milliseconds since 1970.
  const std::string text = base::readWholeFile(file).value();
  // Position 0 means that the text starts with this, so "at" comes before the piece's other keys.
  EXPECT_EQ(text.find("{\"pieces\":[{\"at\":1700000000123,"), 0u) << text;
  EXPECT_NE(text.find("\"version\":2}"), std::string::npos) << text;

  // Having no pieces is what deletes the file, whatever the version says.
  ASSERT_TRUE(MemoStore::write(MemoBook{.version = 3}, file).isOk());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(MemoStore::write(MemoBook{.version = 4}, file).isOk()) << "deleting twice is fine";
}

TEST_F(MemoStoreTest, AFailedWriteIsReportedAndKeepsTheOldFile) {
  const fs::path file = store_.fileFor(kSession);
  ASSERT_TRUE(MemoStore::write(bookWith(1), file).isOk());
  // A folder where the temporary file would go cannot be written: as root no permission
  // stops us, so take the place of the folder itself with a file.
  const fs::path blocked = folder_.path() / "blocked" / "x.json";
  base::replaceFile(folder_.path() / "blocked", "not a folder").value();
  // The write fails while making the parent folder, since "blocked" is a regular file.
  EXPECT_TRUE(MemoStore::write(bookWith(1), blocked).isError());
  EXPECT_EQ(MemoStore::read(file, platform::LogLines::writingTo(log_), clock_.wallNow()).value(), bookWith(1));
}

TEST_F(MemoStoreTest, AnUndecodableFileIsMovedAsideWithAnErrorLine) {
  const fs::path file = store_.fileFor(kSession);
  fs::create_directories(file.parent_path());
  // This is 2024-05-01 10:20:30 UTC, the time expected in the names below. The clock stands still,
  // so both passes of the loop get the same stamp and the second copy has to take "-2".
  clock_.setWall(std::chrono::system_clock::time_point(std::chrono::seconds(1714558830)));
  for (const char* bytes : {"{not json", "{\"pieces\":[]}"}) {  // the version is required
    SCOPED_TRACE(bytes);
    base::replaceFile(file, bytes).value();
    EXPECT_EQ(MemoStore::read(file, platform::LogLines::writingTo(log_), clock_.wallNow()).value(), MemoBook{});
    EXPECT_FALSE(fs::exists(file));
  }
  const fs::path first = file.parent_path() / "0f3c2a1b-1111-4222-8333-944455556666.unreadable-2024-05-01T10-20-30Z.json";
  const fs::path second = file.parent_path() / "0f3c2a1b-1111-4222-8333-944455556666.unreadable-2024-05-01T10-20-30Z-2.json";
  // The first copy still holds its own bytes, so the second did not replace it.
  EXPECT_EQ(base::readWholeFile(first).value(), "{not json");
  EXPECT_EQ(base::readWholeFile(second).value(), "{\"pieces\":[]}");
  EXPECT_NE(logged().find("ERROR 메모 파일을 읽지 못해 옆에 남기고 새로 시작해요: " + first.filename().string()),
            std::string::npos);
  // The copies are no books: the folder count passes over them.
  EXPECT_TRUE(MemoStore::countFolder(file.parent_path()).empty());
}

TEST_F(MemoStoreTest, AFileThatCannotBeMovedAsideIsAnErrorSoNothingWritesOverIt) {
  // Root passes over permission bits, so the folder below would not stop it. As root the test
  // therefore runs itself again as an unprivileged user and leaves the checks to that run.
  if (::geteuid() == 0) {
    // Stops a rerun that is still root from starting yet another one.
    ASSERT_FALSE(isUnprivilegedRerun()) << "the unprivileged rerun still runs as root";
    const fs::path scratch = folder_.path() / "unprivileged";
    fs::create_directories(scratch);
    // The other user needs execute permission on the temporary folder to reach the scratch folder
    // inside it.
    fs::permissions(folder_.path(), fs::perms::others_exec, fs::perm_options::add);
    // The name has to match this test's suite and name, or the rerun would not pick it.
    expectPassesUnprivileged("MemoStoreTest.AFileThatCannotBeMovedAsideIsAnErrorSoNothingWritesOverIt",
                             scratch);
    return;
  }
  const fs::path memos = folder_.path() / "memos";
  fs::create_directories(memos);
  const fs::path file = store_.fileFor(kSession);
  // The content is a valid book, so it is the failed read, not the decoding, that leads to the
  // move.
  base::replaceFile(file, "{\"pieces\":[],\"version\":1}").value();
  fs::permissions(file, fs::perms::none);   // cannot be read
  // Renaming changes the folder's entries, so taking away write permission on the folder is what
  // makes the move fail.
  fs::permissions(memos, fs::perms::owner_read | fs::perms::owner_exec);  // nor moved
  auto read = MemoStore::read(file, platform::LogLines::writingTo(log_), clock_.wallNow());
  EXPECT_TRUE(read.isError());
  EXPECT_NE(logged().find("ERROR 메모 파일을 읽지 못했어요 (0f3c2a1b-1111-4222-8333-944455556666.json): "),
            std::string::npos);
  // The file itself stays unreadable: a rename needs write permission on the folder, not on the
  // file.
  fs::permissions(memos, fs::perms::owner_all);
  // Once it can be moved, an unreadable file is kept aside like an undecodable one.
  EXPECT_EQ(MemoStore::read(file, platform::LogLines::writingTo(log_), clock_.wallNow()).value(), MemoBook{});
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(MemoStoreTest, CountingTheFolderTakesBooksNamedBySessionIds) {
  const fs::path memos = store_.directory();
  ASSERT_TRUE(MemoStore::write(bookWith(3), store_.fileFor(kSession)).isOk());
  // Left out for its extension in capitals; the files after it fail on a name that is no id, on
  // having no pieces and on broken JSON.
  base::replaceFile(memos / "0f3c2a1b-1111-4222-8333-944455557777.JSON", "{\"pieces\":[1],\"version\":1}").value();
  base::replaceFile(memos / "notes.json", "{\"pieces\":[1],\"version\":1}").value();
  base::replaceFile(memos / "0f3c2a1b-1111-4222-8333-944455558888.json", "{\"pieces\":[],\"version\":9}").value();
  base::replaceFile(memos / "0f3c2a1b-1111-4222-8333-944455559999.json", "[broken").value();
  // Elements may be anything: only their number is read.
  base::replaceFile(memos / "0F3C2A1B-1111-4222-8333-944455550000.json", "{\"pieces\":[1,{},\"x\"]}").value();
  const auto counted = MemoStore::countFolder(memos);
  // The second id comes from the file named in upper case: it parses to the same id, and its three
  // mixed elements count as 3 although the version is missing.
  EXPECT_EQ(counted, (std::map<base::Uuid, std::int64_t>{
                         {kSession, 3}, {*base::Uuid::parse("0f3c2a1b-1111-4222-8333-944455550000"), 3}}));
  EXPECT_TRUE(MemoStore::countFolder(folder_.path() / "nowhere").empty());
}

TEST_F(MemoStoreTest, CountsFollowWritesAndAWriteBeforeTheFolderCountWins) {
  ASSERT_TRUE(MemoStore::write(bookWith(2), store_.fileFor(kOther)).isOk());
  // Before any count: the file decides.
  EXPECT_TRUE(store_.hasMemos(kOther));
  // Never written and without a file, so the look at the disk finds nothing.
  EXPECT_FALSE(store_.hasMemos(kSession));

  // A write made while the folder is being counted.
  store_.remember(bookWith(5), kSession);
  EXPECT_TRUE(store_.hasMemos(kSession));
  store_.remember(MemoBook{.version = 6}, kOther);  // emptied: touched, no count
  // The file written at the start is still on disk here, so this holds just because the touched
  // mark is checked before the file.
  EXPECT_FALSE(store_.hasMemos(kOther)) << "the emptied book's file may still be on its way out";

  store_.adopt({{kSession, 1}, {kOther, 2}});  // taken before those writes
  // The remembered 5 wins over the older 1, and the emptied session does not get its 2 back.
  EXPECT_EQ(store_.count(kSession), 5);
  EXPECT_EQ(store_.count(kOther), std::nullopt);
  EXPECT_TRUE(store_.isCounted());

  // Once the count is adopted, removing the entry is enough: a missing count now means no memos,
  // without a look at the disk.
  store_.remember(MemoBook{.version = 7}, kSession);
  EXPECT_FALSE(store_.hasMemos(kSession));
  EXPECT_EQ(store_.count(kSession), std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
