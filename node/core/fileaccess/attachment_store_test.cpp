/*
 * Runs the attachment store against real files in a temporary folder and checks both what its
 * operations answer and what is left on disk. Nearly every test starts with `begin`, sends pieces
 * with `append` at the offset reached so far, and then looks at the placed file, the partial file
 * under ".partial" and the JSON record. A restart of the node is played by building a second store
 * on the same records folder. The full-disk test and the unwritable-folder test may run themselves
 * again in a child process, because they need a private mount or a user without root rights.
 */
#include "node/core/fileaccess/attachment_store.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using Kind = AttachmentStore::Failure::Kind;
using test_support::TempFolder;

// Upper-case text on purpose: a record writes the session in upper case, and the record test looks
// for exactly this spelling.
const base::Uuid kSession = *base::Uuid::parse("0F3C2A1B-1111-4222-8333-944455556666");
// A fixed start time for tests in which age plays no part. The sweep tests take the real clock
// instead, because they compare with write times that come from the file system.
const base::Date kNow = base::Date::fromSecondsSince1970(1'800'000'000);

std::string readFile(const fs::path& path) { return base::readWholeFile(path).value(); }

// Moves a file's last write time into the past, in whole seconds (1.5 * 86400 gives 129600). Call
// it after the last write to that path, since a later write sets the time to the present again.
void setAge(const fs::path& path, double seconds) {
  const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(static_cast<long>(seconds));
  fs::last_write_time(path, when);
}

// The members are initialised in the order they are declared, so `temp_` must stay first and
// `store_` last: `makeStore` reads `records_`, which is built from `temp_`. Destruction runs the
// other way, so the store is gone before its folder is. The constructor's body runs after all of
// them, so the store already exists when the session folder is made.
class AttachmentStoreTest : public ::testing::Test {
 protected:
  AttachmentStoreTest() {
    fs::create_directories(session_);
  }
  // Each call gives a store with empty memory on the same records folder. Assigning it to `store_`
  // therefore leaves just what is on disk, as after a restart.
  std::unique_ptr<AttachmentStore> makeStore() { return std::make_unique<AttachmentStore>(records_); }
  // The fields not named here keep their defaults: no container, no target, and a record that is
  // saved. Tests that need something else change the returned value before `begin`.
  AttachmentStore::Begin request(std::string name, std::int64_t size) {
    return {.folder = session_, .session = kSession, .name = std::move(name), .size = size};
  }
  fs::path attachments() const { return session_ / ".varnel" / "attachments"; }

  TempFolder temp_{"varnel-attach"};
  fs::path session_ = temp_.path() / "project";
  fs::path records_ = temp_.path() / "data" / "attachment-uploads";
  std::unique_ptr<AttachmentStore> store_ = makeStore();
};

TEST_F(AttachmentStoreTest, AnUploadInThreePiecesIsPlacedAndMentioned) {
  auto begun = store_->begin(request("shot 1.png", 10), kNow);  // a space becomes "_"
  ASSERT_TRUE(begun.isOk()) << begun.error().message();
  const std::string id = begun.value().id;
  EXPECT_EQ(begun.value().received, 0);
  EXPECT_EQ(readFile(attachments() / ".gitignore"), "*\n");
  EXPECT_TRUE(fs::exists(records_ / (id + ".json")));

  // Each answer is the offset for the next piece: 0 + 4 = 4, then 4 + 3 = 7. The third piece
  // reaches 7 + 3 = 10, the announced size, and that is what places the file.
  EXPECT_EQ(store_->append(id, 0, "abcd").value().received, 4);
  EXPECT_EQ(store_->append(id, 4, "efg").value().received, 7);
  auto last = store_->append(id, 7, "hij");
  ASSERT_TRUE(last.isOk());
  ASSERT_TRUE(last.value().attachment.has_value());
  const wire::WireAttachment& placed = *last.value().attachment;
  EXPECT_EQ(placed.name, "shot_1.png");
  EXPECT_EQ(placed.path, (attachments() / "shot_1.png").string());
  EXPECT_EQ(placed.mention, "@.varnel/attachments/shot_1.png");
  EXPECT_TRUE(placed.isImage);
  EXPECT_EQ(placed.size, 10);
  EXPECT_EQ(readFile(attachments() / "shot_1.png"), "abcdefghij");
  EXPECT_FALSE(fs::exists(attachments() / ".partial" / id));

  // A repeated last piece answers the same; any other piece is told where things stand.
  EXPECT_EQ(store_->append(id, 7, "hij").value(), last.value());
  // This piece would end at byte 2 and not at 10, so it can't be the last piece sent again. The
  // mismatch carries the finished status with its attachment, so a sender that lost the earlier
  // answer still learns where the file is.
  auto other = store_->append(id, 0, "ab");
  ASSERT_TRUE(other.isError());
  EXPECT_EQ(other.error().kind, Kind::OffsetMismatch);
  EXPECT_EQ(other.error().status, last.value());

  // A second upload of the same name gets the next free one.
  auto second = store_->begin(request("shot 1.png", 1), kNow);
  // The free name is looked for after the name was cleaned: "shot_1.png" is taken, so the number
  // goes before the extension.
  EXPECT_EQ(store_->append(second.value().id, 0, "x").value().attachment->name, "shot_1-2.png");
}

TEST_F(AttachmentStoreTest, PiecesAtWrongOffsetsOrBeyondTheSizeAreRefused) {
  const std::string id = store_->begin(request("log.txt", 10), kNow).value().id;
  ASSERT_TRUE(store_->append(id, 0, "abcdef").isOk());

  // Six bytes arrived, so a piece at 7 would leave byte 6 unwritten.
  auto ahead = store_->append(id, 7, "x");
  ASSERT_TRUE(ahead.isError());
  EXPECT_EQ(ahead.error().kind, Kind::OffsetMismatch);
  EXPECT_EQ(ahead.error().httpStatus(), 409);
  EXPECT_EQ(ahead.error().status->received, 6);

  // The offset is right, but 6 + 5 = 11 is more than 10. The piece is refused as a whole; the four
  // bytes that would still fit are not taken.
  auto beyond = store_->append(id, 6, "12345");
  ASSERT_TRUE(beyond.isError());
  EXPECT_EQ(beyond.error().kind, Kind::BeyondSize);
  EXPECT_EQ(beyond.error().message(), "알린 크기보다 많이 보냈어요");
  EXPECT_EQ(store_->status(id)->received, 6);  // nothing written

  // A negative offset counts as a mismatch like any other wrong offset, not as invalid input.
  EXPECT_EQ(store_->append(id, -1, "x").error().kind, Kind::OffsetMismatch);

  // An offset below what arrived would make the file of two sends: refused with the progress,
  // and nothing is written, even an empty piece that would only cut the file.
  for (std::int64_t earlier : {0, 2, 5}) {
    SCOPED_TRACE(earlier);
    for (const std::string piece : {"XY", ""}) {
      auto behind = store_->append(id, earlier, piece);
      ASSERT_TRUE(behind.isError());
      EXPECT_EQ(behind.error().kind, Kind::OffsetMismatch);
      EXPECT_EQ(behind.error().status->received, 6);
    }
  }
  EXPECT_EQ(store_->status(id)->received, 6);
  // Four bytes complete the ten. The content check after it would show a byte that one of the
  // refused pieces had changed, which the size alone would not.
  EXPECT_EQ(store_->append(id, 6, "ghij").value().attachment->size, 10);
  EXPECT_EQ(readFile(attachments() / "log.txt"), "abcdefghij");
}

TEST_F(AttachmentStoreTest, PieceSizeLimitHoldsEvenForAnUnknownUpload) {
  // One byte over the limit. The size is checked before the id is looked up, so an unknown id gets
  // ChunkTooLarge here and not NotFound.
  const std::string big(AttachmentStore::kMaxPiece + 1, 'x');
  EXPECT_EQ(store_->append("not-an-id", 0, big).error().kind, Kind::ChunkTooLarge);
  EXPECT_EQ(store_->append("not-an-id", 0, big).error().message(), "한 번에 8MB까지 보낼 수 있어요");
  EXPECT_EQ(store_->append("not-an-id", 0, big).error().httpStatus(), 413);
  // The limit itself is allowed: a piece of exactly `kMaxPiece` bytes is taken, and here it is the
  // whole upload.
  const std::string id = store_->begin(request("big.bin", AttachmentStore::kMaxPiece), kNow).value().id;
  const std::string exact(AttachmentStore::kMaxPiece, 'y');
  EXPECT_TRUE(store_->append(id, 0, exact).value().attachment.has_value());
}

TEST_F(AttachmentStoreTest, UnknownIdsAreNotFound) {
  const std::string id = store_->begin(request("a.txt", 3), kNow).value().id;
  // Ids match by their exact lower-case text, so the same UUID in upper case is an unknown one.
  // The path and the empty text check that an id of the wrong shape ends as NotFound as well.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& unknown : {upper, std::string("../../etc/passwd"), std::string("")}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(store_->status(unknown).has_value());
    EXPECT_EQ(store_->append(unknown, 0, "a").error().kind, Kind::NotFound);
  }
}

TEST_F(AttachmentStoreTest, AnEmptyUploadFinishesAtOnce) {
  // With zero bytes announced there is no piece to wait for, so `begin` itself places the file and
  // answers the attachment. A caller has to look for an attachment here before it sends anything.
  auto begun = store_->begin(request("empty.txt", 0), kNow);
  ASSERT_TRUE(begun.value().attachment.has_value());
  EXPECT_EQ(begun.value().received, 0);
  EXPECT_EQ(readFile(attachments() / "empty.txt"), "");
  EXPECT_EQ(store_->begin(request("x", -1), kNow).error().message(), "크기(size)가 맞지 않아요");
}

TEST_F(AttachmentStoreTest, AnUploadResumesAfterARestartOfTheNode) {
  const std::string id = store_->begin(request("video.mp4", 6), kNow).value().id;
  ASSERT_TRUE(store_->append(id, 0, "abc").isOk());
  // The name and the announced size come back from the record, and the 3 from the length of the
  // partial file.
  store_ = makeStore();  // a new node: nothing in memory
  auto status = store_->status(id);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->received, 3);
  EXPECT_EQ(status->name, "video.mp4");
  auto last = store_->append(id, 3, "def");
  ASSERT_TRUE(last.isOk());
  EXPECT_EQ(readFile(last.value().attachment->path), "abcdef");
  store_ = makeStore();
  EXPECT_EQ(store_->append(id, 3, "def").value(), last.value());  // the last piece again

  // Transient uploads live in memory only: a restart forgets them.
  AttachmentStore::Begin transient = request("t.txt", 2);
  // Must be set before `begin`, which is where the record would be written.
  transient.persist = false;
  const std::string forgotten = store_->begin(transient, kNow).value().id;
  EXPECT_FALSE(fs::exists(records_ / (forgotten + ".json")));
  store_ = makeStore();
  EXPECT_EQ(store_->append(forgotten, 0, "ab").error().kind, Kind::NotFound);
}

TEST_F(AttachmentStoreTest, RemovingAnUploadDeletesItsPartialAndItsPlacedFile) {
  const std::string running = store_->begin(request("a.txt", 5), kNow).value().id;
  ASSERT_TRUE(store_->append(running, 0, "ab").isOk());
  store_->remove(running);
  EXPECT_FALSE(fs::exists(attachments() / ".partial" / running));
  EXPECT_FALSE(fs::exists(records_ / (running + ".json")));
  EXPECT_FALSE(store_->status(running).has_value());

  const std::string done = store_->begin(request("b.txt", 1), kNow).value().id;
  const std::string path = store_->append(done, 0, "b").value().attachment->path;
  // Removing a finished upload takes the placed file too. A sweep that drops the record of such an
  // upload leaves the file where it is.
  store_->remove(done);
  EXPECT_FALSE(fs::exists(path));
  store_->remove(done);  // again: nothing left, nothing fails
}

TEST_F(AttachmentStoreTest, FoldersAreReservedAndFilledInsideThem) {
  auto docs = store_->reserveFolder(session_, "docs", std::nullopt);
  ASSERT_TRUE(docs.isOk());
  EXPECT_EQ(docs.value().name, "docs");
  EXPECT_EQ(docs.value().isDirectory, true);
  EXPECT_EQ(docs.value().files, 0);
  EXPECT_EQ(docs.value().mention, "@.varnel/attachments/docs/");
  // A folder that exists is never shared by a second reservation: the next one gets a number, here
  // at the end, as there is no extension.
  EXPECT_EQ(store_->reserveFolder(session_, "docs", std::nullopt).value().name, "docs-2");

  // Inside a container the name may be a path. The folders "a" and "b" are made on the way, and
  // the answered name starts with the container.
  AttachmentStore::Begin inner = request("a/b/c.txt", 2);
  inner.container = "docs";
  const std::string id = store_->begin(inner, kNow).value().id;
  auto placed = store_->append(id, 0, "hi").value();
  EXPECT_EQ(placed.attachment->name, "docs/a/b/c.txt");
  EXPECT_EQ(readFile(attachments() / "docs/a/b/c.txt"), "hi");
  // The record is written again when the upload finishes. The stored path in it is what lets a new
  // store answer a repeated last piece.
  EXPECT_NE(readFile(records_ / (id + ".json")).find("\"stored\":\"docs/a/b/c.txt\""), std::string::npos);

  // A container has to be the plain name of one existing folder. ".partial" exists but belongs to
  // the store, "a/b" is more than one name, "missing" was never reserved, and an empty text is not
  // the same as no container.
  for (const std::string& container : {std::string(".partial"), std::string("a/b"),
                                       std::string("missing"), std::string("")}) {
    SCOPED_TRACE(container);
    AttachmentStore::Begin bad = request("x.txt", 1);
    bad.container = container;
    auto refused = store_->begin(bad, kNow);
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.error().message(), "붙인 폴더(folder)를 찾지 못했어요");
    EXPECT_EQ(refused.error().httpStatus(), 400);
  }
  // From "docs" this path would climb to ".varnel/x.txt", outside the attachment folder. It is
  // refused in `begin`, before any byte is sent.
  AttachmentStore::Begin escaping = request("../../x.txt", 1);
  escaping.container = "docs";
  EXPECT_EQ(store_->begin(escaping, kNow).error().message(), "폴더 안 경로(name)가 맞지 않아요");

  store_->removeFolder(session_, "docs", std::nullopt);
  EXPECT_FALSE(fs::exists(attachments() / "docs"));
  // The call returns nothing, so a refusal shows only in what is still on disk.
  store_->removeFolder(session_, "../project", std::nullopt);  // not its own safe name
  EXPECT_TRUE(fs::exists(session_));
}

TEST_F(AttachmentStoreTest, WholeFilesGoToTargetFoldersInsideTheSession) {
  // A target takes the place of the attachment folder as the base: both of its folders are made as
  // needed, and the mention starts at the session folder. Free names are chosen within the target.
  auto whole = store_->storeWhole(session_, "report.pdf", "pdf", std::nullopt, std::string("inbox/today"));
  ASSERT_TRUE(whole.isOk()) << whole.error().message();
  EXPECT_EQ(readFile(session_ / "inbox/today/report.pdf"), "pdf");
  EXPECT_EQ(whole.value().mention, "@inbox/today/report.pdf");
  EXPECT_EQ(store_->storeWhole(session_, "report.pdf", "2", std::nullopt, std::string("inbox/today"))
                .value()
                .name,
            "report-2.pdf");
  // A plain file stands where the first folder of "file/x" would have to be. The message names
  // that one component and not the whole target.
  base::replaceFile(session_ / "file", "x").value();
  EXPECT_EQ(store_->storeWhole(session_, "a", "1", std::nullopt, std::string("file/x")).error().message(),
            "file 자리에 폴더를 만들 수 없어요");
}

// Folders the store made and a person removed since ("git clean -fdx") are made again: the
// next whole file and the last piece of a running upload land, not only after a restart.
TEST_F(AttachmentStoreTest, FoldersRemovedByHandAreMadeAgain) {
  // `removed` is what the person deletes, `landed` is where the next files must appear. Both cases
  // share one store, so the second runs with what the store remembers from the first.
  struct Case {
    const char* name;
    std::optional<std::string> target;
    fs::path removed;
    fs::path landed;
  };
  const Case cases[] = {
      {"the attachment folder", std::nullopt, session_ / ".varnel", attachments()},
      {"a target folder", std::string("inbox/today"), session_ / "inbox", session_ / "inbox/today"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->storeWhole(session_, "a.txt", "1", std::nullopt, c.target).isOk());
    AttachmentStore::Begin upload = request("b.txt", 2);
    upload.target = c.target;
    const std::string id = store_->begin(upload, kNow).value().id;
    ASSERT_TRUE(store_->append(id, 0, "b").isOk());
    // Only a target folder can go away in the middle of an upload and the upload still finish: the
    // partial file is not inside "inbox". Removing ".varnel" would take the first "b" with it.
    if (c.target) {
      fs::remove_all(c.removed);
      auto last = store_->append(id, 1, "b");
      ASSERT_TRUE(last.isOk()) << last.error().message();
      EXPECT_EQ(readFile(last.value().attachment->path), "bb");
    }
    // The last piece has just made the target folder again, so it's removed once more to let the
    // whole file meet a missing folder too.
    fs::remove_all(c.removed);
    auto whole = store_->storeWhole(session_, "c.txt", "3", std::nullopt, c.target);
    ASSERT_TRUE(whole.isOk()) << whole.error().message();
    EXPECT_EQ(readFile(c.landed / "c.txt"), "3");
  }
}

TEST_F(AttachmentStoreTest, PlacementKeepsDestinationsInsideTheSessionFolder) {
  // No destination, blank text and the attachment folder's own path all give the same answer:
  // nothing, which stands for the attachment folder.
  EXPECT_EQ(AttachmentStore::placement(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(AttachmentStore::placement(std::string(" \n")).value(), std::nullopt);
  EXPECT_EQ(AttachmentStore::placement(std::string(".varnel/attachments")).value(), std::nullopt);
  EXPECT_EQ(AttachmentStore::placement(std::string("inbox/a")).value(), std::string("inbox/a"));
  // Windows forms (a drive, a leading backslash, a network share) are refused on every platform,
  // along with absolute, home and parent paths. The message repeats the wanted text unchanged.
  for (const std::string wanted : {"C:\\x", "/etc", "\\x", "\\\\server\\share", "~/x", "../up"}) {
    SCOPED_TRACE(wanted);
    auto refused = AttachmentStore::placement(wanted);
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.error().message(), "받을 곳은 세션 폴더 안이어야 해요: " + wanted);
  }
}

TEST_F(AttachmentStoreTest, ALinkedAttachmentFolderIsNeverWrittenThrough) {
  TempFolder outside("varnel-attach-out");
  // The link is in place before the store's first use of the session folder, so the store finds it
  // on the way to making its own folders.
  fs::create_directory_symlink(outside.path(), session_ / ".varnel");
  auto refused = store_->begin(request("a.txt", 1), kNow);
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.error().kind, Kind::Io);
  EXPECT_TRUE(refused.error().message().starts_with("붙인 파일 폴더를 만들지 못했어요: "));
  // Stays empty only if not even ".partial" or ".gitignore" was made through the link.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(AttachmentStoreTest, TheSweepKeepsRecentThingsAndDropsOldOnes) {
  // File ages count from the real clock; the records began two days before it.
  const base::Date now = base::Date::fromSecondsSince1970(static_cast<double>(::time(nullptr)));
  // Two days is past the one-day limit for records and partial files, but far below the thirty
  // days for finished attachments.
  const base::Date began = now.adding(-2 * 86400.0);
  const std::string placedId = store_->begin(request("kept.txt", 1), began).value().id;
  const std::string keptPath = store_->append(placedId, 0, "k").value().attachment->path;
  const std::string running = store_->begin(request("run.txt", 5), began).value().id;
  // These two files are written straight to disk and have no record, so just their own age counts.
  // The folder exists because `begin` made it above.
  base::replaceFile(attachments() / "old.txt", "o").value();
  base::replaceFile(attachments() / "young.txt", "y").value();
  setAge(attachments() / "old.txt", 31 * 86400.0);
  setAge(attachments() / "young.txt", 29 * 86400.0);
  // Both are far past every limit, to show that they are kept for what they are and not for their
  // age. The folder's time is set after the uploads began, because making a file in it would renew
  // that time.
  setAge(attachments() / ".gitignore", 90 * 86400.0);
  setAge(attachments() / ".partial", 90 * 86400.0);
  // No piece was sent for this upload, yet its partial file is there: `begin` makes it, so even an
  // upload without bytes has a write time to age by.
  setAge(attachments() / ".partial" / running, 2 * 86400.0);

  // Records go one day after they began (not thirty), without touching placed files.
  store_->sweep({session_, session_}, now);
  // 31 days is over the limit of 30, and 29 is under it. The session folder was given twice, and
  // the repeat must do no harm.
  EXPECT_FALSE(fs::exists(attachments() / "old.txt"));
  EXPECT_TRUE(fs::exists(attachments() / "young.txt"));
  EXPECT_TRUE(fs::exists(attachments() / ".gitignore"));
  EXPECT_TRUE(fs::exists(attachments() / ".partial"));
  EXPECT_FALSE(fs::exists(attachments() / ".partial" / running));
  EXPECT_FALSE(fs::exists(records_ / (placedId + ".json")));
  EXPECT_FALSE(store_->status(placedId).has_value());
  // The file was written moments ago, though its upload began two days before. With the record
  // gone, it ages on its own by the thirty-day rule.
  EXPECT_TRUE(fs::exists(keptPath));
}

// An upload ages by its last piece, not by when it began: one still receiving pieces a day
// after it began is kept whole, and one that stopped a day ago goes.
TEST_F(AttachmentStoreTest, TheSweepAgesUploadsByTheirLastPiece) {
  const base::Date now = base::Date::fromSecondsSince1970(static_cast<double>(::time(nullptr)));
  const base::Date began = now.adding(-2 * 86400.0);
  // Both uploads began two days ago and hold three bytes. They differ only in the last write: just
  // now for this one, 1.5 days ago for the stalled one, with a limit of one day.
  const std::string busy = store_->begin(request("busy.bin", 6), began).value().id;
  ASSERT_TRUE(store_->append(busy, 0, "abc").isOk());  // a piece just now
  const std::string stalled = store_->begin(request("stalled.bin", 6), began).value().id;
  ASSERT_TRUE(store_->append(stalled, 0, "abc").isOk());
  setAge(attachments() / ".partial" / stalled, 1.5 * 86400.0);

  store_->sweep({session_}, now);
  ASSERT_TRUE(store_->status(busy).has_value());
  EXPECT_EQ(store_->status(busy)->received, 3);
  // Being listed is not enough: the upload must still take its last piece, which needs the record
  // and the partial file both intact.
  auto finished = store_->append(busy, 3, "def");
  ASSERT_TRUE(finished.isOk()) << finished.error().message();
  EXPECT_EQ(readFile(finished.value().attachment->path), "abcdef");
  EXPECT_FALSE(store_->status(stalled).has_value());
  EXPECT_FALSE(fs::exists(attachments() / ".partial" / stalled));
}

// Pieces for ids the store never gave out leave nothing behind in it.
TEST_F(AttachmentStoreTest, PiecesForUnknownUploadsLeaveNoWriteLock) {
  // These ids are well-formed lower-case UUIDs, so their shape alone does not rule them out; the
  // store has to find that it doesn't know them.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(store_->append(base::Uuid::random().lowerText(), 0, "a").error().kind, Kind::NotFound);
  }
  EXPECT_EQ(store_->writeLocksHeld(), 0u);
  const std::string id = store_->begin(request("a.txt", 2), kNow).value().id;
  ASSERT_TRUE(store_->append(id, 0, "a").isOk());
  // The lock lasts as long as the upload is known, so the count follows the uploads and not the
  // calls.
  EXPECT_EQ(store_->writeLocksHeld(), 1u);
  store_->remove(id);
  EXPECT_EQ(store_->writeLocksHeld(), 0u);
}

TEST_F(AttachmentStoreTest, RecordsReadBackAndBadOnesAreNone) {
  // `stored`, `transient` and `target` are left unset, so the comparison also shows that absent
  // fields come back absent and not as empty values.
  AttachmentStore::Upload upload{.id = "0f3c2a1b-1111-4222-8333-944455556666",
                                 .session = kSession,
                                 .folder = "/home/me/app",
                                 .name = "a.txt",
                                 .size = 3,
                                 .createdAt = base::Date::fromSecondsSince2001(100.5),
                                 .container = "docs",
                                 .entry = "x/a.txt"};
  const std::string text = AttachmentStore::encodeRecord(upload);
  // The time counts from 2001 and keeps its fraction.
  EXPECT_NE(text.find("\"createdAt\":100.5"), std::string::npos);
  EXPECT_NE(text.find("\"session\":\"0F3C2A1B-1111-4222-8333-944455556666\""), std::string::npos);
  EXPECT_EQ(AttachmentStore::decodeRecord(text), upload);
  // Valid JSON that lacks the other fields is no record either, just like text that is not JSON.
  EXPECT_FALSE(AttachmentStore::decodeRecord("{\"id\":\"x\"}").has_value());
  EXPECT_FALSE(AttachmentStore::decodeRecord("not json").has_value());
}

TEST_F(AttachmentStoreTest, ParallelUploadsIntoOneFolderTakeDistinctNames) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own element and needs no lock;
  // the names are read after all threads are joined. `i` is captured by value because the loop
  // goes on changing it.
  std::vector<std::string> names(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto begun = store_->begin(request("same.txt", 2), kNow);
      // A failed thread leaves its name empty, and the check for "" at the end reports it from the
      // main thread.
      if (begun.isError()) return;
      auto done = store_->append(begun.value().id, 0, "ab");
      if (done.isOk() && done.value().attachment) names[i] = done.value().attachment->name;
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), 8u);
  EXPECT_FALSE(distinct.contains(""));
}

// Runs one test of this program again in a child in new user and mount namespaces
// (`unshare -rm`), where it may mount a small tmpfs; expects exactly that test to pass.
void expectPassesWithPrivateMounts(const std::string& test) {
  std::vector<std::string> env = test_support::rerunEnvironment();
  // Tells the child that it is the child. Without it the test would start another child instead of
  // running its body.
  env.emplace_back("VARNEL_PRIVATE_MOUNTS=1");
  // The link is resolved here, in the test program. Left as text, "/proc/self/exe" would mean
  // whichever process opens it, which is `unshare` by then.
  test_support::expectRerunPasses(
      "unshare", {"-rm", fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test}, std::move(env));
}

TEST_F(AttachmentStoreTest, AFullDiskIsRefusedUpFrontOrToldApartWithNoPartOfAPieceLeft) {
  if (std::getenv("VARNEL_PRIVATE_MOUNTS") == nullptr) {
    expectPassesWithPrivateMounts(
        "AttachmentStoreTest.AFullDiskIsRefusedUpFrontOrToldApartWithNoPartOfAPieceLeft");
    return;
  }
  // Gives the session folder a disk of 1 MiB. The mount is seen only in the child's namespace and
  // ends with it, so nothing unmounts it here.
  ASSERT_EQ(::mount("tmpfs", session_.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  // More than 8 MiB and more than the free space: refused before anything is written.
  auto upFront = store_->begin(request("huge.bin", 16 << 20), kNow);
  ASSERT_TRUE(upFront.isError());
  EXPECT_EQ(upFront.error().kind, Kind::DiskFull);
  EXPECT_EQ(upFront.error().message(), "그 PC에 저장 공간이 모자라요");
  EXPECT_EQ(upFront.error().httpStatus(), 413);

  // Announced small, it meets the full disk while writing.
  const std::string id = store_->begin(request("big.bin", 4 << 20), kNow).value().id;
  // Eight pieces of 512 KiB would make up the announced 4 MiB. Two of them already equal the whole
  // 1 MiB disk, so the third has to fail at the latest and the loop can't reach its end without a
  // failure.
  const std::string piece(512 << 10, 'x');
  std::int64_t offset = 0;
  std::optional<AttachmentStore::Failure> failure;
  for (int i = 0; i < 8 && !failure; ++i) {
    auto appended = store_->append(id, offset, piece);
    if (appended.isError()) {
      failure = appended.error();
    } else {
      // Moves on only after success, so when a piece fails, `offset` still points at where that
      // piece began.
      offset += static_cast<std::int64_t>(piece.size());
    }
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, Kind::DiskFull);
  // The partial file ends where the failed piece began, and says so.
  EXPECT_EQ(store_->status(id)->received, offset);
  // Looks at the file itself as well as the reported progress: a piece that was half written
  // before the disk ran full must have been cut off again, or a resumed upload would start in the
  // wrong place.
  EXPECT_EQ(fs::file_size(attachments() / ".partial" / id), static_cast<std::uintmax_t>(offset));
  store_->remove(id);
  EXPECT_TRUE(fs::is_empty(attachments() / ".partial"));
}

TEST_F(AttachmentStoreTest, AnUnwritableSessionFolderIsAnIoFailure) {
  // Root may write in spite of the permission bits, so the test would prove nothing. It is run
  // again as an ordinary user, and this process only reports the result.
  if (::geteuid() == 0) {
    // If the child were still root, it would start a child of its own, and so on; this stops it.
    ASSERT_FALSE(test_support::isUnprivilegedRerun());
    const fs::path scratch = temp_.path() / "unprivileged";
    fs::create_directories(scratch);
    // Lets other users pass through the temporary folder to reach `scratch`, without letting them
    // list it.
    fs::permissions(temp_.path(), fs::perms::others_exec, fs::perm_options::add);
    test_support::expectPassesUnprivileged("AttachmentStoreTest.AnUnwritableSessionFolderIsAnIoFailure",
                                           scratch);
    return;
  }
  // Readable and enterable but not writable, so ".varnel" can't be made in it.
  fs::permissions(session_, fs::perms::owner_read | fs::perms::owner_exec);
  auto refused = store_->begin(request("a.txt", 1), kNow);
  // Restored before the first check, because a failing ASSERT leaves the test at once and the
  // temporary folder has to be removable afterwards.
  fs::permissions(session_, fs::perms::owner_all);
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.error().httpStatus(), 500);
  EXPECT_TRUE(refused.error().message().starts_with("붙인 파일 폴더를 만들지 못했어요: "));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
